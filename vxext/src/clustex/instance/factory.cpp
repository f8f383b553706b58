// The factory export `clustex`, destroy, and the version queries of the instance record.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "environment.h"

// The loader reads the record's header as a vxExtension.
static_assert(offsetof(gridParms, loaderModule) == offsetof(vxExtension, loaderModule));
// Each assert pins a header field to the offset at which the loader reads the matching vxExtension
// field, so reordering gridParms breaks the build instead of sending the loader to the wrong
// pointer.
static_assert(offsetof(gridParms, loaderKernel) == offsetof(vxExtension, loaderKernel));
static_assert(offsetof(gridParms, release) == offsetof(vxExtension, release));
static_assert(offsetof(gridParms, getInterfaceVersion) == offsetof(vxExtension, getInterfaceVersion));
// The grid version query sits where vxExtension keeps getVersion, so the loader's version call
// answers 1.6.0, not the interface's 5.1.1.
static_assert(offsetof(gridParms, getGridVersion) == offsetof(vxExtension, getVersion));
static_assert(offsetof(gridParms, self) == offsetof(vxExtension, self));
static_assert(offsetof(gridParms, destroy) == offsetof(vxExtension, destroy));
// The operation table must begin exactly where a vxExtension ends. The two reserved words
// therefore count toward the header, and slot 0 (init) follows them with no gap.
static_assert(offsetof(gridParms, table) == sizeof(vxExtension));
// 24 pointer-sized slots. Adding or dropping an operation fails here until gridOperations and its
// callers agree again.
static_assert(sizeof(gridOperations) == 24 * sizeof(void *));

namespace {

// 14 is the character count of "App.vx.clustex". Each area name adds a dot and four letters,
// giving 14 + 5 = 19.
constexpr int32_t clustexLoggerNameLength = 14;
constexpr int32_t areaLoggerNameLength = 19;
// 2048 bytes is 1024 UTF-16 units. The buffer below holds 1025, so a full-length value still
// leaves a zero unit after it.
constexpr int32_t debugDirBytes = 2048;

// Returns null when there is no kernel or the kernel has no log service, and the result goes
// straight to CLX_LOG_ON.
vxLogger *mainLogger(vxKernel *kernel)
{
    if (kernel == nullptr)
        return nullptr;
    vxLogService *logs = kernel->ops->logService(kernel);
    return logs ? logGetLogger(logs, clustexLoggerName, clustexLoggerNameLength) : nullptr;
}

// Leaves the three loader words alone. The two reserved words stay zero because the record was
// allocated with VX_POOL_ZERO.
void fillEntries(gridParms *gp)
{
    gp->getInterfaceVersion = getInterfaceVersion;
    gp->getGridVersion = getGridVersion;
    gp->self = gp;
    gp->destroy = destroy;

    gridOperations &t = gp->table;
    t.init = init;
    t.term = term;
    t.getNumNodes = getNumNodes;
    t.getHostList = getHostList;
    t.freeHostList = freeHostList;
    t.getHost = getHost;
    t.freeHost = freeHost;
    t.startJob = startJob;
    t.destroyJob = destroyJob;
    t.launchJob = launchJob;
    t.killJob = killJob;
    t.getCapabilities = getCapabilities;
    t.resvHost = resvHost;
    t.freeResvHost = freeResvHost;
    t.getMetaInfo = getMetaInfo;
    t.freeMeta = freeMeta;
    t.getJobStatus = getJobStatus;
    t.freeJobStatus = freeJobStatus;
    t.getJobID = getJobID;
    t.getMetaInfo2 = getMetaInfo2;
    t.getGridApps = getGridApps;
    t.freeGridApps = freeGridApps;
    t.getGridAppsForUser = getGridAppsForUser;
    t.startJobCB = startJobCB;
}

// Everything a factory failure has to undo: the record (then destroy tears down all), or the pool alone.
gridParms *failFactory(vxKernel *kernel, vxErrorContext *errObj, vxLogger *logger, vxPool *pool, gridParms *gp,
                       vxStatus status)
{
    // A status of 0 means the failing call already reported itself (a transcoder open, the lock or
    // the track), so no second report is made. Without an errObj, the kernel's default error
    // context receives the report.
    if (status != 0)
        reportStatus(errObj ? errObj : defaultErrorContext(), GRID_SEVERITY_FAILURE, status);
    // Only one of the two runs, because destroy ends with poolDestroy(gp->pool). The record lives
    // inside that pool.
    if (gp)
        destroy(gp);
    else if (pool)
        poolDestroy(pool);
    (void)kernel;
    // Logs the same Exit line as the success path, with a null record.
    CLX_LOG_ON(logger, VX_LOG_TRACE, "clustex: Exit, gridParms=0x%p", static_cast<void *>(nullptr));
    return nullptr;
}

}  // namespace

