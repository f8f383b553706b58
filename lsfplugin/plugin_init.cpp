// Module entry: initGrid builds the provider table; termGrid and getVersion.
#include <ctime>

#include "lsfapi.h"
#include "plugin.h"
#include "vxkernel.h"

// Finds the local zone's offset from UTC. mktime reads the UTC breakdown as local standard time,
// because gmtime clears tm_isdst, so the difference is the standard offset. An hour is added when
// daylight saving is in force. Example: in a zone one hour east during summer, mktime(&local)
// gives t and mktime(&utc) gives t-3600, so the difference is 3600 and the result is 7200.
double timeZoneOffset(int64_t now) {
    time_t t = static_cast<time_t>(now);
    struct tm local{};
    struct tm utc{};
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
    // Read before mktime runs, because mktime may rewrite tm_isdst while it normalises the
    // breakdown.
    bool daylight = local.tm_isdst > 0;
    // Both breakdowns go back through the local-time conversion; the UTC one is read as standard time.
    double offset = std::difftime(std::mktime(&local), std::mktime(&utc));
    if (daylight)
        offset += 3600.0;
    return offset;
}

extern "C" VX_EXPORT int32_t initGrid(void *userData, logCallback log, statusCallback status,
                                      providerContext **context) {
    // Zeroed, so that the plug-in's own fields start at 0.
    auto *plugin = static_cast<pluginContext *>(plugAllocZero(sizeof(pluginContext)));
    if (plugin == nullptr)
        return PROVIDER_E_NOMEM;
    providerContext *provider = &plugin->provider;
    provider->headerSize = PROVIDER_HEADER_SIZE;
    provider->flags = PollsJobStatus | EscapesUnicode | CanReserveHosts | CanRestartJobs | ProviderFlag40 |
                      RunAsUserJobs;
    provider->termGrid = termGrid;
    provider->connectGrid = connectGrid;
    provider->disconnectGrid = disconnectGrid;
    provider->getNumNodes = getNumNodes;
    provider->getHostList = getHostList;
    provider->freeHostList = freeHostList;
    provider->startJob = startJob;
    provider->jobStatusCheck = jobStatusCheck;
    provider->destroyJob = destroyJob;
    provider->getVersion = getVersion;
    provider->resvHost = resvHost;
    provider->freeResvHost = freeResvHost;
    provider->getJobStatus = getJobStatus;
    provider->addJobToMonitor = addJobToMonitor;
    provider->deleteMonitoredJob = deleteMonitoredJob;
    provider->userData = userData;
    provider->logCallback = log;
    provider->statusCallback = status;

    logMessage(provider, lsfplug::logInfo, "lsfplug: Enter, Module built %s at %s.", __DATE__, __TIME__);

    // On failure the library's error texts are logged and the context is released before 1 is
    // returned; *context is written only on success.
    if (lsb_init(const_cast<char *>("ZOL")) != 0) {
        reportLibErrors(provider);
        plugFree(plugin);
        return PROVIDER_E_FAILURE;
    }
    // Taken once, at initialisation, and not refreshed for the rest of the module's life.
    plugin->timeZoneOffset = timeZoneOffset(static_cast<int64_t>(std::time(nullptr)));
    *context = provider;
    return PROVIDER_OK;
}

int32_t termGrid(providerContext *context) {
    logMessage(context, lsfplug::logTrace, "didededa.termGrid: Enter");
    // This cast undoes initGrid's: provider is the first member of pluginContext, so both share
    // one address. The trace line comes first because logMessage reads the context.
    plugFree(reinterpret_cast<pluginContext *>(context));
    return lsfCleanup();
}

// The context is ignored, so the answer is always the interface version from provider.h.
void getVersion(providerContext *, int32_t *major, int32_t *minor, int32_t *patch) {
    *major = PROVIDER_VERSION_MAJOR;
    *minor = PROVIDER_VERSION_MINOR;
    *patch = PROVIDER_VERSION_PATCH;
}
