// Grid runners: one per user and connection, found in the connection's runner track by the user's name.
// Jobs and kills hand their command to the runner's thread and wait for its result.
//
// Ownership: a runner belongs to its connection's track from its making until jobRunnerTerm takes it out
// (under runnersLock) and frees it. Only host threads inside an operation on the connection (a start or a
// destroy, which run one at a time under the provider lock) and termConnection end runners; termConnection
// first stops the starts in progress (jobRunnerStopStarts) and waits until no host thread is left inside an
// operation on the connection, so a runner is never ended twice nor freed under a waiting start. A kill in
// progress is let finish (its reply comes, or is given up, within twice the grid's own time-out), and so the
// kills of the connection's end go out.
#include <atomic>
#include <cstring>
#include <mutex>

#include "clustex.h"
#include "runner.h"

namespace {

constexpr vxAttributes noAttributes{};

// Guards the runner tracks' membership, the runners' busy counts and the connections' ending flags.
std::mutex runnersLock;

vxErrorContext *contextOr(vxErrorContext *given) { return given ? given : defaultErrorContext(); }

// A start begins to wait on the runner; false when its connection is ending.
bool enterStart(jobRunner *runner)
{
    std::lock_guard guard(runnersLock);
    if (runner->providerConn->ending)
        return false;
    ++runner->busy;
    return true;
}

void leaveStart(jobRunner *runner)
{
    std::lock_guard guard(runnersLock);
    --runner->busy;
}

// Puts a new runner into its connection's track; a status when that fails or the connection is ending.
vxStatus enterTrack(providerConn *conn, jobRunner *runner, const char16_t *user, int32_t userLength)
{
    std::lock_guard guard(runnersLock);
    if (conn->ending)
        return GRID_E_PROVIDER;
    vxStatus inserted = 0;
    if (!trackInsert(conn->runners, 0, nullptr, runner, 0, user, 2 * userLength, &inserted))
        return inserted ? inserted : VX_E_OS_ERROR;
    return 0;
}

// Loads an extension of the instance once, for every runner.
bool loadOnce(gridParms *gp, vxExtension *&slot, const char16_t *name, int32_t length, vxErrorContext *errObj)
{
    if (slot == nullptr)
        slot = kernelLoadExtension(gp->kernel, name, length, errObj);
    return slot != nullptr;
}

}  // namespace

vxStatus jobRunnerStartJob(providerConn *conn, hostJobParms *parms, job *jb)
{
    gridParms *gp = conn->gridParms;
    vxErrorContext *errObj = contextOr(jb->errorContext);
    void *token = parms->securityToken;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerStartJob: Enter,token=0x%p", token);

    vxCredential credential{};
    credential.userLength = 512;
    vxStatus status = gp->security ? securityCredentialUser(gp->security, token, 0, &credential, VX_CREDENTIAL_NAME, errObj)
                                   : VX_E_INVALID_PARM;
    if (status != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                "jobRunnerStartJob: Could not extract username from credential 0x%p, status=0x%x", token, status);
        return status;
    }
    const char16_t *user = credential.user;
    int32_t userLength = credential.userLength;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerStartJob: Checking for a jobRunner for user >%.*s<", userLength, user);

    jobRunner *runner = nullptr;
    if (vxTrackEntry *found = trackFindKey(conn->runners, 0, nullptr, user, 2 * userLength)) {
        runner = static_cast<jobRunner *>(found->value);
        runner->credentialToken = token;
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerStartJob: jobRunner 0x%p already exists for user >%.*s<", runner,
                userLength, user);
    } else {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerStartJob: Cannot find a jobRunner for >%.*s< security token 0x%p",
                userLength, user, token);
        runner = static_cast<jobRunner *>(poolAlloc(gp->pool, sizeof(jobRunner), VX_POOL_ZERO));
        if (runner == nullptr) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerStartJob: Cannot allocate jobRunner structure");
            return VX_E_NOMEM;
        }
        // Into the track before it starts, so that the end of the connection finds it while it starts.
        runner->providerConn = conn;
        status = enterTrack(conn, runner, user, userLength);
        if (status != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerStartJob: Cannot insert jobRunner into tracker, status=0x%x",
                    status);
            poolFree(gp->pool, runner);
            return status;
        }
        status = jobRunnerInit(conn, runner, token, errObj);
        if (status != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerStartJob: Cannot init jobRunner, status=0x%x", status);
            jobRunnerTerm(runner);
            return status;
        }
    }

    jb->runner = runner;
    status = jobRunnerPerformCommand(runner, RUNNER_COMMAND_STARTJOB, jb, parms);
    if (status != 0) {
        // A runner that never started a job ends with its first failure; one with jobs stays.
        if (runner->jobCount == 0) {
            jb->runner = nullptr;
            jobRunnerTerm(runner);
        }
    } else {
        jb->runnerHandle = jobHandle{};
        jb->providerHandle = &jb->runnerHandle;
        status = convertToOsText(gp, jb->jobID, jb->jobIDLength, &jb->runnerHandle, false);
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerStartJob: Exit, status=0x%x, jobID=%.*s, >%.*hs<", status,
            jb->jobIDLength, jb->jobID ? jb->jobID : u"", jb->runnerHandle.length,
            jb->runnerHandle.text ? jb->runnerHandle.text : "");
    return status;
}

