// Job monitoring: the status pass over a connection's jobs (one batched status query per pass, and one query
// for the pending reasons when they are due), and the slots that add and drop jobs submitted elsewhere.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "jobs.h"
#include "lsfapi.h"

namespace {

constexpr int32_t pendingCheckWindow = 30; // seconds between two looks at a pending job's reasons
constexpr int32_t queryBytesPerJob = 24;
constexpr int32_t queryCapacitySlack = 64;
constexpr size_t queryPrefixLength = sizeof("jobIds=(") - 1;
constexpr size_t querySuffixLength = sizeof(") options=1") - 1;

// How far past the expected record a pass looks for the next one asked for: an answer leaves out the IDs that
// name no job. After so many records in a row that were not where they were asked for, the answer has an order
// of its own, and the pass looks each up in the index alone.
constexpr size_t answerLookahead = 16;
constexpr int answerOrderMisses = 8;
// How many records ahead an index lookup is prepared: its slot first, its node once the slot is near.
constexpr int slotPrefetchDistance = 16;
constexpr int nodePrefetchDistance = 8;

// A job found ended that the pass last saw pending, and whose record names no host: whether it ran in between
// only its start time tells, which the pass reads for such jobs alone, once the answer is read.
struct endedUnseen {
    jobNode *node;
    int64_t jobId;
    int32_t state;
};

// One pass of jobStatusCheck: the monitored nodes in the order the query names them, how far the answer has come
// along them, and the nodes freed while the pass runs (a host may drop a job from inside a status callback).
struct statusPass {
    pluginConnection *connection;
    statusPass *outer; // a pass started from inside a callback of another
    std::vector<jobNode *> asked;
    std::vector<int64_t> askedIds; // their job IDs, side by side
    size_t next = 0;                // where the answer's next record is expected
    int misses = 0;                 // records in a row that were not there
    std::unordered_set<jobNode *> freed;
    bool reasonsDue = false; // a node is due for its pending reasons
    std::vector<endedUnseen> startUnknown;

    // Whether the caller let go of the node's job during the pass (its node freed, or now another job's).
    bool letGo(jobNode *node, int64_t jobId) const { return freed.contains(node) || node->jobId != jobId; }

    // The first node of the list with the record's ID. A batch system answers in the order asked, leaving out
    // what names no job: the record is looked for there first, and in the connection's index otherwise (a node
    // freed during the pass, or an ID that more than one node has, is always looked up).
    jobNode *nodeOf(int64_t jobId) {
        if (!byIndex()) {
            size_t end = std::min(next + answerLookahead, askedIds.size());
            for (size_t i = next; i < end; ++i) {
                if (askedIds[i] != jobId)
                    continue;
                jobNode *node = asked[i];
                if ((!freed.empty() && freed.contains(node)) || node->jobId != jobId)
                    break;
                next = i + 1;
                misses = 0;
                return node;
            }
            ++misses;
        }
        return findInJobIndex(connection->index, jobId);
    }

