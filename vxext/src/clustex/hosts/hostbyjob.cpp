// A host of the grid obtained by running a job on it (getHost), and given back by ending that job (freeHost).
#include "hostops.h"
#include "jobs.h"

namespace {

constexpr vxAttributes noAttributes = {};

}  // namespace

vxStatus getHost(gridParms *gp, providerConn *conn, hostJobParms *parms, char16_t **host, int32_t *hostLength,
                 job **hostHandle, vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "getHost: Enter, handle=0x%p", conn);
    vxStatus status = 0;
    job *handle = nullptr;
    vxEvent *events[2] = {};   // run, exit

    connectionUse use(conn, connectionUse::hostCall);
    if (use.refused()) {
        status = GRID_E_NOT_INITIALIZED;   // the connection is ending
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
    } else if (!conn || !conn->stopEvent) {
        // Only a connection with a status thread ever hears that a job runs: without one the wait would not end.
        status = GRID_E_NOT_SUPPORTED;
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
    }
    if (status == 0) {
        events[0] = kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"clustex.getHost.Run");
        if (!events[0]) {
            CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "getHost: Cannot create run event");
            status = VX_E_OS_ERROR;
        }
    }
    if (status == 0) {
        events[1] = kernelCreateEvent(gp->kernel, &noAttributes, errObj, u"clustex.getHost.Exit");
        if (!events[1])
            status = VX_E_OS_ERROR;
    }
    if (status == 0) {
        // A failed start is undone and reported by startJob itself, and leaves the handle empty.
        status = startJob(gp, conn, parms, host, hostLength, events[0], events[1], hostHandle, errObj);
        handle = status == 0 ? *hostHandle : nullptr;
    }
    if (handle) {
        // The end of the connection posts its stop event first, and destroys it only once this call has left.
        vxEvent *awaited[3] = {events[0], events[1], conn->stopEvent};
        int32_t index = 0;
        vxStatus waited = waitForEvents(nullptr, 3, awaited, &index, false, -1);
        bool ending = eventIsPosted(conn->stopEvent, nullptr);
        vxStatus posted = 0;
        if (eventIsPosted(events[1], &posted))
            status = posted;
        else if (eventIsPosted(events[0], &posted))
            status = posted;
        // No host was obtained, or none that would outlive the connection: the job is given up again.
        bool givenUp = waited != 0 || ending;
        bool hostWritten = false;
        {
            // Later state changes of the job post nothing to events this call is about to destroy, and write
            // nothing more for a job given up.
            providerLock held(conn->provider);
            handle->runEvent = nullptr;
            handle->exitEvent = nullptr;
            if (givenUp) {
                handle->hostNameOut = nullptr;
                handle->hostNameLengthOut = nullptr;
                hostWritten = host && handle->hostName && *host == handle->hostName;
            }
        }
        if (givenUp) {
            if (ending)
                CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "getHost: the connection ends, the job is given up");
            destroyJobInternal(gp, handle, false, errObj);
            *hostHandle = nullptr;
            handle = nullptr;
            status = ending ? GRID_E_NOT_INITIALIZED : waited;
            if (hostWritten) {   // the job's text went with it
                *host = nullptr;
                if (hostLength)
                    *hostLength = 0;
            }
        }
    }
    for (vxEvent *event : events)
        if (event)
            event->ops->destroy(event);
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "getHost: Exit, hostHandle=%p, status=0x%x (%s)", handle, status,
            statusText(status));
    return status;
}

vxStatus freeHost(gridParms *gp, job *hostHandle, vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_JOBD, VX_LOG_DEBUG, "freeHost: hostHandle=%p", hostHandle);
    return destroyJobInternal(gp, hostHandle, false, errObj, true);
}