vxStatus jobRunnerKillJob(providerConn *conn, job *jb)
{
    gridParms *gp = conn->gridParms;
    jobRunner *runner = jb->runner;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerKillJob: Enter, jobRunner=0x%p, job=%.*s", runner, jb->jobIDLength,
            jb->jobID ? jb->jobID : u"");
    vxStatus status = jobRunnerPerformCommand(runner, RUNNER_COMMAND_KILLJOB, jb, nullptr);
    if (jb->runnerHandle.text != nullptr)
        poolFree(gp->pool, jb->runnerHandle.text);
    jb->runnerHandle = jobHandle{};
    jb->providerHandle = nullptr;
    if (runner->jobCount == 0)
        jobRunnerTerm(runner);
    jb->runner = nullptr;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerKillJob: Exit, status=0x%x", status);
    return status;
}

vxStatus jobRunnerPerformCommand(jobRunner *runner, int32_t command, job *jb, hostJobParms *parms)
{
    gridParms *gp = runner->providerConn->gridParms;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerPerformCommand: Enter, jobRunner=0x%p, job=0x%p", runner, jb);
    vxStatus status = GRID_E_PROVIDER;
    bool start = command != RUNNER_COMMAND_KILLJOB;
    if (start && !enterStart(runner)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerPerformCommand: the connection is ending, no job is started");
    } else {
        lockAcquire(runner->commandLock, 1, 1);
        runner->command = command;
        runner->job = jb;
        runner->hostJobParms = parms;
        eventReset(runner->commandDoneEvent);
        eventPost(runner->startCommandEvent, 0);
        status = jobRunnerWaitForCommand(runner);
        lockRelease(runner->commandLock);
        if (start)
            leaveStart(runner);
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerPerformCommand: Exit, jobRunner=0x%p, status=0x%x", runner, status);
    return status;
}

vxStatus jobRunnerWaitForCommand(jobRunner *runner)
{
    gridParms *gp = runner->providerConn->gridParms;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerWaitForCommand: Enter, jobRunner=0x%p", runner);
    vxEvent *events[] = {runner->threadExitEvent, runner->commandDoneEvent};
    int32_t index = 0;
    waitForEvents(nullptr, 2, events, &index, false, -1);
    vxStatus status = 0;
    if (eventIsPosted(runner->threadExitEvent, &status)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                "jobRunnerWaitForCommand: Grid runner thread terminated during command processing");
        // A thread told to die ends with 0 (or jobrun's exit status): the command was not done all the same.
        if (status == 0)
            status = GRID_E_PROVIDER;
    } else {
        eventIsPosted(runner->commandDoneEvent, &status);
        eventReset(runner->commandDoneEvent);
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerWaitForCommand: Exit, jobRunner=0x%p, status=0x%x", runner, status);
    return status;
}

vxStatus jobRunnerInit(providerConn *conn, jobRunner *runner, void *token, vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    errObj = contextOr(errObj);
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerInit: Enter, jobRunner=0x%p,token=0x%p", runner, token);
    runner->providerConn = conn;
    runner->credentialToken = token;
    runner->errorContext = errObj;

    if (!loadOnce(gp, gp->cipherExt, u"vxcipher", 8, errObj)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerInit: failed to load CPH extension");
        return VX_E_NOMEM;
    }
    if (!loadOnce(gp, gp->socketExt, u"vxsocket", 8, errObj)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerInit: failed to load TCP extension");
        return VX_E_NOMEM;
    }
    if (!loadOnce(gp, gp->spawnExt, u"vxspawn", 7, errObj)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerInit: failed to load VXSPAWN extension");
        return VX_E_NOMEM;
    }

    runner->commandLock = kernelCreateLock(gp->kernel, &noAttributes, errObj, u"CLUSTEX grid runner lock");
    if (runner->commandLock == nullptr) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "jobRunnerInit: Cannot create jobRunner lock");
        return VX_E_NOMEM;
    }
    runner->dieEvent = kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"CLUSTEX grid runner thread die event");
    runner->threadExitEvent =
        kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"CLUSTEX grid runner thread exit event");
    runner->startCommandEvent =
        kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"CLUSTEX grid runner start command event");
    runner->commandDoneEvent =
        kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"CLUSTEX grid runner command done event");
    runner->commV4Event = kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"CLUSTEX grid runner comm V4 event");
    runner->commV6Event = kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"CLUSTEX grid runner comm V6 event");
    runner->commReadEvent =
        kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"CLUSTEX grid runner comm read event");
    if (!runner->dieEvent || !runner->threadExitEvent || !runner->startCommandEvent || !runner->commandDoneEvent ||
        !runner->commV4Event || !runner->commV6Event || !runner->commReadEvent) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerInit: Cannot create events");
        return VX_E_NOMEM;
    }

    runner->thread = kernelCreateThread(gp->kernel, &jobRunnerThread, runner, runner->threadExitEvent, errObj,
                                        u"Grid Job Status Thread");
    if (runner->thread == nullptr) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerInit: Cannot start grid runner thread");
        return GRID_E_THREAD;
    }
    vxStatus status = GRID_E_PROVIDER;
    if (enterStart(runner)) {
        status = jobRunnerWaitForCommand(runner);
        leaveStart(runner);
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerInit: Exit, status=0x%x", status);
    return status;
}

