// The Java provider's side of the host operations, until the bridge calls land: each says so on its area
// logger and answers GRID_E_NOT_SUPPORTED with its outputs left empty. Each is its own function, so that the
// file that implements one replaces exactly one of them.
#include "hostops.h"

namespace {

vxStatus javaNotAvailable(providerConn *conn, int area, const char16_t *name)
{
    gridParms *gp = conn ? conn->gridParms : nullptr;
    if (gp && areaLineWanted(gp, area, VX_LOG_DEBUG))
        logWrite(gp->loggers[area], VX_LOG_DEBUG, CLX_STR(__LINE__), sourceBaseName(__FILE__),
                 u"%s: Java providers are not available", name);
    return GRID_E_NOT_SUPPORTED;
}

}  // namespace

vxStatus javaGetCapabilities(providerConn *conn, uint8_t *, vxErrorContext *)
{
    return javaNotAvailable(conn, AREA_UTIL, u"javaGetCapabilities");
}

vxStatus javaGetNumNodes(providerConn *conn, jobDesc *, int32_t *)
{
    return javaNotAvailable(conn, AREA_NODE, u"javaGetNumNodes");
}

vxStatus javaGetHostList(providerConn *conn, hostRequest *, char16_t **, int32_t *)
{
    return javaNotAvailable(conn, AREA_HOST, u"javaGetHostList");
}

vxStatus javaResvHost(providerConn *conn, hostRequest *, void **, char16_t *, int32_t *, vxErrorContext *)
{
    return javaNotAvailable(conn, AREA_HOST, u"javaResvHost");
}

void javaFreeResvHost(providerConn *conn, void *)
{
    javaNotAvailable(conn, AREA_HOST, u"javaFreeResvHost");
}

vxStatus javaGetJobStatus(providerConn *conn, const char16_t *, int32_t, hostJobStatus *, vxErrorContext *)
{
    return javaNotAvailable(conn, AREA_STAT, u"javaGetJobStatus");
}
