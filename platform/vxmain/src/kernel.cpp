// The kernel object: its operation table, the objects it owns, the allocation-failure hook.
#include "kernel_impl.h"

#include "errors_impl.h"
#include "exceptions_impl.h"
#include "logging_impl.h"
#include "nls_impl.h"
#include "sync_impl.h"

namespace vx {

// The services are built in this order, and the destructor frees them in reverse: security, then
// the default error context, the log service and NLS.
Kernel::Kernel()
{
    ops = &kernelOps;
    nls = makeNls(this);
    log = makeLogService(this);
    defaultErrors = makeDefaultErrorContext(this);
    security = makeSecurity(this);
}

Kernel::~Kernel()
{
    // Leftover objects: threads first (they may still use the others), then the rest.
    std::vector<KernelObject *> leftovers;
    {
        // The set is copied and emptied under the lock, and the lock is dropped before any delete.
        // Destructors that call release can then take objectsMutex again and simply find nothing
        // to erase.
        std::lock_guard guard(objectsMutex);
        leftovers.assign(objects.begin(), objects.end());
        objects.clear();
    }
    for (auto *object : leftovers)
        if (dynamic_cast<ThreadBase *>(object))
            delete object;
    for (auto *object : leftovers)
        if (!dynamic_cast<ThreadBase *>(object))
            delete object;
    freeSecurity(security);
    destroyDefaultErrorContext(defaultErrors);
    log.reset();
    nls.reset();
}

bool Kernel::failPoint()
{
    // failCountdown is decremented atomically with a compare-exchange retry, and only the call
    // that moves it from 1 to 0 fails. Example: failAllocation(k, 3) makes the third failPoint
    // call return true and every later call false.
    int64_t current = failCountdown.load();
    while (current > 0) {
        if (failCountdown.compare_exchange_weak(current, current - 1))
            return current == 1;
    }
    return false;
}

void Kernel::release(KernelObject *object)
{
    std::lock_guard guard(objectsMutex);
    // liveCount falls only when the object was still registered, so releasing the same object
    // twice counts once.
    if (objects.erase(object))
        liveCount.fetch_sub(1);
}

namespace {

vxErrorContext *defaultErrorContext(vxKernel *k) { return kernelOf(k)->defaultErrors; }
vxSecurity *securityOf(vxKernel *k) { return kernelOf(k)->security; }
vxLogService *logServiceOp(vxKernel *k) { return logServiceOf(kernelOf(k)); }
vxNls *nlsOp(vxKernel *k) { return nlsOf(kernelOf(k)); }

vxStatus shutdown(vxKernel *k, int32_t (*hook)(vxKernel *), void **module)
{
    if (!k)
        return VX_E_INVALID_PARM;
    auto *kernel = kernelOf(k);
    // The hook is called with a null kernel, before the kernel is deleted.
    if (hook)
        hook(nullptr);
    // bootModule is handed out before the delete, since it cannot be read afterwards.
    if (module)
        *module = kernel->bootModule;
    delete kernel;
    return VX_OK;
}

// A count of zero or less is stored as zero, which turns the fail point off.
void failAllocation(vxKernel *k, int64_t n) { kernelOf(k)->failCountdown.store(n > 0 ? n : 0); }

int64_t liveAllocations(vxKernel *k) { return kernelOf(k)->liveCount.load(); }

vxStatus getVersion(vxKernel *, int32_t *major, int32_t *minor, int32_t *patch)
{
    if (major)
        *major = 6;
    if (minor)
        *minor = 1;
    if (patch)
        *patch = 0;
    return VX_OK;
}

}  // namespace

// This table is positional: its entries must follow the field order of vxKernelOps.
const vxKernelOps kernelOps = {
    createPool,
    createLock,
    createEvent,
    createThread,
    createTrack,
    loadExtension,
    getOption,
    setOption,
    registerObject,
    service,
    currentThread,
    fallbackThread,
    runInThread,
    kernelFormatImpl,
    defaultErrorContext,
    createErrorContext,
    logServiceOp,
    nlsOp,
    securityOf,
    shutdown,
    failAllocation,
    liveAllocations,
    getVersion,
    tracebackWalk,
};

}  // namespace vx
