// One job's state, hosts, times and exit code by its ID (getJobStatus), and freeing what the record holds.
#include <cstring>
#include <string>

#include "hostops.h"

namespace {

// Runs under the provider lock. The ID is converted into handle, which the caller frees even when
// a later step fails, and then the plug-in is asked. State, times and exit code are copied out,
// and the plug-in's host text is converted into pool UTF-16.
vxStatus pluginGetJobStatus(gridParms *gp, providerConn *conn, const char16_t *jobID, int32_t jobIDLength,
                            hostJobStatus *out, jobHandle &handle)
{
    provider *prov = conn->provider;
    if (!prov->table->getJobStatus)
        return GRID_E_NOT_SUPPORTED;   // the plug-in left the slot out
    jobStatusInfo info{};
    info.size = sizeof(jobStatusInfo);
    vxStatus status = convertToOsText(gp, jobID, jobIDLength, &handle, false);
    if (status != 0)
        return status;
    status = mapProviderResult(prov->table->getJobStatus(prov->table, conn->pluginConnection, &handle, &info));
    if (status != 0)
        return status;

    // Copied only after the plug-in succeeded; otherwise out keeps the zeros getJobStatus wrote.
    out->state = info.state;
    out->submitTime = info.submitTime;
    out->startTime = info.startTime;
    out->endTime = info.endTime;
    out->exitCode = info.exitCode;
    if (info.hosts.text) {
        if (info.hosts.length != 0)
            status = providerTextToHost(gp, info.hosts.text, info.hosts.length, &out->hosts, &out->hostsLength);
        // The plug-in's text goes back to it whatever the conversion gave.
        if (prov->table->freeHostList)
            prov->table->freeHostList(prov->table, conn->pluginConnection, &info.hosts);
    }
    // A failed host conversion returns its status even though state, times and exit code are
    // already filled in.
    return status;
}

}  // namespace

// out is zeroed before anything else, so size stays 0 and a refused call leaves an all-zero
// record. This function reports nothing on errObj itself; only the Java path receives it.
vxStatus getJobStatus(gridParms *gp, providerConn *conn, const char16_t *jobID, int32_t jobIDLength,
                      hostJobStatus *out, vxErrorContext *errObj)
{
    // The check avoids building the copy of the ID when the line would not be written.
    if (gp && areaLineWanted(gp, AREA_STAT, VX_LOG_TRACE)) {
        // The ID is counted text: a terminated copy shows no more than its length.
        std::u16string shown(jobID && jobIDLength > 0 ? std::u16string(jobID, static_cast<size_t>(jobIDLength))
                                                      : std::u16string());
        CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "getJobStatus: Enter, jobID=%s", shown.c_str());
    }
    std::memset(out, 0, sizeof(hostJobStatus));
    vxStatus status = 0;
    jobHandle handle{};
    connectionUse use(conn, connectionUse::hostCall);
    provider *prov = use.enteredProvider();
    if (isPluginProvider(prov)) {
        providerLock held(prov);
        status = pluginGetJobStatus(gp, conn, jobID, jobIDLength, out, handle);
    } else if (isJavaProvider(prov)) {
        providerLock held(prov);
        status = javaGetJobStatus(conn, jobID, jobIDLength, out, errObj);
    } else {
        status = GRID_E_NOT_INITIALIZED;
    }
    // Freed here, after the lock is released, so the converted ID is also released when the
    // plug-in call failed.
    if (handle.text)
        poolFree(gp->pool, handle.text);
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "getJobStatus: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Always returns 0, and a null record does nothing. Clearing the record means a second call has
// nothing left to free.
vxStatus freeJobStatus(gridParms *gp, hostJobStatus *record)
{
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "freeJobStatus: Enter");
    if (record) {
        if (record->hosts)
            poolFree(gp->pool, record->hosts);
        std::memset(record, 0, sizeof(hostJobStatus));
    }
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "freeJobStatus: Exit");
    return 0;
}
