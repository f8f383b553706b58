// A provider plug-in for tests: every answer comes from the state that fakeplugControl hands out.
#include "fakeplug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vxkernel.h"

namespace {

// The one state is built with fakeplugReset when the library loads, so a fresh plug-in already
// reports the provider version and the flags PollsJobStatus | EscapesUnicode before a test writes
// anything into it.
fakeplugState state = [] {
    fakeplugState s{};
    fakeplugReset(&s);
    return s;
}();

// connectGrid hands this out as the opaque pluginConnection; connUser is kept so jobStatusCheck
// can give it back to the status callback.
struct fakeConnection {
    int32_t magic;
    void *connUser;
};

// Jobs and queued state changes; the status thread and the test thread both reach them.
struct fakeJob {
    // The caller gets a pointer to this handle, so the job stays allocated until destroyJob or
    // disconnectGrid forgets it; handle.text is a heap copy of id, or null under emptyHandles.
    jobHandle handle;
    std::string id;
    fakeConnection *connection;
};
// One change queued by fakeplugReport; hasHosts separates a report with no hosts, passed on as a
// null pointer, from one whose hosts are empty.
struct fakeReport {
    std::string id, hosts;
    bool hasHosts;
    int32_t state;
};
// jobMutex guards jobs, reports and nextJob, and is the lock both condition variables wait with,
// so a counter changed under it cannot slip past a waiter.
std::mutex jobMutex;
std::condition_variable checksEnded;
std::condition_variable blockChanged;   // blockSlot and blocked, under jobMutex
// Keyed by job id, which is also the handle's text, so destroyJob finds the job from the handle it
// was given.
std::map<std::string, fakeJob *> jobs;
std::vector<fakeReport> reports;
// With jobPrefix empty the first two jobs are "job1" and "job2"; fakeplugReport with a null id
// sets this back to 1.
int32_t nextJob = 1;
statusCallback reportTo = nullptr;

// Counters go up atomically so fakeplugCount can read them from the test thread while the status
// thread changes them.
void bump(int32_t &counter, int32_t delta = 1) { __atomic_add_fetch(&counter, delta, __ATOMIC_SEQ_CST); }

// Callers hold jobMutex and erase the map entry themselves; this frees the job and its handle text
// and lowers liveJobs.
void forget(fakeJob *made)
{
    std::free(made->handle.text);
    delete made;
    bump(state.liveJobs, -1);
}

// Waits until a counter of the state, changed under jobMutex with a notice on changed, reaches count; 1 when it
// does in time.
int32_t awaitCount(std::condition_variable &changed, const int32_t &counter, int32_t count, int32_t milliseconds)
{
    std::unique_lock guard(jobMutex);
    // The predicate is checked before the first wait and after every wakeup, so a count already
    // reached gives 1 at once and a spurious wakeup does not end the wait early.
    return changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return counter >= count; }) ? 1 : 0;
}

// A call of the slot the test blocks waits here until the test lets it go on.
void pauseIn(int32_t slot)
{
    std::unique_lock guard(jobMutex);
    // Only the blocked slot waits; any other slot returns at once with blocked untouched.
    if (state.blockSlot != slot)
        return;
    ++state.blocked;
    // Raising blocked and notifying wakes fakeplugAwaitBlocked, so a test knows the call has
    // arrived before it acts.
    blockChanged.notify_all();
    // The wait ends only when fakeplugBlock names another slot, for example 0; blocked then drops
    // again.
    blockChanged.wait(guard, [slot] { return state.blockSlot != slot; });
    --state.blocked;
}

void copyText(char *target, const providerText &text)
{
    target[0] = '\0';
    // A null text leaves an empty string; %.*s reads at most length bytes, stops at a zero byte
    // and cuts the copy to FAKEPLUG_TEXT - 1 characters, so the text need not be terminated.
    if (text.text)
        std::snprintf(target, FAKEPLUG_TEXT, "%.*s", static_cast<int>(text.length), text.text);
}

// The table handed out when termGrid is left out: nobody could free a heap one.
providerContext staticContext;

