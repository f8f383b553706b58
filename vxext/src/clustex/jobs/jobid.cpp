// A started job's ID copied into a buffer of the host (getJobID).
#include <cstring>

#include "clustex.h"
#include "jobs.h"

vxStatus getJobID(gridParms *gp, job *jb, char16_t *buffer, int32_t *length)
{
    if (!jb || !length)
        return VX_E_INVALID_PARM;
    // The end of the job's connection frees the job: it waits for this call, or this call does not begin.
    connectionUse use(jb->providerConn, connectionUse::hostCall);
    if (use.refused())
        return GRID_E_NOT_INITIALIZED;
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "getJobID: Enter, jobID=%.*s", jb->jobIDLength, jb->jobID);
    vxStatus status = 0;
    if (jb->jobIDLength > *length) {
        status = VX_E_BUFFER_TOO_SMALL;
    } else if (jb->jobIDLength > 0) {
        if (buffer)
            std::memcpy(buffer, jb->jobID, 2 * static_cast<size_t>(jb->jobIDLength));
        else
            status = VX_E_INVALID_PARM;
    }
    if (status != VX_E_INVALID_PARM)
        *length = jb->jobIDLength > 0 ? jb->jobIDLength : 0;
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "getJobID: Exit, status=0x%x (%s), len=%d", status, statusText(status),
            *length);
    return status;
}