// Interface 5.1.1; the major and minor parts agree with the 5.1 that vxextver reports.
int32_t getInterfaceVersion(void *, int32_t *major, int32_t *minor, int32_t *patch)
{
    *major = 5;
    *minor = 1;
    *patch = 1;
    return 0;
}

int32_t getGridVersion(void *, int32_t *major, int32_t *minor, int32_t *patch)
{
    *major = 1;
    *minor = 6;
    *patch = 0;
    return 0;
}

extern "C" VX_EXPORT gridParms *clustex(vxKernel *kernel, vxErrorContext *errObj)
{
    if (kernel == nullptr)
        return nullptr;
    // Covers a loader that went straight to the factory. A module kernel that is already set is
    // kept, even if it differs from this argument.
    if (moduleKernel() == nullptr)
        setModuleKernel(kernel);   // a caller that skipped vxextent

    // 1. The extension's own logger; its Enter line is never forced.
    vxLogger *logger = mainLogger(kernel);
    CLX_LOG_ON(logger, VX_LOG_DEBUG, "clustex: Enter, Module built %hs at %hs.", __DATE__, __TIME__);

    // 2. The area loggers.
    vxLogService *logs = kernel->ops->logService(kernel);
    // Every area requests a name of the same fixed length, 19 units.
    vxLoggerRequest requests[CLUSTEX_AREA_COUNT];
    vxLogger *loggers[CLUSTEX_AREA_COUNT] = {};
    for (int i = 0; i < CLUSTEX_AREA_COUNT; ++i)
        requests[i] = {areaLoggerNames[i], areaLoggerNameLength, 0};
    // A kernel without a log service counts as VX_E_OS_ERROR. Nothing has been allocated yet, so
    // failFactory only reports.
    vxStatus status = logs ? logGetLoggers(logs, requests, CLUSTEX_AREA_COUNT, loggers) : VX_E_OS_ERROR;
    if (status != 0) {
        CLX_LOG_ON(logger, VX_LOG_DEBUG, "clustex: Could not get loggers, status=0x%x", status);
        return failFactory(kernel, errObj, logger, nullptr, nullptr, status);
    }

    // 3. The environment.
    uint64_t debugMask = readEnvironmentNumber(kernel, u"ZOL_GRID_DEBUG");
    char16_t debugDir[debugDirBytes / 2 + 1] = {};
    int32_t debugDirLength = 0;
    // An unset variable leaves the length 0. No copy is made and gp->debugDir stays NULL.
    if (!readEnvironmentText(kernel, u"ZOL_GRID_DEBUG_DIR", debugDir, debugDirBytes, &debugDirLength))
        debugDirLength = 0;
    uint64_t pollDelay = readEnvironmentNumber(kernel, u"ZOL_GRID_DELAY");
    // Any nonzero number turns Kerberos on, and it is stored as exactly 1.
    uint8_t useKerberos = readEnvironmentNumber(kernel, u"ZOL_GRID_USE_KERBEROS") != 0 ? 1 : 0;

    // 4, 5. The instance's pool and the record.
    vxAttributes attributes{};
    // Default attributes, reused for the grid lock later.
    vxPool *pool = kernelCreatePool(kernel, &attributes, errObj, nullptr);
    if (pool == nullptr)
        return failFactory(kernel, errObj, logger, nullptr, nullptr, VX_E_NOMEM);
    // The zeroed record has every handle NULL, so destroy can take down a record built to any step
    // and skip what was never made.
    auto *gp = static_cast<gridParms *>(poolAlloc(pool, sizeof(gridParms), VX_POOL_ZERO));
    if (gp == nullptr)
        return failFactory(kernel, errObj, logger, pool, nullptr, VX_E_NOMEM);
    gp->pool = pool;   // from here a failure tears the record down through destroy, which releases the pool

    // 6. The debug directory, NUL-terminated.
    if (debugDirLength != 0) {
        // For example, a length of 10 gives 22 bytes: 20 for the text and 2 zero bytes, supplied
        // by VX_POOL_ZERO, as the terminator.
        auto *copy = static_cast<char16_t *>(poolAlloc(pool, 2 * static_cast<size_t>(debugDirLength) + 2, VX_POOL_ZERO));
        if (copy == nullptr)
            return failFactory(kernel, errObj, logger, pool, gp, VX_E_NOMEM);
        std::memcpy(copy, debugDir, 2 * static_cast<size_t>(debugDirLength));
        gp->debugDir = copy;
        gp->debugDirLength = debugDirLength;
    }

    // 7.
    gp->kernel = kernel;
    gp->debugMask = debugMask;
    gp->pollDelay = static_cast<int64_t>(pollDelay);
    gp->useKerberos = useKerberos;
    // Copies all 17 area loggers. The CLX_LOG calls on gp below need them, which is why step 8
    // comes after this.
    std::memcpy(gp->loggers, loggers, sizeof loggers);

    // 8.
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: ZOL_GRID_DEBUG=0x%x", static_cast<uint32_t>(debugMask));
    // Substitutes an empty literal when no directory was set; the length is 0 in that case.
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: ZOL_GRID_DEBUG_DIR=>%.*s<", gp->debugDirLength,
            gp->debugDir ? gp->debugDir : u"");
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: ZOL_GRID_DELAY=0x%x", static_cast<uint32_t>(pollDelay));
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: ZOL_GRID_USE_KERBEROS=%d", static_cast<int>(useKerberos));

    // 9-12. The NLS service and the four transcoders.
    vxNls *nls = kernel->ops->nls(kernel);
    if (nls == nullptr) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Cannot get NLS handle");
        return failFactory(kernel, errObj, logger, pool, gp, VX_E_OS_ERROR);
    }
    gp->cei = nlsGetCei(nls);
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: NLS CEI=%d", gp->cei);
    // Records whether the OS encoding needs converting to reach UTF-16.
    gp->osTranscodingNeeded = nlsNeedsTranscoding(nls, gp->cei, VX_ENC_UTF16) ? 1 : 0;
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: OS transcoding needed=%d", static_cast<int>(gp->osTranscodingNeeded));
    // A transcoder that cannot be opened was reported by the open itself.
    gp->osToKernel = nlsOpenToKernel(nls, gp->cei, errObj);
    if (gp->osToKernel == nullptr) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Cannot get OS to VX handle");
        return failFactory(kernel, errObj, logger, pool, gp, 0);
    }
    gp->kernelToOs = nlsOpenFromKernel(nls, gp->cei, errObj);
    if (gp->kernelToOs == nullptr) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Cannot get VX to OS handle");
        return failFactory(kernel, errObj, logger, pool, gp, 0);
    }
    // Asks the same question for UTF-16 against itself.
    gp->utf16TranscodingNeeded = nlsNeedsTranscoding(nls, VX_ENC_UTF16, VX_ENC_UTF16) ? 1 : 0;
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: UTF16 transcoding needed=%d",
            static_cast<int>(gp->utf16TranscodingNeeded));
    gp->utf16ToKernel = nlsOpenToKernel(nls, VX_ENC_UTF16, errObj);
    if (gp->utf16ToKernel == nullptr) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Cannot get UTF16 to VX handle");
        return failFactory(kernel, errObj, logger, pool, gp, 0);
    }
    gp->kernelToUtf16 = nlsOpenFromKernel(nls, VX_ENC_UTF16, errObj);
    if (gp->kernelToUtf16 == nullptr) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Cannot get VX to UTF16 handle");
        return failFactory(kernel, errObj, logger, pool, gp, 0);
    }

    // 13. The plug-in path.
    if (buildPluginPath(gp) != 0) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Cannot create plugin path");
        return failFactory(kernel, errObj, logger, pool, gp, VX_E_NOMEM);
    }

    // 14. The record's entries and the operation table.
    fillEntries(gp);

    // 15, 16. The grid lock and the providers track; their creators report their own failures.
    gp->gridLock = kernelCreateLock(kernel, &attributes, errObj, nullptr);
    if (gp->gridLock == nullptr) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Cannot create grid lock");
        return failFactory(kernel, errObj, logger, pool, gp, 0);
    }
    // Non-default attributes for the providers track only; the pool and the lock use the defaults.
    vxAttributes trackAttributes{{0, 0, 1, 0xe0000000u, 0, 0, 0}};
    gp->providers = kernelCreateTrack(kernel, &trackAttributes, errObj, u"GridProviders");
    if (gp->providers == nullptr) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Cannot create providers track");
        return failFactory(kernel, errObj, logger, pool, gp, 0);
    }

    // 17.
    vxKernel *module = moduleKernel();
    // The security service comes from the module kernel. Because of the check at the top, that may
    // be a kernel other than this call's argument.
    gp->security = module->ops->security(module);

    // 18.
    CLX_LOG_ON(logger, VX_LOG_TRACE, "clustex: Exit, gridParms=0x%p", static_cast<void *>(gp));
    // The loader fills the three loader words after this returns.
    return gp;
}

