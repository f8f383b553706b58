// What a connection's provider can do (getCapabilities) and how many job slots it offers a job (getNumNodes).
#include <cstring>

#include "hostops.h"

// Fills four bytes, one per capability in the order staging files, reserving hosts, specifying
// hosts, restarting jobs. They are cleared first, so a call refused with GRID_E_NOT_INITIALIZED
// leaves all four at zero. A plug-in provider's answer comes from its table flags, read under the
// provider lock; a Java provider is asked through javaGetCapabilities. Unlike getNumNodes, a
// failure here is only returned and is not reported on errObj.
vxStatus getCapabilities(gridParms *gp, providerConn *conn, uint8_t *capabilities, vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_UTIL, VX_LOG_TRACE, "getCapabilities: Enter, handle=0x%p", conn);
    std::memset(capabilities, 0, 4);
    vxStatus status = 0;
    connectionUse use(conn, connectionUse::hostCall);
    provider *prov = use.enteredProvider();
    // Both a missing provider and one that is neither a plug-in nor a Java provider make the call
    // GRID_E_NOT_INITIALIZED.
    if (!isPluginProvider(prov) && !isJavaProvider(prov)) {
        CLX_LOG(gp, AREA_UTIL, VX_LOG_DEBUG, "getCapabilities: Grid not initialized");
        status = GRID_E_NOT_INITIALIZED;
    } else {
        providerLock held(prov);
        if (isPluginProvider(prov)) {
            // Each byte holds its flag's own bit; callers test for nonzero.
            uint32_t flags = prov->table->flags;
            capabilities[0] = static_cast<uint8_t>(flags & CanStageFiles);
            capabilities[1] = static_cast<uint8_t>(flags & CanReserveHosts);
            capabilities[2] = static_cast<uint8_t>(flags & CanSpecifyHosts);
            capabilities[3] = static_cast<uint8_t>(flags & CanRestartJobs);
        } else {
            status = javaGetCapabilities(conn, capabilities, errObj);
        }
    }
    CLX_LOG(gp, AREA_UTIL, VX_LOG_TRACE, "getCapabilities: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Builds a job description from parms, asks the provider for the slot count under its lock, then
// frees the description. A failure is reported on errObj with failure severity, because the caller
// gets the count and not the status. count starts at 0 and only the provider call changes it.
int64_t getNumNodes(gridParms *gp, providerConn *conn, hostJobParms *parms, vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_NODE, VX_LOG_TRACE, "getNumNodes: Enter, handle=0x%p", conn);
    vxStatus status = 0;
    int32_t count = 0;
    jobDesc *desc = nullptr;
    connectionUse use(conn, connectionUse::hostCall);
    provider *prov = use.enteredProvider();
    if (!isPluginProvider(prov) && !isJavaProvider(prov)) {
        CLX_LOG(gp, AREA_NODE, VX_LOG_DEBUG, "getNumNodes: Grid not initialized");
        status = GRID_E_NOT_INITIALIZED;
    } else if (!parms) {
        status = VX_E_INVALID_PARM;
    } else {
        // The plug-in flag makes the description in the form the provider kind expects.
        status = createJobDesc(prov, parms, isPluginProvider(prov), &desc);
        if (status == 0) {
            {
                // The lock covers only the provider call; logging and freeing run after it is
                // released.
                providerLock held(prov);
                if (isPluginProvider(prov))
                    status = mapProviderResult(
                        prov->table->getNumNodes(prov->table, conn->pluginConnection, desc, &count));
                else
                    status = javaGetNumNodes(conn, desc, &count, errObj);
            }
            CLX_LOG(gp, AREA_NODE, VX_LOG_DEBUG, "getNumNodes: cnt=%d", count);
        }
    }
    // This runs on every path, including the ones where desc is still null.
    freeJobDesc(gp, &desc);
    if (status != 0)
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
    CLX_LOG(gp, AREA_NODE, VX_LOG_TRACE, "getNumNodes: Exit, cnt=%d, status=0x%x (%s)", count, status,
            statusText(status));
    // The provider's count in the low half; the high half stays 0.
    return static_cast<int64_t>(static_cast<uint32_t>(count));
}
