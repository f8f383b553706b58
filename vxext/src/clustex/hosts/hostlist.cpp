// The hosts a provider finds usable for a query (getHostList), handed to the host as one UTF-16 text.
#include "hostops.h"

// Both outputs are cleared first. A request is built from the query and the provider is asked
// under its lock, and a plug-in's answer is copied into pool UTF-16 text. *list is set only on
// full success; the caller gives it back through freeHostList. The request is freed on every path.
vxStatus getHostList(gridParms *gp, providerConn *conn, hostQuery *query, char16_t **list, int32_t *length,
                     vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "getHostList: Enter, handle=0x%p", conn);
    *list = nullptr;
    *length = 0;
    hostRequest request{};
    char16_t *made = nullptr;
    int32_t madeLength = 0;
    vxStatus status = 0;
    connectionUse use(conn, connectionUse::hostCall);
    provider *prov = use.enteredProvider();

    if (!isPluginProvider(prov) && !isJavaProvider(prov))
        status = GRID_E_NOT_INITIALIZED;
    else
        status = fillHostRequest(gp, prov, query, &request, true);
    if (status == 0) {
        {
            providerLock held(prov);
            if (isJavaProvider(prov)) {
                status = javaGetHostList(conn, &request, &made, &madeLength, errObj);
            } else if (!prov->table->getHostList) {
                status = GRID_E_NOT_SUPPORTED;   // the plug-in left the slot out
            } else {
                providerText answer{};
                status = mapProviderResult(
                    prov->table->getHostList(prov->table, conn->pluginConnection, &request, &answer));
                // An answer with text but length 0 gives status 0 and no list.
                if (status == 0 && answer.text) {
                    if (answer.length != 0)
                        status = providerTextToHost(gp, answer.text, answer.length, &made, &madeLength);
                    // The plug-in's text goes back to it whatever the conversion gave.
                    if (prov->table->freeHostList)
                        prov->table->freeHostList(prov->table, conn->pluginConnection, &answer);
                }
            }
        }
        // Text from Java or from the conversion is handed over only on status 0; otherwise it is
        // freed here, so a failure hands out nothing.
        if (status == 0 && made) {
            *list = made;
            *length = madeLength;
        } else if (made) {
            poolFree(gp->pool, made);
        }
        CLX_LOG(gp, AREA_HOST, VX_LOG_DEBUG, "getHostList: hostList=%s", *list ? *list : u"<null>");
    }
    freeHostRequest(gp, &request);
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "getHostList: Exit, hostList=%s, status=0x%x (%s)",
            *list ? *list : u"<null>", status, statusText(status));
    return status;
}

// The connection is not needed; a null gp or list does nothing.
void freeHostList(gridParms *gp, providerConn *, char16_t *list)
{
    if (gp && list)
        poolFree(gp->pool, list);
}
