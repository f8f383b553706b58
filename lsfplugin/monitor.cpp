// Job monitoring: the status pass over a connection's jobs (one batched status query per pass, and one query
// for the pending reasons when they are due), and the slots that add and drop jobs submitted elsewhere.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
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

// Where a job ID's probe begins in a table of mask + 1 slots. Runs of 16 consecutive IDs stay side by side, as a
// batch system numbers its jobs one after another and answers in that order, while the runs are spread over the
// whole table.
size_t homeOf(int64_t jobId, size_t mask) {
    auto id = static_cast<uint64_t>(jobId);
    uint64_t run = ((id >> 4) * 0x9E3779B97F4A7C15ull) >> 17;
    return static_cast<size_t>((run << 4) | (id & 15)) & mask;
}

// A power of two at least twice count (and at least 16): the slots of a table that holds count IDs.
size_t tableCapacity(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2)
        capacity *= 2;
    return capacity;
}

// The first node of each job ID, in one flat table (open addressing, linear probing): one allocation a pass.
class jobIndex {
public:
    void build(pluginConnection *connection, size_t count) {
        size_t capacity = tableCapacity(count);
        slots.assign(capacity, slot{0, nullptr});
        mask = capacity - 1;
        for (jobNode *node = connection->firstJob; node != nullptr; node = node->next)
            insert(node); // keeps the first node of each ID
    }
    size_t size() const { return used; }
    jobNode *find(int64_t jobId) const {
        for (size_t i = home(jobId);; i = (i + 1) & mask) {
            const slot &s = slots[i];
            if (s.node == nullptr)
                return nullptr;
            if (s.jobId == jobId)
                return s.node;
        }
    }
    // Adds a node unless its ID has one already.
    void insert(jobNode *node) {
        if (used * 2 >= slots.size())
            grow();
        size_t i = home(node->jobId);
        for (; slots[i].node != nullptr; i = (i + 1) & mask)
            if (slots[i].jobId == node->jobId)
                return;
        slots[i] = slot{node->jobId, node};
        ++used;
    }
    // The ID now belongs to replacement (NULL: to no node).
    void replace(int64_t jobId, jobNode *replacement) {
        size_t i = home(jobId);
        for (; slots[i].node != nullptr; i = (i + 1) & mask)
            if (slots[i].jobId == jobId)
                break;
        if (slots[i].node == nullptr)
            return;
        if (replacement != nullptr) {
            slots[i].node = replacement;
            return;
        }
        // Removal with backward shift, so that no probe chain is cut.
        size_t hole = i;
        for (size_t j = (i + 1) & mask; slots[j].node != nullptr; j = (j + 1) & mask) {
            size_t h = home(slots[j].jobId);
            bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
            if (movable) {
                slots[hole] = slots[j];
                hole = j;
            }
        }
        slots[hole] = slot{0, nullptr};
        --used;
    }

private:
    struct slot {
        int64_t jobId;
        jobNode *node;
    };
    std::vector<slot> slots;
    size_t mask = 0;
    size_t used = 0;

    size_t home(int64_t jobId) const { return homeOf(jobId, mask); }
    void grow() {
        std::vector<slot> old;
        old.swap(slots);
        slots.assign(old.empty() ? 16 : old.size() * 2, slot{0, nullptr});
        mask = slots.size() - 1;
        used = 0;
        for (const slot &s : old)
            if (s.node != nullptr)
                insert(s.node);
    }
};

// One pass of jobStatusCheck: the index of the connection's nodes, and the nodes freed while the pass runs.
struct statusPass {
    pluginConnection *connection;
    statusPass *outer; // a pass started from inside a callback of another
    jobIndex firstById;
    std::unordered_set<jobNode *> freed;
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
    if (state == node->lastState)
        return;
    node->lastState = state;
    if (context->statusCallback != nullptr)
        context->statusCallback(connection->connUser, &node->handle, &node->executionHosts, state);
}

// The state of a pending job (status 0x1 or 0x2) by the pending-time limit and the reasons window.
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

