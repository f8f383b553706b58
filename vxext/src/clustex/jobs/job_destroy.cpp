// Ending jobs: destroyJob (with or without giving the job time to end), and killJob for a job known only
// by its ID.
#include <cstring>

#include "clustex.h"
#include "jobs.h"

namespace {

// How long a waiting destroy gives the job to report its end.
constexpr int32_t destroyWaitMilliseconds = 5000;

// Gives the job up to five seconds to end on its own. True when it did not report its end in that time.
bool waitForJobEnd(gridParms *gp, providerConn *conn, provider *prov, job *jb)
{
    CLX_LOG(gp, AREA_JOBD, VX_LOG_DEBUG, "destroyJob: waiting...");
    if (conn && prov) {
        // The status thread polls at once, then every second while the job is being destroyed.
        providerLockGuard lock(prov);
        counterAdd(conn->jobsTerminating, 1);
        if (conn->wakeEvent)
            eventPost(conn->wakeEvent, GRID_E_JOB_ABNORMAL);
    }
    int32_t index = 0;
    vxStatus waited = waitForEvents(nullptr, 1, &jb->doneEvent, &index, false, destroyWaitMilliseconds);
    bool timedOut = waited == VX_E_TIMEOUT;
    if (conn && prov) {
        providerLockGuard lock(prov);
        counterAdd(conn->jobsTerminating, -1);
    }
    CLX_LOG(gp, AREA_JOBD, VX_LOG_DEBUG, "destroyJob: ...wait complete, failed=%d", timedOut ? 1 : 0);
    return timedOut;
}

// Withdraws the job at its provider; runs under the provider lock.
vxStatus withdrawJob(gridParms *gp, providerConn *conn, provider *prov, job *jb, vxErrorContext *errObj)
{
    if (jb->runner != nullptr) {
        // A kill that jobrun could not do is a failure: the record goes all the same, the runner keeps the job.
        if (prov->table && prov->table->deleteMonitoredJob)
            prov->table->deleteMonitoredJob(prov->table, conn->pluginConnection, jb->providerHandle);
        return jobRunnerKillJob(conn, jb);
    }
    if (prov->module && prov->table)
        return mapProviderResult(prov->table->destroyJob(prov->table, conn->pluginConnection, jb->providerHandle));
    // A Java provider forgets a job it cancelled: a record that a kill withdrew has nothing more to withdraw.
    if (prov->provRef && !jb->withdrawn)
        return javaDestroyJob(conn, jb->jobID, jb->jobIDLength, errObj);
    (void)gp;
    return 0;
}

// The connection's tracked job of this ID, or NULL; under the provider lock, which keeps the record.
job *trackedJob(providerConn *conn, const char16_t *jobID, int32_t jobIDLength)
{
    job *jb = nullptr;
    if (conn->jobs && jobID && jobIDLength > 0) {
        if (vxTrackEntry *entry = trackFindKey(conn->jobs, VX_TRACK_HOLD, nullptr, jobID, 2 * jobIDLength)) {
            jb = static_cast<job *>(entry->value);
            trackReleaseEntry(conn->jobs, entry);
        }
    }
    return jb;
}

}  // namespace

