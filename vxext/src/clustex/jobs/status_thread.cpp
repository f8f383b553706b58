// The "Grid Job Status Thread" of a polling connection, the plug-in's status callback, and the state
// changes that move a tracked job on and tell the host.
#include <cstring>

#include "clustex.h"
#include "jobs.h"

namespace {

// No time limit: shown as 4294967 seconds.
constexpr uint32_t noTimeLimit = 0xffffffffu;

// The wait before the next pass: the fixed delay, a second while jobs start or end, else five seconds and
// one more for every ten tracked jobs; no limit without tracked jobs.
uint32_t pollInterval(gridParms *gp, providerConn *conn)
{
    if (gp->pollDelay != 0)
        return static_cast<uint32_t>(static_cast<uint64_t>(gp->pollDelay) * 1000u);
    if (counterLoad(conn->jobsStarting) != 0 || counterLoad(conn->jobsTerminating) != 0)
        return 1000;
    int64_t n = trackCount(conn->jobs);
    CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusThread: %ld jobs found", static_cast<long>(n));
    if (n == 0)
        return noTimeLimit;
    return static_cast<uint32_t>(static_cast<uint64_t>(n) / 10u * 1000u + 5000u);
}

// The final status of a job that reported state: done 0, after running abnormal, before it failed to start.
vxStatus finalStatus(gridParms *gp, job *jb, int32_t state)
{
    if (state == JOB_STATE_DONE) {
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: job %.*s completed successfully", jb->jobIDLength,
                jb->jobID);
        return 0;
    }
    if (jb->started) {
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: job %.*s completed unsuccessfully", jb->jobIDLength,
                jb->jobID);
        return GRID_E_JOB_ABNORMAL;
    }
    CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: job %.*s failed to start", jb->jobIDLength, jb->jobID);
    return GRID_E_JOB_FAILED;
}

// The job's first run: its host, the host's out pointers, runEvent and JOB_RUNNING.
void jobNowRunning(gridParms *gp, providerConn *conn, job *jb, const char16_t *host, int32_t hostLength)
{
    CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: job %.*s now running, hostname=%.*s", jb->jobIDLength,
            jb->jobID, hostLength, host);
    jb->started = 1;
    counterAdd(conn->jobsStarting, -1);
    if (hostLength < 0 || host == nullptr)
        hostLength = 0;
    jb->hostName = static_cast<char16_t *>(
        poolAlloc(gp->pool, 2 * static_cast<size_t>(hostLength) + 2, VX_POOL_ZERO));
    if (jb->hostName) {
        if (hostLength > 0)
            std::memcpy(jb->hostName, host, 2 * static_cast<size_t>(hostLength));
        jb->hostNameLength = hostLength;
    }
    if (jb->hostNameOut)
        *jb->hostNameOut = jb->hostName;
    if (jb->hostNameLengthOut)
        *jb->hostNameLengthOut = jb->hostNameLength;
    if (jb->runEvent) {
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: posting job %.*s's event", jb->jobIDLength,
                jb->jobID);
        eventPost(jb->runEvent, 0);
    }
    if (jb->callback) {
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: calling job %.*s's callback", jb->jobIDLength,
                jb->jobID);
        jobCallbackInfo info{jb->userData, jb->hostName, jb->hostNameLength};
        jb->callback(JOB_RUNNING, &info);
    }
}

// The job's end: exitEvent, then JOB_EXIT, then doneEvent, all with the same status.
void jobEnded(gridParms *gp, job *jb, vxStatus status)
{
    jb->ended = 1;
    if (jb->exitEvent)
        eventPost(jb->exitEvent, status);
    if (jb->callback) {
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: Calling job %.*s's callback to tell them status 0x%x",
                jb->jobIDLength, jb->jobID, status);
        jobCallbackInfo info{};
        info.userData = jb->userData;
        jb->callback(JOB_EXIT, &info);
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: Returned from calling job %.*s's callback",
                jb->jobIDLength, jb->jobID);
    }
    if (jb->doneEvent)
        eventPost(jb->doneEvent, status);
}

}  // namespace

