// The provider registry: init, the loading and checking of a provider plug-in, and the release of providers.
#include <cstring>
#include <string>

#include "clustex.h"
#include "javaclass.h"
#include "providers.h"

namespace {

// These are the attributes for the providers' connection track; noAttributes is used when creating
// the provider lock.
constexpr vxAttributes trackAttributes = {{0, 0, 1, 0xe0000000u, 0, 0, 0}};
constexpr vxAttributes noAttributes = {};

// A pool copy of a VX string, NUL-terminated (2 x length + 2 bytes, zero-filled).
char16_t *poolCopy(vxPool *pool, const char16_t *text, int32_t length)
{
    // A length of 0 still returns a 2-byte zero-filled buffer, that is, an empty string that is
    // not null.
    auto *copy = static_cast<char16_t *>(poolAlloc(pool, 2 * static_cast<size_t>(length) + 2, VX_POOL_ZERO));
    if (copy && length > 0)
        std::memcpy(copy, text, 2 * static_cast<size_t>(length));
    return copy;
}

// A null text or a non-positive length both count as 0 units.
int32_t textLengthOf(const char16_t *text, int32_t length) { return text && length > 0 ? length : 0; }

// Frees what a provider record holds, then the record. The record is no longer in the providers track.
void freeProvider(provider *prov)
{
    // A module or table means the provider was loaded as a module, so unloadDLL ends it. Otherwise
    // a provRef is released with unloadClass. Both happen before the lock and connection track are
    // destroyed.
    gridParms *gp = prov->gridParms;
    if (prov->module || prov->table)
        unloadDLL(prov);
    else if (prov->provRef)
        unloadClass(prov, defaultErrorContext());
    if (prov->lock)
        prov->lock->ops->destroy(prov->lock);
    if (prov->name)
        poolFree(gp->pool, prov->name);
    if (prov->moduleName)
        poolFree(gp->pool, prov->moduleName);
    if (prov->connections)
        prov->connections->ops->destroy(prov->connections);
    poolFree(gp->pool, prov);
}

// Loads the provider's plug-in module and checks its table. Lines on the load area.
vxStatus loadModule(gridParms *gp, provider *prov, const initParms *parms)
{
    CLX_LOG(gp, AREA_LOAD, VX_LOG_TRACE, "loadDLL: Enter");
    // The module name comes from moduleToLoad, which uses the configured module name or derives
    // one from the provider name.
    std::u16string name = moduleToLoad(parms->providerName, parms->providerNameLength, parms->moduleName,
                                       parms->moduleNameLength);
    CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "loadDLL: Loading module %s", name.c_str());

    vxStatus status = 0;
    prov->module = kernelLoadExtension(gp->kernel, name.data(), static_cast<int32_t>(name.size()), nullptr);
    if (!prov->module) {
        status = GRID_E_NO_MODULE;
    } else {
        // The entry point receives the provider record, the log and job-status callbacks, and the
        // address where it stores its function table.
        int32_t result = prov->module->entry(prov->module, prov, reinterpret_cast<void *>(&providerLogCallback),
                                             reinterpret_cast<void *>(&dllJobStatusUpdate), &prov->table);
        providerContext *table = prov->table;
        // The table is refused if any of the seven required functions is missing.
        if (result != 0 || !table || !table->termGrid || !table->connectGrid || !table->disconnectGrid ||
            !table->getNumNodes || !table->startJob || !table->destroyJob || !table->getVersion) {
            status = GRID_E_MODULE_INIT;
        } else {
            int32_t major = 0, minor = 0, patch = 0;
            table->getVersion(table, &major, &minor, &patch);
            // Only major and minor must match the expected values; the patch number is read but
            // not checked.
            if (major != PROVIDER_VERSION_MAJOR || minor != PROVIDER_VERSION_MINOR)
                status = GRID_E_PLUGIN_VERSION;
        }
    }
    // On any failure, unloadDLL calls termGrid if the table has one, releases the module and
    // clears both fields.
    if (status != 0)
        unloadDLL(prov);
    CLX_LOG(gp, AREA_LOAD, VX_LOG_TRACE, "loadDLL: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

}  // namespace

// The module name is used as given when it has no dot and at most 8 units (e.g. "MyMod"), or when
// it has one dot at index 1 to 8, in which case the part before the dot is used ("MyMod.dll" gives
// "MyMod"). In every other case the name is "grid" plus the first 4 units of the provider name,
// lower-cased: "Abcdefg" gives "gridabcd". Only this last form is lower-cased.
std::u16string moduleToLoad(const char16_t *providerName, int32_t providerNameLength, const char16_t *moduleName,
                            int32_t moduleNameLength)
{
    int32_t length = textLengthOf(moduleName, moduleNameLength);
    if (length > 0) {
        int32_t dots = 0, dot = -1;
        for (int32_t i = 0; i < length; ++i)
            if (moduleName[i] == u'.') {
                ++dots;
                if (dot < 0)
                    dot = i;
            }
        if (dots == 0 && length <= 8)
            return std::u16string(moduleName, static_cast<size_t>(length));
        if (dots == 1 && dot >= 1 && dot <= 8)
            return std::u16string(moduleName, static_cast<size_t>(dot));
    }
    std::u16string name = u"grid";
    int32_t take = textLengthOf(providerName, providerNameLength);
    if (take > 4)
        take = 4;
    // A null provider name leaves take at 0, so only "grid" remains.
    name.append(providerName ? providerName : u"", static_cast<size_t>(take));
    lowerCaseText(name.data(), static_cast<int32_t>(name.size()));
    return name;
}

vxStatus init(gridParms *gp, initParms *parms, providerConn **conn, vxErrorContext *errObj)
{
    if (!gp)
        return VX_E_INVALID_PARM;
    CLX_LOG(gp, AREA_INIT, VX_LOG_TRACE, "init: Enter");

    vxStatus status = 0;
    // Loading and connecting both run under gridLock, so two inits cannot look up or insert the
    // same provider key at once.
    lockAcquire(gp->gridLock, 1, 1);
    // *conn is cleared first, so every failing path leaves the caller with nullptr.
    if (conn)
        *conn = nullptr;
    if (!conn) {
        status = VX_E_INVALID_PARM;
    } else if (parms && parms->providerName && parms->providerNameLength > 0) {
        provider *prov = nullptr;
        providerConn *made = nullptr;
        status = loadDLL(gp, parms, &prov, errObj);
        if (status == 0)
            status = connectDLL(prov, parms, &made, errObj);
        if (status == 0) {
            *conn = made;
        } else {
            // termProvider undoes only the reference that loadDLL took. A provider shared with
            // earlier connections therefore loses one count and stays loaded.
            termConnection(made);
            termProvider(prov);
        }
    } else {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "init: Provider name cannot be NULL or a 0 length string");
        status = GRID_E_PROVIDER_NAME;
    }
    lockRelease(gp->gridLock);

