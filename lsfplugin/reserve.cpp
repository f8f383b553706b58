// Reservations: one processor on the first usable host, held for the calling account.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hostnames.h"
#include "lsfapi.h"
#include "plugin.h"

namespace {

// Size of the zeroed buffer that lsb_addreservation fills with the reservation ID; on success the
// buffer becomes *reservation and freeResvHost frees it.
constexpr size_t reservationIdSize = 80;
// Each attempt moves the window start five seconds later, so on one host the starts run from now+5
// (attempt 1) to now+95 (attempt 19).
constexpr int attemptsPerHost = 19;
// The window end is now plus this span for every attempt, whatever its start.
constexpr long reservationSpan = 604800; // seven days

// Truncates name to size-1 bytes so the zeroed buffer keeps a terminator, then puts the copied
// length in size. Example: size 8, name "computenode1" gives "compute" and size 7.
void reportHost(providerBuffer *host, const char *name) {
    if (host == nullptr || host->buffer == nullptr || host->size <= 0)
        return;
    size_t capacity = static_cast<size_t>(host->size);
    std::memset(host->buffer, 0, capacity);
    size_t length = std::min(std::strlen(name), capacity - 1);
    std::memcpy(host->buffer, name, length);
    host->size = static_cast<int32_t>(length);
}

} // namespace

// Leaves an empty name when the effective user cannot be looked up; otherwise copies at most 255
// characters and always terminates.
void callingUserName(char (&name)[256]) {
    name[0] = '\0';
    struct passwd entry{};
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        std::strncpy(name, found->pw_name, sizeof name - 1);
        name[sizeof name - 1] = '\0';
    }
}

// Each step runs only while result is still PROVIDER_OK, and the cleanup at the end runs on every
// path. On success *reservation holds the heap ID and host names the reserved host; otherwise the
// ID is freed and *reservation stays NULL.
int32_t resvHost(providerContext *context, pluginConnection *connection, hostRequest *request, void **reservation,
                 providerBuffer *host) {
    *reservation = nullptr;
    int32_t result = PROVIDER_OK;
    hostNames names;
    char *requirement = nullptr;
    auto *id = static_cast<char *>(plugAllocZero(reservationIdSize));
    if (id == nullptr)
        result = PROVIDER_E_NOMEM;
    if (result == PROVIDER_OK)
        result = assembleRequirement(context, request != nullptr ? request->resources : nullptr,
                                     request != nullptr ? request->resourceCount : 0, &connection->options,
                                     &requirement);
    if (result == PROVIDER_OK && request != nullptr && !names.copy(context, request->hosts, request->hostCount))
        result = PROVIDER_E_NOMEM;
    if (result == PROVIDER_OK) {
        int numHosts = names.count;
        // numHosts goes in as the count of asked names and comes back as the count of records
        // returned.
        hostInfoEnt *hosts = lsb_hostinfo_ex(names.names, &numHosts, requirement, 0);
        if (hosts == nullptr)
            numHosts = 0;
        logMessage(context, lsfplug::logInfo, "didededa.resvHost: numHosts=%d", numHosts);
        if (hosts == nullptr) {
            // A bad requirement or too few hosts gives PROVIDER_E_RESOURCE; other library errors
            // are passed to reportLibErrors.
            if (lsberrno == LSBE_BAD_RESREQ || lsberrno == LSBE_NO_ENOUGH_HOST)
                result = PROVIDER_E_RESOURCE;
            else
                reportLibErrors(context);
            logMessage(context, lsfplug::logInfo, "didededa.resvHost: no host info returned");
        } else {
            char user[256];
            callingUserName(user);
            // The time is read once, so every window on every host is measured from the same
            // moment.
            long now = static_cast<long>(std::time(nullptr));
            bool reserved = false;
            int lastTried = -1;
            for (int i = 0; i < numHosts && !reserved; ++i) {
                // Hosts with any bit of usableExcludeMask in their status are skipped and do not
                // count as tried.
                if (static_cast<uint32_t>(hosts[i].hStatus) & lsfplug::usableExcludeMask)
                    continue;
                lastTried = i;
                addRsvRequest rsv{};
                rsv.options = RSV_OPTION_USER | RSV_OPTION_HOST;
                rsv.name = user;
                rsv.procRange.minNumProcs = 1;
                rsv.procRange.maxNumProcs = 1;
                rsv.numAskedHosts = 1;
                rsv.askedHosts = &hosts[i].host;
                rsv.resReq = const_cast<char *>("");
                for (int attempt = 1; attempt <= attemptsPerHost; ++attempt) {
                    char window[64];
                    // Window text is "start-end" in seconds: now=1000 and attempt 2 give
                    // "1010-605800".
                    std::snprintf(window, sizeof window, "%ld-%ld", now + 5L * attempt, now + reservationSpan);
                    rsv.timeWindow = window;
                    logMessage(context, lsfplug::logInfo,
                               "didededa.resvHost: checking host \"%s\" with user \"%s\" curTime=%ld, and time "
                               "\"%s\"",
                               hosts[i].host, user, now, window);
                    if (lsb_addreservation(&rsv, id) == 0) {
                        reportHost(host, hosts[i].host);
                        *reservation = id;
                        reserved = true;
                        break;
                    }
                    // Only a rejected begin time leads to a later start on the same host; any
                    // other error moves on.
                    if (lsberrno != LSBE_BEGIN_TIME_INVALID)
                        break; // the next usable host
                }
            }
            if (!reserved) {
                // Logged when no host was usable (lastTried -1) or every host after the last one
                // tried was excluded.
                if (lastTried != numHosts - 1)
                    logMessage(context, lsfplug::logInfo, "didededa.resvHost: no host found with open job slots");
                reportLibErrors(context);
                result = PROVIDER_E_NO_OPEN_HOST;
            }
        }
    }
    names.clear();
    plugFree(requirement);
    if (result != PROVIDER_OK || *reservation == nullptr) {
        plugFree(id);
        id = nullptr;
    }
    logMessage(context, lsfplug::logTrace, "didededa.resvHost: exit, status=%d, handle=%p (%s), host=%s", result,
               *reservation, id != nullptr ? id : "<null>",
               *reservation != nullptr && host != nullptr && host->buffer != nullptr ? host->buffer : "<null>");
    return result;
}

// The ID is freed even when removal fails, so the handle must not be used after this call.
void freeResvHost(providerContext *context, pluginConnection *, void *reservation) {
    if (reservation == nullptr)
        return;
    auto *id = static_cast<char *>(reservation);
    logMessage(context, lsfplug::logTrace, "didededa.freeResvHost: removing reservation =\"%s\"", id);
    // A reservation the batch system would not remove stays until its window ends: nobody else would hear of it.
    if (lsb_removereservation(id) != 0) {
        logMessage(context, lsfplug::logError, "didededa.freeResvHost: cannot remove reservation \"%s\"", id);
        reportLibErrors(context);
    }
    plugFree(id);
}