int32_t termGrid(providerContext *context)
{
    ++state.termCalls;
    // Only a heap table is freed; the static one stays for the next initGrid.
    --state.liveContexts;
    if (context != &staticContext)
        std::free(context);
    return 0;
}

int32_t connectGrid(providerContext *, void *connUser, connectParms *parms, pluginConnection **connection)
{
    // Every parameter is recorded before an outcome is chosen, so a test sees what it passed even
    // when connecting fails.
    ++state.connectCalls;
    state.lastConnUser = connUser;
    state.lastSize = parms->size;
    state.lastPort = parms->port;
    state.lastTimeout = parms->timeout;
    copyText(state.lastHost, parms->host);
    copyText(state.lastUser, parms->user);
    copyText(state.lastPassword, parms->password);
    copyText(state.lastOptions, parms->options);
    // Kept apart from the copy, which stops at a zero byte or at FAKEPLUG_TEXT - 1 characters, so
    // a test sees the length actually passed.
    state.lastPasswordLength = parms->password.length;
    // connectResult is checked before nullConnection, and before anything is allocated, so a
    // failing connect counts no live connection.
    if (state.connectResult)
        return state.connectResult;
    if (state.nullConnection) {
        *connection = nullptr;
        return 0;
    }
    // Taken from malloc because disconnectGrid releases it with free.
    auto *made = static_cast<fakeConnection *>(std::malloc(sizeof(fakeConnection)));
    if (!made)
        return PROVIDER_E_NOMEM;
    made->magic = 0x46414b45;
    made->connUser = connUser;
    ++state.liveConnections;
    *connection = reinterpret_cast<pluginConnection *>(made);
    return 0;
}

void disconnectGrid(providerContext *, pluginConnection *connection)
{
    ++state.disconnectCalls;
    // A null connection counts the call and nothing else.
    if (connection) {
        std::lock_guard guard(jobMutex);
        // Jobs started on this connection are forgotten first, so none keeps a pointer to the
        // freed connection.
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->second->connection == reinterpret_cast<fakeConnection *>(connection)) {
                forget(it->second);
                it = jobs.erase(it);
            } else {
                ++it;
            }
        }
        --state.liveConnections;
        std::free(connection);
    }
}

int32_t getNumNodes(providerContext *, pluginConnection *, jobDesc *, int32_t *numNodes)
{
    pauseIn(4);
    *numNodes = 1;
    return 0;
}

// The host slots, with hostSlots: one host "hostA".
providerText hostText()
{
    // A heap copy the caller releases with freeHostList; when strdup fails the length is 0 and the
    // callers return PROVIDER_E_NOMEM.
    char *text = strdup("hostA");
    return {text, text ? 5 : 0};
}

int32_t getHostList(providerContext *, pluginConnection *, hostRequest *, providerText *hostList)
{
    pauseIn(5);
    *hostList = hostText();
    return hostList->text ? 0 : PROVIDER_E_NOMEM;
}

void freeHostList(providerContext *, pluginConnection *, providerText *hostList)
{
    std::free(hostList->text);
    *hostList = providerText{};
}

int32_t resvHost(providerContext *, pluginConnection *, hostRequest *, void **reservation, providerBuffer *host)
{
    pauseIn(11);
    // Needs at least 6 bytes, the five of "hostA" and a terminating zero; otherwise
    // PROVIDER_E_ARGUMENT with no reservation set.
    if (!host || !host->buffer || host->size < 6)
        return PROVIDER_E_ARGUMENT;
    static char token[] = "reservation";   // nothing to free: a reservation left behind leaks nothing
    *reservation = token;
    // The whole buffer is zeroed first so the name ends in a zero; size then becomes 5, the name's
    // length without it.
    std::memset(host->buffer, 0, static_cast<size_t>(host->size));
    std::memcpy(host->buffer, "hostA", 5);
    host->size = 5;
    return 0;
}

void freeResvHost(providerContext *, pluginConnection *, void *) { pauseIn(12); }

int32_t getJobStatus(providerContext *, pluginConnection *, jobHandle *, jobStatusInfo *status)
{
    pauseIn(13);
    // Every job is reported running on "hostA" with exit code -1; the caller releases hosts.
    status->state = JOB_STATE_RUNNING;
    status->hosts = hostText();
    status->exitCode = -1;
    return status->hosts.text ? 0 : PROVIDER_E_NOMEM;
}

