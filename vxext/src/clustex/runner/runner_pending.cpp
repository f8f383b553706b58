// What jobs and connections need from grid runners before those land. Each is its own function, so that the
// file that implements one replaces exactly one of them.
#include "clustex.h"
#include "jobs.h"
#include "providers.h"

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

// No grid runner enters a connection's runner track yet.
void jobRunnerTerm(jobRunner *) {}