    // Whether records are looked up in the index rather than where they were asked for.
    bool byIndex() const { return connection->index.duplicates != 0 || misses >= answerOrderMisses; }
};

thread_local statusPass *activePass = nullptr;

struct passScope {
    statusPass &pass;
    explicit passScope(statusPass &p) : pass(p) {
        pass.outer = activePass;
        activePass = &pass;
    }
    ~passScope() { activePass = pass.outer; }
    passScope(const passScope &) = delete;
    passScope &operator=(const passScope &) = delete;
};

// Bytes of a query buffer sized for capacity jobs (capacity × 24 + 1552 when capacity is count + 64).
size_t queryBytes(int32_t capacity) {
    return static_cast<size_t>(capacity) * queryBytesPerJob + 1552 - queryCapacitySlack * queryBytesPerJob;
}

// Makes the connection's query buffer hold count handle texts of textBytes bytes in all, with their separators.
bool reserveQueryText(pluginConnection *connection, int32_t count, size_t textBytes) {
    size_t needed = queryPrefixLength + textBytes + static_cast<size_t>(count - 1) + querySuffixLength + 1;
    if (connection->queryText != nullptr && count <= connection->queryCapacity &&
        needed <= queryBytes(connection->queryCapacity))
        return true;
    int64_t capacity = static_cast<int64_t>(count) + queryCapacitySlack;
    // A handle text longer than a decimal job ID needs more than its 24 bytes: size for what is really there.
    int64_t forText = (static_cast<int64_t>(needed) - static_cast<int64_t>(queryBytes(0)) + queryBytesPerJob - 1) /
                      queryBytesPerJob;
    capacity = std::max(capacity, forText);
    if (capacity > INT32_MAX)
        return false;
    auto *text = static_cast<char *>(plugAlloc(queryBytes(static_cast<int32_t>(capacity))));
    if (text == nullptr)
        return false;
    plugFree(connection->queryText);
    connection->queryText = text;
    connection->queryCapacity = static_cast<int32_t>(capacity);
    return true;
}

void report(providerContext *context, pluginConnection *connection, jobNode *node, int32_t state) {
    // A job reported running is not reported pending again: while the batch system has it waiting to run again
    // (it requeued it), it is the same run to the caller, followed to its end.
    if (state == node->lastState || (state == JOB_STATE_PENDING && node->lastState == JOB_STATE_RUNNING))
        return;
    node->lastState = state;
    if (context->statusCallback != nullptr)
        context->statusCallback(connection->connUser, &node->handle, &node->executionHosts, state);
}

// The state of a pending job (status 0x1 or 0x2) by the pending-time limit and the reasons window. Its pending
// time counts from its submission, or from its requeue when it had run.
int32_t pendingState(providerContext *context, jobNode *node, int64_t now) {
    // A job once declared failed while pending stays failed: reporting it pending again would end it twice.
    if (node->lastState == JOB_STATE_FAILED)
        return JOB_STATE_FAILED;
    int64_t elapsed = now - node->submitTime;
    if (node->maxPendingTime != 0 && elapsed > node->maxPendingTime) {
        logMessage(context, lsfplug::logInfo,
                   "didededa.jobStatusCheck: Max pending time for #%ld has been reached, submitTime=%lld, "
                   "currentTime=%lld, timediff is %f",
                   static_cast<long>(node->jobId), static_cast<long long>(node->submitTime),
                   static_cast<long long>(now), static_cast<double>(elapsed));
        logMessage(context, lsfplug::logError, "Job exceeded pending time limit of %d seconds",
                   node->maxPendingTime);
        return JOB_STATE_FAILED;
    }
    if (node->pendingCheckStart == 0)
        node->pendingCheckStart = static_cast<int32_t>(now);
    if (now - node->pendingCheckStart >= pendingCheckWindow) {
        logMessage(context, lsfplug::logInfo,
                   "didededa.jobStatusCheck: Pending check time for #%ld has been reached, startPendTime=%lld, "
                   "currentTime=%lld, timediff is %f",
                   static_cast<long>(node->jobId), static_cast<long long>(node->pendingCheckStart),
                   static_cast<long long>(now), static_cast<double>(now - node->pendingCheckStart));
        node->pendingCheckStart = static_cast<int32_t>(now);
        node->checkReasons = 1;
    }
    return JOB_STATE_PENDING;
}

// The pending reasons the reasons query gave, by job ID, for the jobs the connection follows: where each job's
// reasons begin in one shared list, and how many there are. Flat, like the index.
class reasonsById {
public:
    struct entry {
        int64_t jobId = 0;
        size_t first = 0;
        int count = -1; // -1: an empty slot
    };
    explicit reasonsById(size_t jobs) : slots(tableCapacity(jobs)), mask(slots.size() - 1) {}
    // Notes a job's reasons, unless it has some already.
    void add(int64_t jobId, size_t first, int count) {
        size_t i = homeOf(jobId, mask);
        for (; slots[i].count >= 0; i = (i + 1) & mask)
            if (slots[i].jobId == jobId)
                return;
        slots[i] = entry{jobId, first, count};
    }
    // The job's reasons; NULL when the answer did not hold the job.
    const entry *find(int64_t jobId) const {
        for (size_t i = homeOf(jobId, mask);; i = (i + 1) & mask) {
            if (slots[i].count < 0)
                return nullptr;
            if (slots[i].jobId == jobId)
                return &slots[i];
        }
    }

private:
    std::vector<entry> slots;
    size_t mask;
};

// A job that ran since the caller last heard of it, and has ended: the caller hears that it ran, then its end,
// unless it lets go of the job when it hears that it ran.
void reportRanThenEnded(providerContext *context, pluginConnection *connection, const statusPass &pass,
                        jobNode *node, int32_t state) {
    int64_t jobId = node->jobId;
    report(context, connection, node, JOB_STATE_RUNNING);
    if (!pass.letGo(node, jobId))
        report(context, connection, node, state);
}

// The text of a query that names jobs by their handles: "jobIds=(h1,h2) options=N".
class jobIdsQuery {
public:
    void add(const char *handle) {
        if (text_.size() > queryPrefixLength)
            text_ += ',';
        text_ += handle;
    }
    bool empty() const { return text_.size() == queryPrefixLength; }
    std::string text(int options) const { return text_ + ") options=" + std::to_string(options); }

private:
    std::string text_ = "jobIds=(";
};

// The reasons step: one batched query that names the jobs of the nodes due for their pending reasons, and no
// other job: the batch system reads those jobs (this account's own, or a job a job runner submitted, perhaps as
// another user, by its ID), never every user's. Their reasons are noted by job ID; then each due node, in list
// order, reads its job's: failed at its first fatal reason, pending otherwise. A node whose job the answer does not
// hold (it is no longer pending) does not change.
void checkPendingReasons(providerContext *context, pluginConnection *connection, statusPass &pass,
                         const std::vector<jobNode *> &due) {
    if (due.empty())
        return;
    jobIdsQuery ids;
    for (const jobNode *node : due)
        ids.add(node->handle.text);
    std::string query = ids.text(PEND_JOB);
    // Each job's ID, status and pending reasons, as the LSF library numbers its columns.
    long columns[3] = {0, 1, 8};
    jobInfoHeadExt *head = lsb_queryjobinfo_ext(3, columns, query.data());
    int left = openJobCount(head);
    reasonsById answered(left > 0 ? static_cast<size_t>(left) : 0);
    std::vector<int> reasons;
    while (left > 0) {
        int more = 0;
        jobInfoEnt *record = lsb_fetchjobinfo_ext(&more, 3, columns, query.data(), head);
        if (record == nullptr)
            break;
        left = more;
        size_t first = reasons.size();
        if (record->reasonTb != nullptr && record->numReasons > 0)
            reasons.insert(reasons.end(), record->reasonTb, record->reasonTb + record->numReasons);
        answered.add(record->jobId, first, static_cast<int>(reasons.size() - first));
    }
    for (jobNode *node : due) {
        if (pass.freed.contains(node) || node->checkReasons != 1)
            continue;
        node->checkReasons = 0;
        logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: Getting info for pending job #%ld",
                   static_cast<long>(node->jobId));
        const reasonsById::entry *found = answered.find(node->jobId);
        if (found == nullptr)
            continue;
        int *table = reasons.data() + found->first;
        int count = found->count;
        int32_t state = JOB_STATE_PENDING;
        for (int i = 0; i < count; ++i) {
            logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: Job #%ld pending reason is %d",
                       static_cast<long>(node->jobId), table[i]);
            if (isFatalPendingReason(table[i])) {
                const char *text = lsb_pendreason(count, table, nullptr, nullptr, -1);
                logMessage(context, lsfplug::logError, "%s", text != nullptr ? text : "");
                state = JOB_STATE_FAILED;
                break;
            }
        }
        report(context, connection, node, state);
    }
}