// The reasons step: one query for every node due for its pending reasons, the pending jobs of this account (of
// every account when a job a job runner submitted is due, as that job may be another user's). The records of the
// jobs the connection follows (found through the pass's index) are noted by job ID; then each due node, in list
// order, reads its job's record: failed at its first fatal reason, pending otherwise. A node whose job the answer
// does not hold does not change.
void checkPendingReasons(providerContext *context, pluginConnection *connection, statusPass &pass,
                         const std::vector<jobNode *> &due) {
    if (due.empty())
        return;
    char user[256];
    callingUserName(user);
    char everyUser[] = "all";
    bool elsewhere = std::any_of(due.begin(), due.end(), [](const jobNode *n) { return n->submittedElsewhere != 0; });
    jobInfoHeadExt *head = lsb_openjobinfo_a_ext(0, nullptr, elsewhere || user[0] == '\0' ? everyUser : user,
                                                 nullptr, nullptr, PEND_JOB);
    int left = openJobCount(head);
    // Room for every job of the index: nothing changes it while the answer is read.
    reasonsById answered(left > 0 ? std::min(static_cast<size_t>(left), pass.firstById.size()) : 0);
    std::vector<int> reasons;
    while (left > 0) {
        int more = 0;
        jobInfoEnt *record = lsb_readjobinfo_cond(&more, head);
        if (record == nullptr)
            break;
        left = more;
        if (pass.firstById.find(record->jobId) == nullptr)
            continue; // a job this connection does not follow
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
    long columns[4] = {0, 1, 4, 5};
    char *text = nullptr;
    jobInfoHeadExt *head = nullptr;

    int count() {
        head = lsb_queryjobinfo_ext(4, columns, text);
        return openJobCount(head);
    }
    jobInfoEnt *fetch(int *more) { return lsb_fetchjobinfo_ext(more, 4, columns, text, head); }
};

// Handles each record of the batched query.
void handleRecords(providerContext *context, pluginConnection *connection, statusPass &pass, batchedQuery &query,
                   int count) {
    int64_t now = clockNow();
    int remaining = count;
    while (remaining > 0) {
        int more = 0;
        jobInfoEnt *record = query.fetch(&more);
        if (record == nullptr) {
            logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: NULL job info, exiting");
            break;
        }
        remaining = more;
        jobNode *node = pass.firstById.find(record->jobId);
        if (node == nullptr) {
            logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: Job #%ld is not in the job list",
                       static_cast<long>(record->jobId));
            continue;
        }
        logMessage(context, lsfplug::logInfo, "didededa.jobStatusCheck: Job #%ld status is 0x%x",
                   static_cast<long>(record->jobId), static_cast<unsigned>(record->status));
        int32_t state = jobStateOf(record->status);
        if (record->status == JOB_STAT_RUN && node->executionHosts.text == nullptr)
            createHostStr(context, record->numExHosts, record->exHosts, &node->executionHosts);
        if (record->status == JOB_STAT_PEND || record->status == JOB_STAT_PSUSP)
            state = pendingState(context, node, now);
        report(context, connection, node, state);
    }
}

} // namespace

void forgetNodeInPass(jobNode *node) {
    for (statusPass *pass = activePass; pass != nullptr; pass = pass->outer) {
        if (pass->connection != node->connection)
            continue;
        pass->freed.insert(node);
        if (pass->firstById.find(node->jobId) != node)
            continue;
        // The next node with that ID, if any, becomes the first.
        jobNode *next = node->next;
        while (next != nullptr && next->jobId != node->jobId)
            next = next->next;
        pass->firstById.replace(node->jobId, next);
    }
}

void noteNodeInPass(jobNode *node) {
    for (statusPass *pass = activePass; pass != nullptr; pass = pass->outer) {
        if (pass->connection != node->connection)
            continue;
        pass->freed.erase(node); // a new node where a freed one was
        pass->firstById.insert(node);
    }
}

jobNode *findJobNode(pluginConnection *connection, int64_t jobId) {
    for (jobNode *node = connection->firstJob; node != nullptr; node = node->next)
        if (node->jobId == jobId)
            return node;
    return nullptr;
}

void releaseJobNode(providerContext *context, pluginConnection *connection, int64_t jobId) {
    jobNode *node = findJobNode(connection, jobId);
    if (node == nullptr)
        return;
    forgetNodeInPass(node);
    freeJob(context, node);
}

int32_t jobStatusCheck(providerContext *context, pluginConnection *connection) {
    logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Enter");
    int32_t monitored = 0;
    size_t textBytes = 0;
    for (jobNode *node = connection != nullptr ? connection->firstJob : nullptr; node != nullptr; node = node->next)
        if (node->monitored) {
            ++monitored;
            textBytes += std::strlen(node->handle.text);
        }
    if (monitored == 0) {
        logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: No jobs to check, exitting");
        logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Exit");
        return 0;
    }

    statusPass pass{connection, nullptr, {}, {}};
    std::vector<jobNode *> reasonNodes;
    try {
        size_t nodes = 0;
        for (jobNode *node = connection->firstJob; node != nullptr; node = node->next)
            ++nodes;
        pass.firstById.build(connection, nodes);
    } catch (const std::bad_alloc &) {
        logMessage(context, lsfplug::logError, "didededa.jobStatusCheck: Cannot allocate memory for the job index");
        logMessage(context, lsfplug::logTrace, "didededa.jobStatusCheck: Exit");
        return PROVIDER_E_NOMEM;
    }
    if (!reserveQueryText(connection, monitored, textBytes)) {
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
        if (!node->monitored)
            continue;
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
    if (node->handle.text == nullptr) {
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
    node->submittedElsewhere = 1;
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
