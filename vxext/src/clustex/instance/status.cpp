// Status texts, the mapping of plug-in results to statuses, and failure reports.
#include "clustex.h"

namespace {

// Pairs a status with its fixed English text.
struct statusEntry {
    vxStatus status;
    const char16_t *text;
};

// Searched linearly by statusText; a status listed twice would only ever show its first text.
constexpr statusEntry statusTexts[] = {
    {VX_OK, u"No error"},
    {VX_E_NOMEM, u"Out of memory"},
    {VX_E_INVALID_PARM, u"Invalid parameter"},
    {VX_E_OS_ERROR, u"Operating system error"},
    {VX_E_JAVA_VM, u"Java VM error"},
    {VX_E_JAVA_NOMEM, u"Java VM out of memory"},
    {GRID_E_JOB_QUEUE, u"Cannot access job queue"},
    {GRID_E_JOB_INFO, u"Cannot access job info"},
    {GRID_E_JOB_FAILED, u"Job failed to run"},
    {GRID_E_THREAD, u"Can not create thread"},
    {GRID_E_JOB_ABNORMAL, u"Job exited abnormally"},
    {GRID_E_INVALID_RESOURCE, u"An invalid grid resource was requested"},
    {GRID_E_NOT_INITIALIZED, u"Grid not initialized"},
    {GRID_E_PROVIDER_NAME, u"Grid provider name does not match current provider"},
    {GRID_E_NO_MODULE, u"Cannot find the grid provider module"},
    {GRID_E_MODULE_INIT, u"Cannot initialize the grid provider module"},
    {GRID_E_NO_BRIDGE_CLASS, u"Cannot find grid bridge class"},
    {GRID_E_BAD_PROVIDER_CLASS, u"Grid provider class is invalid"},
    {GRID_E_PROVIDER, u"Unknown error in grid provider module"},
    {GRID_E_NOT_AUTHORIZED, u"User not authorized to use grid"},
    {GRID_E_PROVIDER_COMM, u"Grid provider module communication error"},
    {GRID_E_NO_RUNNER, u"Cannot find jobrun proxy"},
};

}  // namespace

// Returns a static text, never null: an unlisted status gives "Unknown Error".
const char16_t *statusText(vxStatus status)
{
    for (const statusEntry &e : statusTexts)
        if (e.status == status)
            return e.text;
    return u"Unknown Error";
}

vxStatus mapProviderResult(int32_t result)
{
    // Result 3 is not listed and falls to the default, as does any negative value.
    switch (result) {
    case 0: return VX_OK;
    case 1: return GRID_E_PROVIDER;
    case 2: return VX_E_NOMEM;
    case 4: return GRID_E_JOB_QUEUE;
    case 5: return GRID_E_JOB_INFO;
    case 6: return GRID_E_INVALID_RESOURCE;
    case 7: return GRID_E_JOB_FAILED;
    case 8: return VX_E_INVALID_PARM;
    default: return GRID_E_PROVIDER;   // 9 (no host with open slots) and anything unlisted
    }
}

// A null context is replaced by the default one; with neither, nothing is reported and the status
// comes back unchanged.
vxStatus reportStatusV(vxErrorContext *errObj, int32_t severity, vxStatus status, va_list args)
{
    if (errObj == nullptr)
        errObj = defaultErrorContext();
    if (errObj == nullptr)
        return status;
    return errorReportV(errObj, severity, status, args);
}

// Variadic front for reportStatusV; the arguments after status are those its message takes, and
// the result is reportStatusV's.
vxStatus reportStatus(vxErrorContext *errObj, int32_t severity, vxStatus status, ...)
{
    va_list args;
    va_start(args, status);
    vxStatus result = reportStatusV(errObj, severity, status, args);
    // va_end runs only after the call, so the list stays valid while reportStatusV reads it.
    va_end(args);
    return result;
}
