// Starting jobs: tracked starts with events (startJob) or a callback (startJobCB), untracked launches
// (launchJob), and the route choice and job track entry they share (startJobInternal).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "clustex.h"
#include "jobs.h"

namespace {

constexpr vxAttributes noAttributes = {};

// The host's fields of a tracked start: events and out pointers, or a callback and its user data.
struct hostFields {
    char16_t **hostNameOut = nullptr;
    int32_t *hostNameLengthOut = nullptr;
    vxEvent *runEvent = nullptr;
    vxEvent *exitEvent = nullptr;
    jobCallback callback = nullptr;
    void *userData = nullptr;
};

// The body of startJob and startJobCB; isCallback chooses the prefix of the lines.
vxStatus startTrackedJob(gridParms *gp, providerConn *conn, hostJobParms *parms, const hostFields &fields,
                         job **out, vxErrorContext *errObj, bool isCallback)
{
    if (isCallback)
        CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJobCB: Enter, providerConn=0x%p", conn);
    else
        CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJob: Enter, providerConn=0x%p", conn);
    job *made = nullptr;
    if (out)
        *out = nullptr;

    connectionUse use(conn, connectionUse::hostCall);
    vxStatus status = 0;
    auto *jb = use.refused() ? nullptr : static_cast<job *>(poolAlloc(gp->pool, sizeof(job), VX_POOL_ZERO));
    if (use.refused()) {
        status = GRID_E_NOT_INITIALIZED;   // the connection is ending
    } else if (jb == nullptr) {
        if (isCallback)
            CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobCB: Cannot allocate job structure");
        else
            CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJob: Cannot allocate job structure");
        status = VX_E_NOMEM;
    } else {
        jb->providerConn = conn;
        jb->hostNameOut = fields.hostNameOut;
        jb->hostNameLengthOut = fields.hostNameLengthOut;
        jb->runEvent = fields.runEvent;
        jb->exitEvent = fields.exitEvent;
        jb->callback = fields.callback;
        jb->userData = fields.userData;
        jb->doneEvent = kernelCreateEvent(gp->kernel, &noAttributes, errObj, nullptr);
        if (jb->doneEvent == nullptr) {
            if (isCallback)
                CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobCB: Cannot create exit event");
            else
                CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJob: Cannot create exit event");
            status = VX_E_OS_ERROR;
        } else {
            status = startJobInternal(gp, conn, parms, jb, true, errObj);
        }
    }

    if (status == 0) {
        if (isCallback)
            CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobCB: job %.*s created", jb->jobIDLength, jb->jobID);
        else
            CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJob: job %.*s created", jb->jobIDLength, jb->jobID);
        made = jb;
        if (out)
            *out = jb;
    } else {
        // Undo what was made: out of the track, withdrawn at the provider, freed. A NULL job is accepted.
        destroyJobInternal(gp, jb, false, errObj);
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
    }

    if (isCallback)
        CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJobCB: Exit, Handle=%p, status=0x%x (%s)", made, status,
                statusText(status));
    else
        CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJob: Exit, Handle=%p, status=0x%x (%s)", made, status,
                statusText(status));
    return status;
}

// Whether the start goes through the per-user job runner: a full record with a security token asking to
// run as the requesting user, on a plug-in that runs such jobs.
bool runsAsUser(const provider *prov, const hostJobParms *parms)
{
    return parms->size == HOSTJOB_PARMS_FULL_SIZE && parms->securityToken != nullptr &&
           (parms->flags & HOSTJOB_RUN_AS_USER) != 0 && prov->table != nullptr &&
           (prov->table->flags & RunAsUserJobs) != 0;
}

}  // namespace

vxStatus startJob(gridParms *gp, providerConn *conn, hostJobParms *parms, char16_t **hostNameOut,
                  int32_t *hostNameLengthOut, vxEvent *runEvent, vxEvent *exitEvent, job **out,
                  vxErrorContext *errObj)
{
    hostFields fields;
    fields.hostNameOut = hostNameOut;
    fields.hostNameLengthOut = hostNameLengthOut;
    fields.runEvent = runEvent;
    fields.exitEvent = exitEvent;
    return startTrackedJob(gp, conn, parms, fields, out, errObj, false);
}

vxStatus startJobCB(gridParms *gp, providerConn *conn, hostJobParms *parms, jobCallback callback, void *userData,
                    job **out, vxErrorContext *errObj)
{
    hostFields fields;
    fields.callback = callback;
    fields.userData = userData;
    return startTrackedJob(gp, conn, parms, fields, out, errObj, true);
}

