// The Java provider's side of the job routes, until the bridge calls land. Each is its own function, so that
// the file that implements a route replaces exactly one of them.
#include "clustex.h"
#include "jobs.h"

// No Java provider is made yet.
vxStatus javaStartJob(providerConn *conn, jobDesc *, job *)
{
    CLX_LOG(conn->gridParms, AREA_JAVA, VX_LOG_DEBUG, "javaStartJob: not available");
    return GRID_E_NO_BRIDGE_CLASS;
}

vxStatus javaDestroyJob(providerConn *conn, const char16_t *, int32_t, vxErrorContext *)
{
    CLX_LOG(conn->gridParms, AREA_JAVA, VX_LOG_DEBUG, "javaDestroyJob: not available");
    return GRID_E_NO_BRIDGE_CLASS;
}

void javaJobStatusCheck(providerConn *conn)
{
    CLX_LOG(conn->gridParms, AREA_JAVA, VX_LOG_DEBUG, "javaJobStatusCheck: not available");
}