    // The error is reported after gridLock is released.
    if (status != 0)
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
    CLX_LOG(gp, AREA_INIT, VX_LOG_TRACE, "init: Exit, connHandle=%p, status=0x%x (%s)", conn ? *conn : nullptr,
            status, statusText(status));
    return status;
}

vxStatus loadDLL(gridParms *gp, initParms *parms, provider **out, vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_LOAD, VX_LOG_TRACE, "load: Enter");
    *out = nullptr;
    vxStatus status = 0;
    provider *prov = nullptr;
    bool tracked = false;

    int32_t nameLength = textLengthOf(parms->providerName, parms->providerNameLength);
    int32_t moduleLength = textLengthOf(parms->moduleName, parms->moduleNameLength);
    // The key is "provider:module", lower-cased: "Abc" with "X.dll" gives "abc:x.dll", and "Abc"
    // with no module gives "abc:". The buffer is 2 × (n + m) + 4 bytes, which is n + m + 2 units,
    // one more than keyLength, so the zero fill ends the key.
    int32_t keyLength = nameLength + 1 + moduleLength;
    auto *key = static_cast<char16_t *>(
        poolAlloc(gp->pool, 2 * (static_cast<size_t>(nameLength) + moduleLength) + 4, VX_POOL_ZERO));
    if (!key) {
        CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Cannot allocate track key");
        status = VX_E_NOMEM;
    } else {
        std::memcpy(key, parms->providerName, 2 * static_cast<size_t>(nameLength));
        key[nameLength] = u':';
        if (moduleLength)
            std::memcpy(key + nameLength + 1, parms->moduleName, 2 * static_cast<size_t>(moduleLength));
        lowerCaseText(key, keyLength);
        CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Provider key=\"%.*s\"", keyLength, key);

        // The key length is passed in bytes. A match shares the existing record and adds one
        // reference; nothing is loaded again.
        vxTrackEntry *found = trackFindKey(gp->providers, 0, nullptr, key, 2 * keyLength);
        if (found) {
            CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Provider already loaded");
            prov = static_cast<provider *>(found->value);
            ++prov->cnt;
            *out = prov;
        } else {
            CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Provider not loaded");
            // The record is zero-filled, so any handle that is never created stays null and
            // freeProvider skips it.
            prov = static_cast<provider *>(poolAlloc(gp->pool, sizeof(provider), VX_POOL_ZERO));
            if (!prov) {
                CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Cannot allocate provider structure");
                status = VX_E_NOMEM;
            } else {
                prov->gridParms = gp;
                prov->name = poolCopy(gp->pool, parms->providerName, nameLength);
                if (!prov->name) {
                    CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Cannot allocate provider name");
                    status = VX_E_NOMEM;
                } else {
                    prov->nameLength = nameLength;
                }
                // A module name that is present but empty is still copied, as an empty string.
                if (status == 0 && parms->moduleName) {
                    prov->moduleName = poolCopy(gp->pool, parms->moduleName, moduleLength);
                    if (!prov->moduleName) {
                        CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Cannot allocate module name");
                        status = VX_E_NOMEM;
                    } else {
                        prov->moduleNameLength = moduleLength;
                    }
                }
                if (status == 0) {
                    prov->connections =
                        kernelCreateTrack(gp->kernel, &trackAttributes, errObj, u"GridProviderConnections");
                    if (!prov->connections) {
                        CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Cannot create provider connection tracker");
                        status = VX_E_OS_ERROR;
                    }
                }
                if (status == 0) {
                    prov->lock = kernelCreateLock(gp->kernel, &noAttributes, errObj, nullptr);
                    if (!prov->lock) {
                        CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Cannot create provider lock");
                        status = VX_E_OS_ERROR;
                    }
                }
                if (status == 0) {
                    // The count is set to 1 before insertion, so once the record is tracked, one
                    // termProvider brings it to 0 and removes it.
                    prov->cnt = 1;
                    vxStatus inserted = 0;
                    if (!trackInsert(gp->providers, 0, nullptr, prov, 0, key, 2 * keyLength, &inserted)) {
                        // The status reported by trackInsert is used when it gave one; otherwise
                        // the failure becomes an OS error.
                        status = inserted ? inserted : VX_E_OS_ERROR;
                        CLX_LOG(gp, AREA_LOAD, VX_LOG_DEBUG, "load: Cannot insert provider into tracker, status=0x%x",
                                status);
                    } else {
                        tracked = true;
                    }
                }
                // A module name "java:CLASS" names a Java provider: no module is loaded for it.
                if (status == 0 && isJavaModuleName(parms->moduleName, moduleLength))
                    status = loadClass(prov, parms->moduleName, moduleLength, errObj);
                else if (status == 0)
                    status = loadModule(gp, prov, parms);
                if (status == 0)
                    *out = prov;
            }
        }
        poolFree(gp->pool, key);
    }

    // A record already in the track must leave it through termProvider. One never inserted is
    // freed directly.
    if (status != 0 && prov) {
        if (tracked)
            termProvider(prov);   // its count goes from 1 to 0
        else
            freeProvider(prov);
    }
    CLX_LOG(gp, AREA_LOAD, VX_LOG_TRACE, "load: Exit, provider=%p, status=0x%x (%s)", *out, status,
            statusText(status));
    return status;
}