// The batched query of a pass: the columns it asks for (each job's ID, status, execution host count and execution
// hosts, as the LSF library numbers its columns), the query text, and the head of the answer.
struct batchedQuery {
    static constexpr int columnCount = 4;
    long columns[columnCount] = {0, 1, 4, 5};
    char *text = nullptr;
    jobInfoHeadExt *head = nullptr;

    int count() {
        head = lsb_queryjobinfo_ext(columnCount, columns, text);
        return openJobCount(head);
    }
    jobInfoEnt *fetch(int *more) { return lsb_fetchjobinfo_ext(more, columnCount, columns, text, head); }
};

// The state of a job reported running that the batch system has pending again: it requeued the job to run again
// (a rerunnable job whose host failed, or one an administrator requeued). While it may run again it stays running
// to the caller; once it is held (suspended while pending: it runs again only if someone releases it), the
// pending rules apply to it again, its pending time counted from the requeue.
int32_t requeuedState(providerContext *context, jobNode *node, int status, int64_t now) {
    bool held = status == JOB_STAT_PSUSP;
    if (node->requeued == 0) {
        node->requeued = 1;
        node->submitTime = static_cast<int32_t>(now);
        node->pendingCheckStart = 0;
        logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: Job #%ld ran and is pending again%s",
                   static_cast<long>(node->jobId), held ? ", held" : "");
    }
    return held ? pendingState(context, node, now) : JOB_STATE_RUNNING;
}

