// Host lists: the hosts of the cluster that can take work now.
#include <cstring>

#include "hostnames.h"
#include "lsfapi.h"
#include "plugin.h"

namespace {

// The answered host records replace the wanted names; the wanted count becomes their processors.
bool takeAnsweredHosts(providerContext *context, hostNames &names, int *wanted) {
    // answered goes in as the number of names and, as the loop below reads it, comes back as the
    // number of records.
    int answered = names.count;
    hostInfo *info = ls_gethostinfo(nullptr, &answered, names.names, names.count, 0);
    // A failed query is not an error here: true is returned and wanted keeps its value.
    if (info == nullptr) {
        names.clear(); // the load query then asks about every host
        return true;
    }
    // At least one slot, so that zero answered records still gives an array to hand over.
    size_t slots = static_cast<size_t>(answered > 0 ? answered : 1);
    auto *replaced = static_cast<char **>(plugAllocZero(sizeof(char *) * slots));
    if (replaced == nullptr)
        return false;
    // sum totals maxCpus over the answered hosts; two records with 8 and 16 give wanted = 24,
    // which getHostList passes to the load query as its count.
    int sum = 0;
    for (int i = 0; i < answered; ++i) {
        replaced[i] = dupString(context, info[i].hostName);
        if (replaced[i] == nullptr) {
            for (int k = 0; k < i; ++k)
                plugFree(replaced[k]);
            plugFree(replaced);
            return false;
        }
        sum += info[i].maxCpus;
    }
    // The old names are freed only once every copy has succeeded, so on failure names keeps its
    // earlier contents.
    names.clear();
    names.names = replaced;
    names.count = answered;
    *wanted = sum;
    return true;
}

// Keeps the first occurrence of each name in the load records and the usable hosts among them.
int32_t listUsableHosts(providerContext *context, pluginConnection *connection, hostLoad *loads, int numLoads,
                        providerText *hostList) {
    // One byte to start, then each name and a separator: names "a" and "bc" give 1 + 2 + 3 = 6,
    // and one more byte is allocated for the terminator.
    size_t capacity = 1;
    for (int i = 0; i < numLoads; ++i) {
        logMessage(context, lsfplug::logInfo, "didededa.getHostList: host list entry #%d is %s", i,
                   loads[i].hostName);
        capacity += std::strlen(loads[i].hostName) + 1; // the name and its separator
    }
    auto *text = static_cast<char *>(plugAlloc(capacity + 1));
    auto *kept = static_cast<char **>(plugAlloc(sizeof(char *) * static_cast<size_t>(numLoads > 0 ? numLoads : 1)));
    if (text == nullptr || kept == nullptr) {
        plugFree(text);
        plugFree(kept);
        return PROVIDER_E_NOMEM;
    }
    text[0] = '\0';
    int numKept = 0;
    // Each load record's name is compared with every name kept so far; kept holds pointers into
    // the load records, not copies.
    for (int i = 0; i < numLoads; ++i) {
        bool seen = false;
        for (int k = 0; k < numKept && !seen; ++k)
            seen = std::strcmp(kept[k], loads[i].hostName) == 0;
        if (seen)
            continue;
        kept[numKept++] = loads[i].hostName;
        logMessage(context, lsfplug::logInfo, "didededa.getHostList: host %s added to list", loads[i].hostName);
    }
    // Without a kept name the batch query would answer every host of the cluster.
    int numHosts = numKept;
    // numHosts goes in as the number of names and is read back as the number of records below.
    hostInfoEnt *hosts = numKept > 0 ? lsb_hostinfo_ex(kept, &numHosts, nullptr, 0) : nullptr;
    if (hosts == nullptr) {
        logMessage(context, lsfplug::logInfo, "didededa.getHostList: no host info returned");
    } else {
        size_t used = 0;
        for (int i = 0; i < numHosts; ++i) {
            uint32_t status = static_cast<uint32_t>(hosts[i].hStatus);
            // With ignoreFull set, bit 0x10 of the status is cleared before the mask test, so that
            // bit alone no longer excludes a host.
            uint32_t effective = connection->options.ignoreFull != 0 ? status & ~0x10u : status;
            logMessage(context, lsfplug::logInfo,
                       "didededa.getHostList: host %s status is 0x%08x, effective status=0x%08x", hosts[i].host,
                       status, effective);
            if (effective & lsfplug::usableExcludeMask)
                continue;
            logMessage(context, lsfplug::logInfo, "didededa.getHostList: adding host host %s to list",
                       hosts[i].host);
            size_t length = std::strlen(hosts[i].host);
            // Names are joined with commas and the text is terminated after each one, so it stays
            // a valid string whichever later name is skipped.
            size_t separator = used > 0 ? 1 : 0;
            if (used + separator + length > capacity)
                continue; // a name the load records did not hold; it does not fit
            if (separator)
                text[used++] = ',';
            std::memcpy(text + used, hosts[i].host, length);
            used += length;
            text[used] = '\0';
        }
    }
    // Only the array is freed: the names it points at belong to the load records.
    plugFree(kept);
    hostList->text = text;
    // When no host passes, the text is the empty string with length 0 and PROVIDER_OK is still
    // returned.
    hostList->length = static_cast<int32_t>(std::strlen(text));
    return PROVIDER_OK;
}

} // namespace

int32_t getHostList(providerContext *context, pluginConnection *connection, hostRequest *request,
                    providerText *hostList) {
    logMessage(context, lsfplug::logTrace, "didededa.getHostList: Enter, ignoreFull=%d",
               connection->options.ignoreFull);
    // names frees its copies through its destructor on every return; the clear below does it
    // earlier.
    hostNames names;
    char *requirement = nullptr;
    int32_t result = assembleRequirement(context, request != nullptr ? request->resources : nullptr,
                                         request != nullptr ? request->resourceCount : 0, &connection->options,
                                         &requirement);
    int wanted = 0;
    // listed serves only the exit trace and names the host list only once one is built.
    const char *listed = "NULL";
    // Without requested hosts names stays empty and wanted stays 0, as when the host query fails.
    if (result == PROVIDER_OK && request != nullptr && request->hostCount > 0 && request->hosts != nullptr) {
        if (!names.copy(context, request->hosts, request->hostCount) ||
            !takeAnsweredHosts(context, names, &wanted))
            result = PROVIDER_E_NOMEM;
    }
    if (result == PROVIDER_OK) {
        int numLoads = wanted;
        char **indexNames = nullptr;
        // numLoads goes in as wanted and is read back as the number of load records.
        hostLoad *loads = ls_loadinfo(requirement, &numLoads, OK_ONLY, nullptr, names.names, names.count, &indexNames);
        // A failed load query is logged through reportLibErrors while the result stays PROVIDER_OK
        // and hostList is not set.
        if (loads == nullptr)
            reportLibErrors(context);
        else if ((result = listUsableHosts(context, connection, loads, numLoads, hostList)) == PROVIDER_OK)
            listed = hostList->text;
    }
    names.clear();
    plugFree(requirement);
    logMessage(context, lsfplug::logTrace, "didededa.getHostList: exit, status=%d, hostList=%s", result,
               listed);
    return result;
}

// Frees only the text; the providerText itself belongs to the caller.
void freeHostList(providerContext *, pluginConnection *, providerText *hostList) {
    if (hostList != nullptr && hostList->text != nullptr)
        plugFree(hostList->text);
}
