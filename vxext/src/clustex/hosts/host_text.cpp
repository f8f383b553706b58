// Provider text handed back to the host as UTF-16, and the host request built from a host query.
#include <cstring>

#include "hostops.h"

// With OS transcoding, the UTF-16 size comes from nlsConvertedSize and the bytes go through
// osToKernel. Without it, the bytes are copied unchanged and taken as UTF-16, so 7 bytes give a
// length of 3. Either way the length counts units, not bytes, and the caller frees *out from
// gp->pool.
vxStatus providerTextToHost(gridParms *gp, const char *text, int32_t bytes, char16_t **out, int32_t *length)
{
    if (gp->osTranscodingNeeded) {
        vxNls *nls = gp->kernel->ops->nls(gp->kernel);
        // Transcoding needs both the kernel's NLS object and the osToKernel converter; without
        // either, nothing is allocated.
        if (!nls || !gp->osToKernel)
            return VX_E_OS_ERROR;
        int32_t size = 0;
        vxStatus status = nlsConvertedSize(nls, gp->cei, text, bytes, VX_ENC_UTF16, &size);
        if (status != 0)
            return status;
        // The 4 spare zero bytes leave at least two zero UTF-16 units after the text, so the
        // result can be read as terminated text.
        auto *buffer = static_cast<char *>(poolAlloc(gp->pool, static_cast<size_t>(size) + 4, VX_POOL_ZERO));
        if (!buffer)
            return VX_E_NOMEM;
        int32_t produced = 0;
        status = transcode(gp->osToKernel, text, bytes, buffer, size + 4, &produced, 0);
        if (status != 0) {
            // The buffer is freed on a failed conversion, so *out and *length stay untouched.
            poolFree(gp->pool, buffer);
            return status;
        }
        *out = reinterpret_cast<char16_t *>(buffer);
        *length = produced / 2;
        return 0;
    }
    auto *buffer = static_cast<char *>(poolAlloc(gp->pool, static_cast<size_t>(bytes) + 4, VX_POOL_ZERO));
    if (!buffer)
        return VX_E_NOMEM;
    std::memcpy(buffer, text, static_cast<size_t>(bytes));
    *out = reinterpret_cast<char16_t *>(buffer);
    *length = bytes / 2;
    return 0;
}

namespace {

// Frees each item's text, then the array. The pointer and count are reset even when there was
// nothing, so a second call frees nothing again.
void freeList(gridParms *gp, providerText *&items, int32_t &count)
{
    if (items) {
        for (int32_t i = 0; i < count; ++i)
            if (items[i].text)
                poolFree(gp->pool, items[i].text);
        poolFree(gp->pool, items);
    }
    items = nullptr;
    count = 0;
}

}  // namespace

// Escaping applies only to a plug-in provider that sets EscapesUnicode. A null query or a list of
// length 0 adds nothing to the request. The hosts list is split only after the resources list
// succeeded.
vxStatus fillHostRequest(gridParms *gp, provider *prov, const hostQuery *query, hostRequest *request, bool logLists)
{
    bool pluginForm = isPluginProvider(prov);
    bool escape = pluginForm && (prov->table->flags & EscapesUnicode) != 0;
    vxStatus status = 0;
    if (query && query->resourcesLength != 0) {
        if (logLists)
            CLX_LOG(gp, AREA_HOST, VX_LOG_DEBUG, "getHostList: req resources=%.*s", query->resourcesLength,
                    query->resources);
        status = splitList(gp, pluginForm, query->resources, query->resourcesLength, escape, &request->resources,
                           &request->resourceCount);
    }
    if (status == 0 && query && query->hostsLength != 0) {
        if (logLists)
            CLX_LOG(gp, AREA_HOST, VX_LOG_DEBUG, "getHostList: input list=%.*s", query->hostsLength, query->hosts);
        status = splitList(gp, pluginForm, query->hosts, query->hostsLength, escape, &request->hosts,
                           &request->hostCount);
    }
    // Freeing here undoes the resources list when the hosts split fails. Because freeList clears
    // what it frees, a caller's later freeHostRequest stays harmless.
    if (status != 0)
        freeHostRequest(gp, request);
    return status;
}

void freeHostRequest(gridParms *gp, hostRequest *request)
{
    freeList(gp, request->resources, request->resourceCount);
    freeList(gp, request->hosts, request->hostCount);
}