// Handles each record of the batched query.
void handleRecords(providerContext *context, pluginConnection *connection, statusPass &pass, batchedQuery &query,
                   int count) {
    int64_t now = clockNow();
    int remaining = count;
    const jobInfoHead *head = query.head != nullptr ? query.head->jobInfoHead : nullptr;
    while (remaining > 0) {
        // In an order of the batch system's own, the index lookups of the records some places ahead are started
        // while this one is handled. The head is read each time: a callback may have run a query of its own.
        if (head != nullptr && head->jobIds != nullptr && head->numJobs == count && pass.byIndex()) {
            int at = count - remaining;
            if (at + slotPrefetchDistance < count)
                prefetchJobSlot(connection->index, head->jobIds[at + slotPrefetchDistance]);
            if (at + nodePrefetchDistance < count)
                prefetchJobNode(connection->index, head->jobIds[at + nodePrefetchDistance]);
        }
        int more = 0;
        jobInfoEnt *record = query.fetch(&more);
        if (record == nullptr) {
            logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: NULL job info, exiting");
            break;
        }
        remaining = more;
        jobNode *node = pass.nodeOf(record->jobId);
        if (node == nullptr) {
            logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: Job #%ld is not in the job list",
                       static_cast<long>(record->jobId));
            continue;
        }
        logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: Job #%ld status is 0x%x",
                   static_cast<long>(record->jobId), static_cast<unsigned>(record->status));
        int32_t state = jobStateOf(record->status);
        // A job that ended since a pass saw it pending ran in between when its record names its hosts: the caller
        // hears that it ran, with its hosts, and then its end, as for a job a pass saw running. Whether one without
        // hosts ran, its start time tells (reportEndedUnseen).
        bool ranUnseen = (state == JOB_STATE_DONE || state == JOB_STATE_FAILED) &&
                         node->lastState == JOB_STATE_PENDING;
        if (ranUnseen && record->numExHosts <= 0) {
            pass.startUnknown.push_back(endedUnseen{node, node->jobId, state});
            continue;
        }
        if ((record->status == JOB_STAT_RUN || ranUnseen) && node->executionHosts.text == nullptr)
            createHostStr(context, record->numExHosts, record->exHosts, &node->executionHosts);
        if (state == JOB_STATE_PENDING && node->lastState == JOB_STATE_RUNNING) {
            state = requeuedState(context, node, record->status, now);
            pass.reasonsDue |= node->checkReasons == 1;
        } else if (record->status == JOB_STAT_PEND || record->status == JOB_STAT_PSUSP) {
            state = pendingState(context, node, now);
            pass.reasonsDue |= node->checkReasons == 1;
        } else if (state == JOB_STATE_RUNNING) {
            node->requeued = 0;
        }
        if (ranUnseen)
            reportRanThenEnded(context, connection, pass, node, state);
        else
            report(context, connection, node, state);
    }
}