// Accepts NULL, logging Enter and Exit only, and always returns 0.
int32_t destroy(void *self)
{
    auto *gp = static_cast<gridParms *>(self);
    // The logger comes from the module kernel, so this works even when self is NULL.
    vxLogger *logger = mainLogger(moduleKernel());
    CLX_LOG_ON(logger, VX_LOG_TRACE, "destroy: Enter, gridParms=0x%p", self);
    if (gp != nullptr) {
        if (gp->providers) {
            // The loop ends only when trackFirst finds nothing, so each pass must leave the track
            // one provider shorter. The hold is released before destroyProvider runs.
            while (vxTrackEntry *entry = trackFirst(gp->providers, VX_TRACK_HOLD, nullptr, nullptr)) {
                auto *prov = static_cast<provider *>(entry->value);
                trackReleaseEntry(gp->providers, entry);
                destroyProvider(gp, prov);
            }
        }
        // Providers go first, while the transcoders, lock and track still exist. Transcoders never
        // opened are NULL and are skipped.
        for (vxTranscoder *transcoder : {gp->osToKernel, gp->kernelToOs, gp->utf16ToKernel, gp->kernelToUtf16})
            if (transcoder)
                transcoder->ops->destroy(transcoder);
        if (gp->gridLock)
            gp->gridLock->ops->destroy(gp->gridLock);
        if (gp->providers)
            gp->providers->ops->destroy(gp->providers);
        // An extension is released only when it carries a release entry.
        for (vxExtension *extension : {gp->cipherExt, gp->spawnExt, gp->socketExt})
            if (extension && extension->release)
                extension->release(extension);
        // javaExt goes with the last Java provider, not here. The pool frees the record and the rest.
        poolDestroy(gp->pool);
    }
    CLX_LOG_ON(logger, VX_LOG_TRACE, "destroy: Exit");
    return 0;
}
