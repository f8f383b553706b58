// Slot counting: how many job slots the cluster can give a job.
#include <algorithm>

#include "lsfapi.h"
#include "plugin.h"

namespace {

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

} // namespace

int32_t getNumNodesInternal(providerContext *context, pluginConnection *connection, const char *requirement,
                            const char *queue, int32_t *numNodes) {
    int32_t jobSlots = connection->options.jobSlots;
    logMessage(context, lsfplug::logTrace, "didededa.getNumNodesInternal: enter, ResourceString='%s', jobSlots=%d",
               requirement != nullptr ? requirement : "<null>", jobSlots);
    int32_t result = PROVIDER_OK;
    int32_t count = 0;
    if (jobSlots != 0) {
        count = jobSlots;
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
            char *queueName = const_cast<char *>(queue != nullptr ? queue : "normal");
            int numQueues = 1;
            queueInfoEnt *record = lsb_queueinfo(&queueName, &numQueues, nullptr, nullptr, 0);
            int32_t hostLimit = lsfplug::unlimited;
            int32_t userLimit = lsfplug::unlimited;
            int32_t maxSlots = lsfplug::unlimited;
            int32_t share = lsfplug::unlimited;
            if (record != nullptr) {
                hostLimit = record->hostJobLimit;
                userLimit = record->userJobLimit;
                maxSlots = record->maxJobs;
                share = record->slotShare;
            }
            logMessage(context, lsfplug::logInfo,
                       "didededa.getNumNodesInternal: numHosts=%d, maxQHostSlots=%d, maxQUserSlots=%d, "
                       "maxQueueSlots=%d, Qshares=%d",
                       numHosts, hostLimit, userLimit, maxSlots, share);
            // The sum is held at the top of the 32-bit range instead of wrapping past it.
            int64_t sum = 0;
            for (int i = 0; i < numHosts; ++i) {
                const hostInfoEnt &host = hosts[i];
                logMessage(context, lsfplug::logTrace,
                           "didededa.getNumNodesInternal: host %d has status 0x%x and %d job slots", i,
                           static_cast<unsigned>(host.hStatus), host.maxJobs);
                if (adjustedStatus(static_cast<uint32_t>(host.hStatus)) & lsfplug::slotExcludeMask)
                    continue;
                sum += std::min({host.maxJobs, host.userJobLimit, hostLimit});
            }
            uint32_t total = static_cast<uint32_t>(std::clamp<int64_t>(sum, 0, UINT32_MAX));
            uint64_t slots = std::min({static_cast<uint32_t>(maxSlots), total, static_cast<uint32_t>(userLimit)});
            if (share != 0 && share != lsfplug::unlimited)
                slots = slots * 100u / static_cast<uint32_t>(share);
            count = static_cast<int32_t>(std::min<uint64_t>(slots, static_cast<uint64_t>(lsfplug::unlimited)));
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
        result = getNumNodesInternal(context, connection, requirement, options.queue, &count);
    if (result != PROVIDER_OK)
        count = 0;
    plugFree(requirement);
    freeOpts(&options);
    *numNodes = count;
    logMessage(context, lsfplug::logInfo, "didededa.getNumNodes: exit, status=%d, numNodes=%d", result, count);
    return result;
}