void unloadDLL(provider *prov)
{
    gridParms *gp = prov->gridParms;
    CLX_LOG(gp, AREA_UNLD, VX_LOG_TRACE, "unloadDLL: Enter");
    // termGrid runs before the module is released, and the table pointer is cleared so it is not
    // used again.
    if (prov->table) {
        CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadDLL: terminating");
        // A table refused for a missing termGrid has nobody to end it.
        if (prov->table->termGrid)
            prov->table->termGrid(prov->table);
        prov->table = nullptr;
    }
    if (prov->module) {
        CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadDLL: unloading");
        prov->module->release(prov->module);
        // Clearing module as well means a second unloadDLL, or a later freeProvider, finds nothing
        // left to release.
        prov->module = nullptr;
    }
    CLX_LOG(gp, AREA_UNLD, VX_LOG_TRACE, "unloadDLL: Exit");
}

void termProvider(provider *prov)
{
    if (!prov)
        return;
    gridParms *gp = prov->gridParms;
    CLX_LOG(gp, AREA_TERM, VX_LOG_TRACE, "termProvider: Enter, Enter, provider=0x%p, cnt=%d", prov,
            static_cast<int32_t>(prov->cnt));
    // Each call drops one reference. At 0 the record is removed from the providers track by value
    // and then freed.
    if (--prov->cnt == 0) {
        trackRemoveValue(gp->providers, 0x8000000u, nullptr, prov);
        freeProvider(prov);
    }
    CLX_LOG(gp, AREA_TERM, VX_LOG_TRACE, "termProvider: Exit");
}

// The record is torn down regardless of outstanding references. A null gp falls back to the
// provider's own, which is used here only for logging.
void destroyProvider(gridParms *gp, provider *prov)
{
    if (!prov) {
        return;
    }
    if (!gp)
        gp = prov->gridParms;
    CLX_LOG(gp, AREA_TERM, VX_LOG_TRACE, "destroyProvider: Enter");
    // Each pass takes whatever entry is first, so the loop ends only when termConnection has
    // removed every connection. Setting cnt to 1 makes that call final.
    while (vxTrackEntry *entry = trackFirst(prov->connections, VX_TRACK_HOLD, nullptr, nullptr)) {
        auto *conn = static_cast<providerConn *>(entry->value);
        conn->cnt = 1;
        termConnection(conn);   // takes it out of the track
        // The entry was taken with VX_TRACK_HOLD and is released after its connection ends.
        trackReleaseEntry(prov->connections, entry);
    }
    // Forcing the count to 1 makes this termProvider untrack and free the record.
    prov->cnt = 1;
    termProvider(prov);
    CLX_LOG(gp, AREA_TERM, VX_LOG_TRACE, "destroyProvider: Exit");
}