int32_t startJob(providerContext *, pluginConnection *connection, jobDesc *desc, jobHandle **handle)
{
    // The pause comes before any counting, so a call held here has not yet raised startCalls.
    pauseIn(7);
    bump(state.startCalls);
    state.lastJobFlags = desc->flags;
    copyText(state.lastCommand, desc->command);
    // acceptJobs is checked before startResult; either failure still counts the call and records
    // flags and command.
    if (!state.acceptJobs)
        return PROVIDER_E_SUBMIT;
    if (state.startResult)
        return state.startResult;
    std::lock_guard guard(jobMutex);
    auto *made = new fakeJob;
    made->connection = reinterpret_cast<fakeConnection *>(connection);
    // For example jobPrefix "grid" with nextJob 3 gives the id "grid3".
    made->id = (state.jobPrefix[0] ? state.jobPrefix : "job") + std::to_string(nextJob++);
    // With emptyHandles the handle has null text and length 0, so destroyJob on it finds nothing
    // to forget.
    made->handle.text = state.emptyHandles ? nullptr : strdup(made->id.c_str());
    made->handle.length = state.emptyHandles ? 0 : static_cast<int32_t>(made->id.size());
    jobs[made->id] = made;
    bump(state.liveJobs);
    *handle = &made->handle;
    return 0;
}

// Delivers the queued state changes, in order, to the connection that polls.
int32_t jobStatusCheck(providerContext *, pluginConnection *connection)
{
    std::vector<fakeReport> due;
    {
        std::lock_guard guard(jobMutex);
        // The queue is taken whole and the callbacks run without the lock, so a callback may call
        // fakeplugReport without waiting on jobMutex; changes queued meanwhile go to the next
        // check.
        due.swap(reports);
    }
    auto *conn = reinterpret_cast<fakeConnection *>(connection);
    for (fakeReport &report : due) {
        // Handle and hosts point into the report's strings and are valid only during the callback.
        jobHandle handle{report.id.data(), static_cast<int32_t>(report.id.size())};
        providerText hosts{report.hosts.data(), static_cast<int32_t>(report.hosts.size())};
        // Without a status callback or a connection the changes are dropped, yet the check still
        // counts.
        if (reportTo && conn)
            reportTo(conn->connUser, &handle, report.hasHosts ? &hosts : nullptr, report.state);
    }
    {
        std::lock_guard guard(jobMutex);
        // statusChecks rises under jobMutex so fakeplugAwaitChecks cannot miss the notice between
        // testing its predicate and starting to wait.
        bump(state.statusChecks);
    }
    checksEnded.notify_all();
    return 0;
}

int32_t destroyJob(providerContext *, pluginConnection *, jobHandle *handle)
{
    pauseIn(9);
    bump(state.destroyCalls);
    // The handle is recorded and destroyResult returned whether or not a job matches.
    copyText(state.lastDestroyed, *handle);
    std::lock_guard guard(jobMutex);
    if (handle->text) {
        // The key takes length bytes of text, so the handle's text need not be terminated.
        auto found = jobs.find(std::string(handle->text, static_cast<size_t>(handle->length)));
        if (found != jobs.end()) {
            forget(found->second);
            jobs.erase(found);
        }
    }
    return state.destroyResult;
}

int32_t addJobToMonitor(providerContext *, pluginConnection *, jobHandle *)
{
    bump(state.addMonitorCalls);
    return state.addMonitorResult;
}

int32_t deleteMonitoredJob(providerContext *, pluginConnection *, jobHandle *)
{
    pauseIn(15);
    bump(state.deleteMonitorCalls);
    return 0;
}

// The version comes from the state, so a test can report one the caller should refuse.
void getVersion(providerContext *, int32_t *major, int32_t *minor, int32_t *patch)
{
    *major = state.major;
    *minor = state.minor;
    *patch = state.patch;
}

}  // namespace

