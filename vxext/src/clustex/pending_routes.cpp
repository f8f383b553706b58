// Job routes whose implementation has not landed yet: the per-user job runner and the Java bridge. Each is
// its own function, so that the file that implements a route replaces exactly one of them.
#include "clustex.h"
#include "jobs.h"

// No grid runner can be started yet: a run-as-user job cannot start.
vxStatus jobRunnerStartJob(providerConn *conn, hostJobParms *, job *)
{
    CLX_LOG(conn->gridParms, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerStartJob: no job runner is available");
    return GRID_E_NO_RUNNER;
}

// No job has a runner until jobRunnerStartJob can make one.
vxStatus jobRunnerKillJob(providerConn *conn, job *jb)
{
    CLX_LOG(conn->gridParms, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerKillJob: Enter, jobRunner=0x%p, job=%.*s", jb->runner,
            jb->jobIDLength, jb->jobID);
    CLX_LOG(conn->gridParms, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerKillJob: Exit, status=0x%x", GRID_E_NO_RUNNER);
    return GRID_E_NO_RUNNER;
}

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