void jobRunnerTerm(jobRunner *runner)
{
    if (runner == nullptr || runner->providerConn == nullptr)
        return;
    providerConn *conn = runner->providerConn;
    gridParms *gp = conn->gridParms;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerTerm: Enter, jobRunner=0x%p", runner);
    if (conn->runners != nullptr) {
        std::lock_guard guard(runnersLock);
        if (vxTrackEntry *entry = trackFindValue(conn->runners, VX_TRACK_HOLD, nullptr, runner)) {
            trackDeleteEntry(conn->runners, 0, entry);
            trackReleaseEntry(conn->runners, entry);
        }
    }
    if (runner->thread != nullptr) {
        // The thread sees the die event within a second wherever it waits (kinit included) and then gives
        // jobrun at most 5 seconds: this wait ends within some 6 seconds.
        eventPost(runner->dieEvent, 0);
        int32_t index = 0;
        waitForEvents(nullptr, 1, &runner->threadExitEvent, &index, false, -1);
        runner->thread->ops->destroy(runner->thread);
    }
    // jobrun has ended (or was killed): its Kerberos cache folder goes.
    krb5RemoveCC(gp, runner->cacheFolder);
    if (runner->commandLock != nullptr)
        runner->commandLock->ops->destroy(runner->commandLock);
    for (vxEvent *event : {runner->dieEvent, runner->threadExitEvent, runner->startCommandEvent,
                           runner->commandDoneEvent, runner->commV4Event, runner->commV6Event, runner->commReadEvent})
        if (event != nullptr)
            event->ops->destroy(event);
    poolFree(gp->pool, runner);
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerTerm: Exit");
}

void jobRunnerStopStarts(providerConn *conn)
{
    gridParms *gp = conn->gridParms;
    std::lock_guard guard(runnersLock);
    // Read without the lock by operations entering the connection (connectionEnding).
    std::atomic_ref<int32_t>(conn->ending).store(1);
    if (conn->runners == nullptr)
        return;
    for (vxTrackEntry *entry = trackFirst(conn->runners, 0, nullptr, nullptr); entry != nullptr;
         entry = trackNext(conn->runners, 0, entry)) {
        auto *runner = static_cast<jobRunner *>(entry->value);
        if (runner->busy > 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                    "jobRunnerStopStarts: the connection ends, the start on jobRunner 0x%p fails", runner);
            eventPost(runner->dieEvent, 0);
        }
    }
}