vxStatus launchJob(gridParms *gp, providerConn *conn, hostJobParms *parms, char16_t *idBuffer, int32_t *idLength,
                   vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "launchJob: Enter, handle=0x%p", conn);
    job record{};
    connectionUse use(conn, connectionUse::hostCall);
    vxStatus status =
        use.refused() ? GRID_E_NOT_INITIALIZED : startJobInternal(gp, conn, parms, &record, false, errObj);
    use.leave();
    if (status != 0)
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
    else if (record.jobID != nullptr && idLength != nullptr) {
        // A longer ID is cut to the caller's capacity; no terminator is written.
        int32_t copied = std::clamp(*idLength, 0, record.jobIDLength);
        if (idBuffer == nullptr)
            copied = 0;
        if (copied > 0)
            std::memcpy(idBuffer, record.jobID, 2 * static_cast<size_t>(copied));
        *idLength = copied;
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "launchJob: job %.*s created", copied, idBuffer);
    }
    if (record.jobID != nullptr)
        poolFree(gp->pool, record.jobID);
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "launchJob: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

vxStatus startJobInternal(gridParms *gp, providerConn *conn, hostJobParms *parms, job *jb, bool track,
                          vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJobInternal: Enter, providerConn=0x%p", conn);
    jb->errorContext = errObj;

    // A plug-in provider has a module, a Java provider a provider reference.
    provider *prov = conn ? conn->provider : nullptr;
    bool plugin = prov != nullptr && prov->module != nullptr && prov->table != nullptr;
    bool java = prov != nullptr && !plugin && prov->provRef != nullptr;
    if (!plugin && !java) {
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobInternal: Grid not initialized");
        return GRID_E_NOT_INITIALIZED;
    }
    if (parms == nullptr) {
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobInternal: No command");
        return VX_E_INVALID_PARM;
    }

    jobDesc *desc = nullptr;
    vxStatus status = createJobDesc(prov, parms, plugin, &desc);
    if (status != 0)
        return status;
    if (desc->command.text == nullptr || desc->command.length == 0) {
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobInternal: No command");
        freeJobDesc(gp, &desc);
        return VX_E_INVALID_PARM;
    }
    if (!track)
        desc->flags |= JOBDESC_NO_MONITOR;

    {
        // From the route through the track entry, a status pass sees the job wholly or not at all.
        providerLockGuard lock(prov);
        if (plugin && runsAsUser(prov, parms)) {
            // A tracked job of jobrun's is followed through the plug-in's monitor: without that slot none starts.
            if (track && prov->table->addJobToMonitor == nullptr) {
                CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobInternal: the provider cannot monitor jobrun's jobs");
                // The status alone names host reservations: the report says what is really missing.
                static constexpr std::u16string_view why =
                    u"a job run as the requesting user is followed through the plug-in's job monitor, and this "
                    u"plug-in has none (no addJobToMonitor): it cannot be started as a tracked job";
                reportStatus(errObj, GRID_SEVERITY_FAILURE, GRID_E_PROVIDER_MESSAGE, prov->nameLength, prov->name,
                             static_cast<int32_t>(why.size()), why.data());
                status = GRID_E_NOT_SUPPORTED;
            } else {
                status = jobRunnerStartJob(conn, parms, jb);
                CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobInternal: jobRunnerStartJob returned 0x%x", status);
            }
        } else if (plugin) {
            status = mapProviderResult(prov->table->startJob(prov->table, conn->pluginConnection, desc,
                                                             &jb->providerHandle));
            if (status == 0)
                status = kernelTextFromProvider(gp, jb->providerHandle, &jb->jobID, &jb->jobIDLength);
        } else {
            status = javaStartJob(conn, desc, jb);
        }

        if (track && status == 0) {
            vxStatus inserted = 0;
            if (trackInsert(conn->jobs, 0, nullptr, jb, 0, jb->jobID, 2 * jb->jobIDLength, &inserted)) {
                counterAdd(conn->jobsStarting, 1);
                // The status thread polls at once, then every second while the job starts.
                if (conn->wakeEvent)
                    eventPost(conn->wakeEvent, GRID_E_JOB_ABNORMAL);
                if (jb->runner != nullptr) {
                    CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobInternal: Adding job %.*s to monitor",
                            jb->jobIDLength, jb->jobID);
                    status = mapProviderResult(
                        prov->table->addJobToMonitor(prov->table, conn->pluginConnection, jb->providerHandle));
                }
            } else {
                status = inserted ? inserted : VX_E_OS_ERROR;
                CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobInternal: Cannot insert job into tracker, status=0x%x",
                        status);
            }
        }
    }

    if (status == 0)
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJobInternal: job %.*s created", jb->jobIDLength, jb->jobID);
    freeJobDesc(gp, &desc);
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJobInternal: Exit, jobID=%s, status=0x%x (%s)",
            jb->jobID ? jb->jobID : u"null", status, statusText(status));
    return status;
}