vxStatus jobStatusThread(void *argument)
{
    auto *conn = static_cast<providerConn *>(argument);
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "jobStatusThread: Enter, connection=0x%p", conn);
    for (;;) {
        // The wake is cleared before the counters are read, not just before the wait: a start or a waiting
        // destroy between the two then still ends the wait, instead of being lost behind an endless one.
        eventReset(conn->wakeEvent);
        CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "jobStatusThread: jobsStarting=%d, jobsTerminating=%d, delay=%d",
                static_cast<int32_t>(counterLoad(conn->jobsStarting)),
                static_cast<int32_t>(counterLoad(conn->jobsTerminating)), static_cast<int32_t>(gp->pollDelay));
        uint32_t interval = pollInterval(gp, conn);
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusThread: waiting %d seconds",
                static_cast<int32_t>(interval / 1000u));

        vxEvent *events[2] = {conn->stopEvent, conn->wakeEvent};
        int32_t index = 0;
        vxStatus waited = waitForEvents(nullptr, 2, events, &index, false,
                                        interval == noTimeLimit ? -1 : static_cast<int32_t>(interval));
        if (waited != VX_E_TIMEOUT && eventIsPosted(conn->stopEvent, nullptr))
            break;

        providerLockGuard lock(prov);
        CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "jobStatusThread: checking...");
        if (prov->module && prov->table) {
            if (prov->table->jobStatusCheck)
                prov->table->jobStatusCheck(prov->table, conn->pluginConnection);
        } else if (prov->provRef) {
            javaJobStatusCheck(conn);
        }
        CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "jobStatusThread: ...finished");
    }
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "jobStatusThread: Exit");
    return 0;
}

void dllJobStatusUpdate(void *connUser, jobHandle *handle, providerText *executionHosts, int32_t newState)
{
    auto *conn = static_cast<providerConn *>(connUser);
    gridParms *gp = conn->gridParms;
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "dllJobStatusUpdate: Enter, pJobID=0x%p, status=%d", handle, newState);

    char16_t *id = nullptr;
    int32_t idLength = 0;
    if (kernelTextFromProvider(gp, handle, &id, &idLength) != 0)
        return;
    CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "dllJobStatusUpdate: jobID=%.*s, status=%d", idLength, id, newState);

    char16_t *host = nullptr;
    int32_t hostLength = 0;
    if (kernelTextFromProvider(gp, executionHosts, &host, &hostLength) != 0) {
        if (id)
            poolFree(gp->pool, id);
        return;
    }

    jobStatusUpdate(conn, id, idLength, host, hostLength, newState);

    if (id)
        poolFree(gp->pool, id);
    if (host)
        poolFree(gp->pool, host);
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "dllJobStatusUpdate: Exit");
}

void jobStatusUpdate(providerConn *conn, char16_t *jobID, int32_t jobIDLength, char16_t *host, int32_t hostLength,
                     int32_t state)
{
    gridParms *gp = conn->gridParms;
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "jobStatusUpdate: Enter, conn=0x%p, job=%.*s, host=%.*s, status=%d", conn,
            jobIDLength, jobID, hostLength, host, state);

    // A report without an ID names no job. The record stays valid while the provider lock is held: a
    // destroy frees it only under that lock; the entry is held only while its value is read.
    job *jb = nullptr;
    if (jobID != nullptr && jobIDLength > 0) {
        if (vxTrackEntry *entry = trackFindKey(conn->jobs, VX_TRACK_HOLD, nullptr, jobID, 2 * jobIDLength)) {
            jb = static_cast<job *>(entry->value);
            trackReleaseEntry(conn->jobs, entry);
        }
    }
    if (jb == nullptr) {
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: job %.*s not found in connection", jobIDLength, jobID);
    } else if (jb->ended) {
        // The host has heard of the job's end once. A job failed while pending (its pending-time limit) stays
        // in the batch system and may still run and end there: that is not told again.
        CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "jobStatusUpdate: job %.*s has ended, status=%d ignored", jobIDLength,
                jobID, state);
    } else if (state == JOB_STATE_RUNNING && !jb->started) {
        jobNowRunning(gp, conn, jb, host, hostLength);
    } else if (state != JOB_STATE_PENDING) {
        jobEnded(gp, jb, finalStatus(gp, jb, state));
    }
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "jobStatusUpdate: Exit");
}