extern "C" {

// The test gets the very object the plug-in reads, so a change applies from the next call on.
VX_EXPORT fakeplugState *fakeplugControl(void) { return &state; }

VX_EXPORT void fakeplugReport(const char *id, const char *hosts, int32_t newState)
{
    std::lock_guard guard(jobMutex);
    // A null id clears the queue and restarts the numbering instead of queueing anything.
    if (id == nullptr) {
        reports.clear();
        nextJob = 1;
        return;
    }
    reports.push_back({id, hosts ? hosts : "", hosts != nullptr, newState});
}

// The atomic load pairs with bump, so a counter read while the status thread runs is never torn.
VX_EXPORT int32_t fakeplugCount(const int32_t *field) { return __atomic_load_n(field, __ATOMIC_SEQ_CST); }

VX_EXPORT int32_t fakeplugAwaitChecks(int32_t count, int32_t milliseconds)
{
    return awaitCount(checksEnded, state.statusChecks, count, milliseconds);
}

VX_EXPORT void fakeplugBlock(int32_t slot)
{
    // Setting the slot under jobMutex and notifying every waiter lets each call held in the old
    // slot see the change and go on.
    std::lock_guard guard(jobMutex);
    state.blockSlot = slot;
    blockChanged.notify_all();
}

VX_EXPORT int32_t fakeplugAwaitBlocked(int32_t count, int32_t milliseconds)
{
    return awaitCount(blockChanged, state.blocked, count, milliseconds);
}

VX_EXPORT int32_t initGrid(void *userData, logCallback log, statusCallback status, providerContext **context)
{
    ++state.initCalls;
    state.lastUserData = userData;
    // Messages go out before initResult is checked, so a failing init still logs; at most
    // FAKEPLUG_MAX_MESSAGES, each the same text at its own level.
    for (int32_t i = 0; log && i < state.messageCount && i < FAKEPLUG_MAX_MESSAGES; ++i) {
        providerText message{state.messageText, static_cast<int32_t>(std::strlen(state.messageText))};
        log(userData, state.messageLevels[i], &message);
    }
    if (state.initResult)
        return state.initResult;
    // nullSlot 1 removes termGrid, so the static table is used; it is never counted in
    // liveContexts.
    auto *made = state.nullSlot == 1 ? &staticContext
                                     : static_cast<providerContext *>(std::calloc(1, sizeof(providerContext)));
    if (!made)
        return PROVIDER_E_NOMEM;
    *made = providerContext{};
    made->headerSize = PROVIDER_HEADER_SIZE;
    made->flags = state.flags;
    made->termGrid = termGrid;
    made->connectGrid = connectGrid;
    made->disconnectGrid = disconnectGrid;
    made->getNumNodes = getNumNodes;
    made->startJob = startJob;
    made->jobStatusCheck = jobStatusCheck;
    made->destroyJob = destroyJob;
    made->getVersion = getVersion;
    made->addJobToMonitor = addJobToMonitor;
    made->deleteMonitoredJob = deleteMonitoredJob;
    // Slots 5, 6, 11, 12 and 13 stay NULL unless asked for: a plug-in may leave them out.
    if (state.hostSlots) {
        made->getHostList = getHostList;
        made->freeHostList = freeHostList;
        made->resvHost = resvHost;
        made->freeResvHost = freeResvHost;
        made->getJobStatus = getJobStatus;
    }
    // The switch clears one slot after all are filled; values without a case change nothing.
    switch (state.nullSlot) {
    case 1: made->termGrid = nullptr; break;
    case 2: made->connectGrid = nullptr; break;
    case 3: made->disconnectGrid = nullptr; break;
    case 4: made->getNumNodes = nullptr; break;
    case 7: made->startJob = nullptr; break;
    case 8: made->jobStatusCheck = nullptr; break;
    case 9: made->destroyJob = nullptr; break;
    case 10: made->getVersion = nullptr; break;
    case 14: made->addJobToMonitor = nullptr; break;
    case 15: made->deleteMonitoredJob = nullptr; break;
    default: break;
    }
    made->userData = userData;
    made->logCallback = log;
    made->statusCallback = status;
    // The latest initGrid's callback replaces any earlier one for every connection.
    reportTo = status;
    if (made != &staticContext)
        ++state.liveContexts;
    *context = made;
    return 0;
}

}