vxStatus destroyJobInternal(gridParms *gp, job *jb, bool wait, vxErrorContext *errObj, bool hostCall)
{
    CLX_LOG(gp, AREA_JOBD, VX_LOG_TRACE, "destroyJob: Enter, job=0x%p, wait=%d", jb, wait ? 1 : 0);
    vxStatus status = 0;
    // Until the job is withdrawn; the host's callback below may end the connection itself.
    connectionUse use(jb ? jb->providerConn : nullptr, hostCall ? connectionUse::hostCall : connectionUse::nested);
    if (use.refused()) {
        CLX_LOG(gp, AREA_JOBD, VX_LOG_DEBUG, "destroyJob: the connection is ending, which destroys the job");
        status = GRID_E_NOT_INITIALIZED;
    } else if (jb != nullptr) {
        providerConn *conn = jb->providerConn;
        provider *prov = conn ? conn->provider : nullptr;
        CLX_LOG(gp, AREA_JOBD, VX_LOG_DEBUG, "destroyJob: deleting job ID >%.*s< with jobRunner 0x%p",
                jb->jobIDLength, jb->jobID, jb->runner);
        bool notifyHost = wait;

        // Job-runner jobs are not waited for.
        bool waited = jb->runner == nullptr && wait && jb->doneEvent != nullptr;
        if (waited)
            notifyHost = waitForJobEnd(gp, conn, prov, jb);

        // Out of the track first: a status pass that still holds the job ends before the lock below is ours.
        bool tracked = false;
        if (conn && conn->jobs) {
            if (vxTrackEntry *entry = trackFindValue(conn->jobs, VX_TRACK_HOLD, nullptr, jb)) {
                tracked = true;
                trackDeleteEntry(conn->jobs, 0, entry);
                trackReleaseEntry(conn->jobs, entry);
            }
        }

        if (conn && prov) {
            providerLockGuard lock(prov);
            // A tracked job that never ran leaves the count of starting jobs, with or without an ID.
            if (tracked && !jb->started)
                counterAdd(conn->jobsStarting, -1);
            // A plug-in job whose ID could not be made is still withdrawn through the handle it came with.
            bool pluginHandle = jb->runner == nullptr && jb->providerHandle != nullptr &&
                                jb->providerHandle->text != nullptr && jb->providerHandle->length > 0;
            if (jb->jobID != nullptr || pluginHandle)
                status = withdrawJob(gp, conn, prov, jb, errObj);
        }

        // The status thread may have told the host of the job's end after the wait ran out: once is enough.
        if (waited && notifyHost && eventIsPosted(jb->doneEvent, nullptr))
            notifyHost = false;
        use.leave();
        if (notifyHost && jb->jobID != nullptr) {
            if (jb->exitEvent)
                eventPost(jb->exitEvent, GRID_E_JOB_ABNORMAL);
            if (jb->callback) {
                CLX_LOG(gp, AREA_JOBD, VX_LOG_DEBUG, "destroyJob: calling user callback with JOB_EXIT");
                jobCallbackInfo info{};
                info.userData = jb->userData;
                jb->callback(JOB_EXIT, &info);
                CLX_LOG(gp, AREA_JOBD, VX_LOG_DEBUG, "destroyJob: back from calling user callback");
            }
        }

        if (jb->jobID)
            poolFree(gp->pool, jb->jobID);
        if (jb->hostName)
            poolFree(gp->pool, jb->hostName);
        if (jb->doneEvent)
            jb->doneEvent->ops->destroy(jb->doneEvent);
        std::memset(static_cast<void *>(jb), 0, sizeof(job));
        poolFree(gp->pool, jb);
    }
    CLX_LOG(gp, AREA_JOBD, VX_LOG_TRACE, "destroyJob: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

vxStatus destroyJob(gridParms *gp, job *jb, vxErrorContext *errObj)
{
    return destroyJobInternal(gp, jb, true, errObj, true);
}

vxStatus killJob(gridParms *gp, providerConn *conn, const char16_t *jobID, int32_t jobIDLength,
                 vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_JOBD, VX_LOG_TRACE, "killJob: Enter, jobID=%.*s", jobIDLength, jobID);
    connectionUse use(conn, connectionUse::hostCall);
    provider *prov = use.enteredProvider();
    bool plugin = prov != nullptr && prov->module != nullptr && prov->table != nullptr;
    bool java = prov != nullptr && !plugin && prov->provRef != nullptr;
    vxStatus status = GRID_E_NOT_INITIALIZED;
    providerText osText{};
    if (plugin || java) {
        providerLockGuard lock(prov);
        job *tracked = trackedJob(conn, jobID, jobIDLength);
        if (plugin) {
            status = convertToOsText(gp, jobID, jobIDLength, &osText, false);
            if (status == 0) {
                jobHandle handle = osText;
                status = mapProviderResult(prov->table->destroyJob(prov->table, conn->pluginConnection, &handle));
                // The plug-in has let go of what it kept of the job, the handle a tracked job's record points to
                // among it: the record is withdrawn already.
                if (tracked && tracked->runner == nullptr)
                    tracked->providerHandle = nullptr;
            }
        } else {
            status = javaDestroyJob(conn, jobID, jobIDLength, errObj);
            if (tracked && status == 0)
                tracked->withdrawn = 1;
        }
        // The provider follows a killed job no further: its host hears of the end here, as from a status pass.
        if (tracked && status == 0)
            jobStatusUpdate(conn, tracked->jobID, tracked->jobIDLength, nullptr, 0, JOB_STATE_FAILED);
    }
    if (osText.text)
        poolFree(gp->pool, osText.text);
    CLX_LOG(gp, AREA_JOBD, VX_LOG_TRACE, "killJob: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}