// The jobs found ended, without hosts, that the pass last saw pending: one query of their start times tells which
// of them ran in between. Those are reported running and then ended; the others ended.
void reportEndedUnseen(providerContext *context, pluginConnection *connection, statusPass &pass) {
    jobIdsQuery ids;
    for (const endedUnseen &job : pass.startUnknown)
        if (!pass.letGo(job.node, job.jobId))
            ids.add(job.node->handle.text);
    if (ids.empty())
        return;
    std::string query = ids.text(ALL_JOB);
    // Each job's ID and times, as the LSF library numbers its columns.
    long columns[2] = {0, 6};
    jobInfoHeadExt *head = lsb_queryjobinfo_ext(2, columns, query.data());
    std::unordered_set<int64_t> started;
    for (int left = openJobCount(head); left > 0;) {
        int more = 0;
        jobInfoEnt *record = lsb_fetchjobinfo_ext(&more, 2, columns, query.data(), head);
        if (record == nullptr)
            break;
        left = more;
        if (record->startTime != 0)
            started.insert(record->jobId);
    }
    for (const endedUnseen &job : pass.startUnknown) {
        if (pass.letGo(job.node, job.jobId))
            continue;
        if (started.contains(job.jobId))
            reportRanThenEnded(context, connection, pass, job.node, job.state);
        else
            report(context, connection, job.node, job.state);
    }
}

} // namespace

void forgetNodeInPass(jobNode *node) {
    for (statusPass *pass = activePass; pass != nullptr; pass = pass->outer)
        if (pass->connection == node->connection)
            pass->freed.insert(node);
}

void noteNodeInPass(jobNode *node) {
    for (statusPass *pass = activePass; pass != nullptr; pass = pass->outer)
        if (pass->connection == node->connection)
            pass->freed.erase(node); // a new node where a freed one was
}

jobNode *findJobNode(pluginConnection *connection, int64_t jobId) { return findInJobIndex(connection->index, jobId); }

void releaseJobNode(providerContext *context, pluginConnection *connection, int64_t jobId) {
    freeJob(context, findJobNode(connection, jobId));
}

