// Slot counting: how many job slots the cluster can give a job. A start counts from the hosts and queue answers
// that an earlier start of the connection got, until the connection's next status pass and for a second at most:
// while a host starts many jobs, a start asks the batch system only to submit.
#include <algorithm>
#include <cstring>

#include "jobs.h"
#include "lsfapi.h"

namespace {

constexpr int64_t keptAnswersMs = 1000;

uint32_t adjustedStatus(uint32_t status) {
    if (!lsfplug::adjustsHostStatus)
        return status;
    if (status & 0x10004u) {
        status &= ~0x10000u;
        if (!(status & 0x20000u))
            status &= ~0x4u;
    }
    return status;
}

// The queue's limits as the slot count reads them (unlimited when the queue has no record).
struct queueLimits {
    int32_t hostLimit = lsfplug::unlimited;
    int32_t userLimit = lsfplug::unlimited;
    int32_t maxSlots = lsfplug::unlimited;
    int32_t share = lsfplug::unlimited;
};

queueLimits askQueue(const char *queue) {
    char *queueName = const_cast<char *>(queue != nullptr ? queue : "normal");
    int numQueues = 1;
    queueInfoEnt *record = lsb_queueinfo(&queueName, &numQueues, nullptr, nullptr, 0);
    queueLimits limits;
    if (record != nullptr)
        limits = queueLimits{record->hostJobLimit, record->userJobLimit, record->maxJobs, record->slotShare};
    return limits;
}

// The slots of the hosts (host(i) gives the status, job slots and per-user limit of host i) within the queue's
// limits.
template <class HostAt>
int32_t countSlots(providerContext *context, int numHosts, HostAt host, const queueLimits &queue) {
    logMessage(context, lsfplug::logInfo,
               "didededa.getNumNodesInternal: numHosts=%d, maxQHostSlots=%d, maxQUserSlots=%d, "
               "maxQueueSlots=%d, Qshares=%d",
               numHosts, queue.hostLimit, queue.userLimit, queue.maxSlots, queue.share);
    // The sum is held at the top of the 32-bit range instead of wrapping past it.
    int64_t sum = 0;
    for (int i = 0; i < numHosts; ++i) {
        keptHost h = host(i);
        logMessage(context, lsfplug::logTrace, "didededa.getNumNodesInternal: host %d has status 0x%x and %d job slots",
                   i, static_cast<unsigned>(h.status), h.maxJobs);
        if (adjustedStatus(static_cast<uint32_t>(h.status)) & lsfplug::slotExcludeMask)
            continue;
        sum += std::min({h.maxJobs, h.userJobLimit, queue.hostLimit});
    }
    uint32_t total = static_cast<uint32_t>(std::clamp<int64_t>(sum, 0, UINT32_MAX));
    uint64_t slots =
        std::min({static_cast<uint32_t>(queue.maxSlots), total, static_cast<uint32_t>(queue.userLimit)});
    if (queue.share != 0 && queue.share != lsfplug::unlimited)
        slots = slots * 100u / static_cast<uint32_t>(queue.share);
    return static_cast<int32_t>(std::min<uint64_t>(slots, static_cast<uint64_t>(lsfplug::unlimited)));
}

bool sameText(const char *a, const char *b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

void freeKept(slotAnswers *kept) {
    if (kept == nullptr)
        return;
    plugFree(kept->requirement);
    plugFree(kept->queue);
    plugFree(kept->hosts);
    plugFree(kept);
}

// The answers as a new kept record; NULL when it cannot be allocated (the starts then ask again).
slotAnswers *keepAnswers(providerContext *context, const char *requirement, const char *queue, const hostInfoEnt *hosts,
                         int numHosts, const queueLimits &limits) {
    auto *kept = static_cast<slotAnswers *>(plugAllocZero(sizeof(slotAnswers)));
    if (kept == nullptr)
        return nullptr;
    size_t hostCount = static_cast<size_t>(numHosts > 0 ? numHosts : 1);
    kept->hosts = static_cast<keptHost *>(plugAlloc(sizeof(keptHost) * hostCount));
    bool ok = kept->hosts != nullptr &&
              (requirement == nullptr || (kept->requirement = dupString(context, requirement)) != nullptr) &&
              (queue == nullptr || (kept->queue = dupString(context, queue)) != nullptr);
    if (!ok) {
        freeKept(kept);
        return nullptr;
    }
    for (int i = 0; i < numHosts; ++i)
        kept->hosts[i] = keptHost{hosts[i].hStatus, hosts[i].maxJobs, hosts[i].userJobLimit};
    kept->numHosts = numHosts;
    kept->hostLimit = limits.hostLimit;
    kept->userLimit = limits.userLimit;
    kept->maxSlots = limits.maxSlots;
    kept->share = limits.share;
    kept->takenMs = clockNowMs();
    return kept;
}

// Whether the kept answers are those a start with this requirement and queue would get now.
bool keptFits(const slotAnswers *kept, const char *requirement, const char *queue) {
    if (kept == nullptr || !sameText(kept->requirement, requirement) || !sameText(kept->queue, queue))
        return false;
    int64_t age = clockNowMs() - kept->takenMs;
    return age >= 0 && age < keptAnswersMs;
}

} // namespace

void dropSlotAnswers(pluginConnection *connection) {
    freeKept(connection->keptSlots);
    connection->keptSlots = nullptr;
}

int32_t getNumNodesInternal(providerContext *context, pluginConnection *connection, const char *requirement,
                            const char *queue, int32_t *numNodes, bool keep) {
    int32_t jobSlots = connection->options.jobSlots;
    logMessage(context, lsfplug::logTrace, "didededa.getNumNodesInternal: enter, ResourceString='%s', jobSlots=%d",
               requirement != nullptr ? requirement : "<null>", jobSlots);
    int32_t result = PROVIDER_OK;
    int32_t count = 0;
    if (jobSlots != 0) {
        count = jobSlots;
    } else if (const slotAnswers *kept = connection->keptSlots; keep && keptFits(kept, requirement, queue)) {
        queueLimits limits{kept->hostLimit, kept->userLimit, kept->maxSlots, kept->share};
        count = countSlots(context, kept->numHosts, [kept](int i) { return kept->hosts[i]; }, limits);
    } else {
        int numHosts = 0;
        hostInfoEnt *hosts = lsb_hostinfo_ex(nullptr, &numHosts, const_cast<char *>(requirement), 0);
        if (hosts == nullptr) {
            if (lsberrno == LSBE_BAD_RESREQ || lsberrno == LSBE_NO_ENOUGH_HOST)
                result = PROVIDER_E_RESOURCE;
            else
                reportLibErrors(context);
            logMessage(context, lsfplug::logInfo, "didededa.getNumNodesInternal: no host info returned");
        } else {
            queueLimits limits = askQueue(queue);
            count = countSlots(
                context, numHosts,
                [hosts](int i) { return keptHost{hosts[i].hStatus, hosts[i].maxJobs, hosts[i].userJobLimit}; },
                limits);
            if (keep) {
                dropSlotAnswers(connection);
                connection->keptSlots = keepAnswers(context, requirement, queue, hosts, numHosts, limits);
            }
        }
    }
    *numNodes = count;
    logMessage(context, lsfplug::logTrace, "didededa.getNumNodesInternal: exit, status=%d, numNodes=%d", result,
               count);
    return result;
}

int32_t getNumNodes(providerContext *context, pluginConnection *connection, jobDesc *job, int32_t *numNodes) {
    gridOptions options{};
    parseOpts(context, job != nullptr ? job->jobOptions.text : nullptr, connection, &options);
    char *requirement = nullptr;
    int32_t count = 0;
    int32_t result = assembleRequirement(context, job != nullptr ? job->resources : nullptr,
                                         job != nullptr ? job->resourceCount : 0, &options, &requirement);
    if (result == PROVIDER_OK)
        result = getNumNodesInternal(context, connection, requirement, options.queue, &count, false);
    if (result != PROVIDER_OK)
        count = 0;
    plugFree(requirement);
    freeOpts(&options);
    *numNodes = count;
    logMessage(context, lsfplug::logInfo, "didededa.getNumNodes: exit, status=%d, numNodes=%d", result, count);
    return result;
}
