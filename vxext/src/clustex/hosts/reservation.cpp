// Reserving one host of the grid (resvHost) and giving the reservation back (freeResvHost).
#include <algorithm>
#include <cstring>

#include "hostops.h"

namespace {

// The plug-in writes the reserved host's name into a buffer of this many bytes on the caller's stack.
constexpr int32_t reservedNameBytes = 256;

// The bytes of the name the plug-in wrote: up to its first NUL character and never past the buffer, whatever
// size the plug-in left behind (a plug-in that reserved nothing may leave the size as it was given).
int32_t nameBytes(const char *buffer, int32_t size, bool utf16)
{
    int32_t limit = std::clamp(size, 0, reservedNameBytes);
    int32_t step = utf16 ? 2 : 1;
    int32_t bytes = 0;
    while (bytes + step <= limit && (buffer[bytes] != 0 || (utf16 && buffer[bytes + 1] != 0)))
        bytes += step;
    return bytes;
}

vxStatus pluginResvHost(gridParms *gp, providerConn *conn, hostRequest *request, void **reservation,
                        char16_t *hostBuffer, int32_t *hostLength)
{
    provider *prov = conn->provider;
    if (!(prov->table->flags & CanReserveHosts) || !prov->table->resvHost)
        return GRID_E_NOT_SUPPORTED;

    char name[reservedNameBytes] = {};
    providerBuffer host{name, reservedNameBytes};
    vxStatus status =
        mapProviderResult(prov->table->resvHost(prov->table, conn->pluginConnection, request, reservation, &host));
    if (status != 0)
        return status;

    char16_t *converted = nullptr;
    int32_t convertedLength = 0;
    int32_t bytes = host.buffer ? nameBytes(host.buffer, host.size, !gp->osTranscodingNeeded) : 0;
    if (bytes > 0) {
        status = providerTextToHost(gp, host.buffer, bytes, &converted, &convertedLength);
        if (status != 0)
            return status;
    }
    int32_t capacity = *hostLength;
    if (capacity > 0)
        std::memset(hostBuffer, 0, 2 * static_cast<size_t>(capacity));
    // The copied name is always followed by a zero unit.
    int32_t copied = std::max(0, std::min(capacity - 1, convertedLength));
    if (copied > 0)
        std::memcpy(hostBuffer, converted, 2 * static_cast<size_t>(copied));
    *hostLength = copied;
    if (converted)
        poolFree(gp->pool, converted);
    return 0;
}

}  // namespace

vxStatus resvHost(gridParms *gp, providerConn *conn, hostQuery *query, void **reservation, char16_t *hostBuffer,
                  int32_t *hostLength, vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "resvHost: Enter, handle=0x%p", conn);
    hostRequest request{};
    *reservation = nullptr;
    vxStatus status = 0;
    connectionUse use(conn, connectionUse::hostCall);
    provider *prov = use.enteredProvider();

    if (!isPluginProvider(prov) && !isJavaProvider(prov))
        status = GRID_E_NOT_INITIALIZED;
    else if (!hostBuffer || !hostLength || *hostLength < 1)
        status = VX_E_INVALID_PARM;   // the name needs room for at least its terminating zero
    else
        status = fillHostRequest(gp, prov, query, &request, false);
    if (status == 0) {
        providerLock held(prov);
        if (isPluginProvider(prov)) {
            status = pluginResvHost(gp, conn, &request, reservation, hostBuffer, hostLength);
        } else {
            uint8_t capabilities[4] = {};
            if (javaGetCapabilities(conn, capabilities, errObj) != 0 || capabilities[1] == 0)
                status = GRID_E_NOT_SUPPORTED;
            else
                status = javaResvHost(conn, &request, reservation, hostBuffer, hostLength, errObj);
        }
    }
    freeHostRequest(gp, &request);
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "resvHost: Exit, hostHandle=0x%p, status=0x%x (%s)", *reservation, status,
            statusText(status));
    return status;
}

void freeResvHost(gridParms *, providerConn *conn, void *reservation, vxErrorContext *errObj)
{
    // A connection whose end has begun is not touched, nor its provider, which may be going with it: a plug-in's
    // reservation is then left to the plug-in, and a Java reservation's text, which the handle alone does not tell
    // from a plug-in's handle, stays in the instance's pool until destroy.
    connectionUse use(conn, connectionUse::hostCall);
    provider *prov = use.enteredProvider();
    if (!isPluginProvider(prov) && !isJavaProvider(prov))
        return;
    providerLock held(prov);
    if (isPluginProvider(prov)) {
        if (prov->table->freeResvHost)
            prov->table->freeResvHost(prov->table, conn->pluginConnection, reservation);
    } else {
        javaFreeResvHost(conn, reservation, errObj);
    }
}