int32_t jobStatusCheck(providerContext *context, pluginConnection *connection) {
    logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Enter");
    if (connection != nullptr)
        dropSlotAnswers(connection); // the starts after this pass ask the batch system again
    int32_t monitored = connection != nullptr ? connection->monitoredCount : 0;
    if (monitored == 0) {
        logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: No jobs to check, exitting");
        logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Exit");
        return 0;
    }

    statusPass pass{connection, nullptr};
    std::vector<jobNode *> reasonNodes;
    try {
        pass.asked.reserve(static_cast<size_t>(monitored));
        pass.askedIds.reserve(static_cast<size_t>(monitored));
    } catch (const std::bad_alloc &) {
        logMessage(context, lsfplug::logError, "didededa.jobStatusCheck: Cannot allocate memory for the job index");
        logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Exit");
        return PROVIDER_E_NOMEM;
    }
    if (!reserveQueryText(connection, monitored, connection->monitoredTextBytes)) {
        logMessage(context, lsfplug::logError,
                   "didededa.jobStatusCheck: Cannot allocate memory for the status query of %d jobs", monitored);
        logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Exit");
        return PROVIDER_E_NOMEM;
    }

    char *at = connection->queryText;
    std::memcpy(at, "jobIds=(", queryPrefixLength);
    at += queryPrefixLength;
    bool first = true;
    for (jobNode *node = connection->firstJob; node != nullptr; node = node->next) {
        pass.reasonsDue |= node->checkReasons == 1; // left from a pass that could not look
        if (!node->monitored)
            continue;
        pass.asked.push_back(node);
        pass.askedIds.push_back(node->jobId);
        size_t length = std::strlen(node->handle.text);
        logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: adding job str >%s< of length %d",
                   node->handle.text, static_cast<int32_t>(length));
        if (!first)
            *at++ = ',';
        first = false;
        std::memcpy(at, node->handle.text, length);
        at += length;
    }
    std::memcpy(at, ") options=1", querySuffixLength + 1);
    logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: query options string = %s",
               connection->queryText);

    passScope scope(pass);
    batchedQuery query;
    query.text = connection->queryText;
    int count = query.count();
    logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Connection to MBATCHD created");
    try {
        if (count >= 0)
            handleRecords(context, connection, pass, query, count);
        if (!pass.startUnknown.empty())
            reportEndedUnseen(context, connection, pass);
        if (pass.reasonsDue)
            for (jobNode *node = connection->firstJob; node != nullptr; node = node->next)
                if (node->checkReasons == 1)
                    reasonNodes.push_back(node);
        checkPendingReasons(context, connection, pass, reasonNodes);
    } catch (const std::bad_alloc &) {
        logMessage(context, lsfplug::logError, "didededa.jobStatusCheck: Cannot allocate memory for the job index");
    }
    lsb_closejobinfo();
    logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Exit");
    return 0;
}

int32_t addJobToMonitor(providerContext *context, pluginConnection *connection, jobHandle *handle) {
    if (connection == nullptr || handle == nullptr || handle->text == nullptr || handle->length < 0)
        return PROVIDER_E_ARGUMENT;
    logMessage(context, lsfplug::logTrace, "didededa.addJobToMonitor: Enter, job=%s", handle->text);
    auto *node = static_cast<jobNode *>(plugAllocZero(sizeof(jobNode)));
    if (node == nullptr)
        return PROVIDER_E_NOMEM;
    node->handle.text = static_cast<char *>(plugAlloc(static_cast<size_t>(handle->length) + 1));
    if (node->handle.text == nullptr || !reserveJobNode(connection)) {
        freeJob(context, node);
        return PROVIDER_E_NOMEM;
    }
    std::memcpy(node->handle.text, handle->text, static_cast<size_t>(handle->length));
    node->handle.text[handle->length] = '\0';
    node->handle.length = handle->length;
    node->jobId = jobIdOfText(node->handle.text);
    node->connection = connection;
    node->context = context;
    node->lastState = JOB_STATE_PENDING;
    node->submitTime = static_cast<int32_t>(clockNow());
    node->monitored = 1;
    appendJobNode(connection, node);
    logMessage(context, lsfplug::logTrace, "didededa.addJobToMonitor: Exit, job=%s, status=%d", handle->text,
               PROVIDER_OK);
    return PROVIDER_OK;
}

int32_t deleteMonitoredJob(providerContext *context, pluginConnection *connection, jobHandle *handle) {
    if (connection == nullptr || handle == nullptr || handle->text == nullptr)
        return 0;
    logMessage(context, lsfplug::logTrace, "didededa.deleteMonitoredJob: Enter, job=%s", handle->text);
    // The handle may be the one inside the node that is released: keep its text for the last line.
    char job[64];
    std::snprintf(job, sizeof job, "%s", handle->text);
    releaseJobNode(context, connection, jobIdOfText(handle->text));
    logMessage(context, lsfplug::logTrace, "didededa.deleteMonitoredJob: Exit, job=%s", job);
    return 0;
}
