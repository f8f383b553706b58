// Locks (re-entrant) and events (manual reset, carrying the status they were posted with).
#include <new>

#include "sync_impl.h"

namespace vx {

// A single hub serves every event and every waiting thread. The function-local static is created
// once on first use, even when several threads race to create it.
WaitHub &waitHub()
{
    // Never destroyed: threads may still wait while the process exits.
    static WaitHub *hub = new WaitHub;
    return *hub;
}

namespace {

// The mutex is recursive, so the thread that holds a lock may acquire it again. Each acquire needs
// its own release.
struct Lock : vxLock, KernelObject {
    Lock();
    std::recursive_timed_mutex mutex;
};

vxStatus lockAcquire(vxLock *l, int32_t wait, int32_t)
{
    auto *lock = static_cast<Lock *>(l);
    // A non-zero wait blocks with no time limit. A zero wait tries once and gives VX_E_TIMEOUT if
    // another thread holds the lock; the third argument is not used.
    if (wait) {
        lock->mutex.lock();
        return VX_OK;
    }
    return lock->mutex.try_lock() ? VX_OK : VX_E_TIMEOUT;
}

vxStatus lockRelease(vxLock *l)
{
    // Must be called by the thread that holds the lock.
    static_cast<Lock *>(l)->mutex.unlock();
    return VX_OK;
}

void lockDestroy(vxLock *l)
{
    if (!l)
        return;
    auto *lock = static_cast<Lock *>(l);
    // Removed from the kernel's registry before it is freed.
    lock->kernel->release(lock);
    delete lock;
}

const vxLockOps lockOps = {lockAcquire, lockRelease, lockDestroy};
Lock::Lock() { ops = &lockOps; }

vxStatus eventPostOp(vxEvent *e, vxStatus status)
{
    auto *event = static_cast<Event *>(e);
    auto &hub = waitHub();
    {
        std::lock_guard guard(hub.mutex);
        event->isPosted = true;
        event->status = status;
    }
    // A single condition variable serves all events, so every waiter is woken and re-checks its
    // own events.
    hub.posted.notify_all();
    return VX_OK;
}

vxStatus eventResetOp(vxEvent *e)
{
    auto *event = static_cast<Event *>(e);
    std::lock_guard guard(waitHub().mutex);
    event->isPosted = false;
    event->status = VX_OK;
    return VX_OK;
}

// Returns 1 or 0. The posted status is written to *status only when the event is posted.
int32_t eventIsPostedOp(vxEvent *e, vxStatus *status)
{
    auto *event = static_cast<Event *>(e);
    std::lock_guard guard(waitHub().mutex);
    if (event->isPosted && status)
        *status = event->status;
    return event->isPosted ? 1 : 0;
}

void eventDestroyOp(vxEvent *e)
{
    if (!e)
        return;
    auto *event = static_cast<Event *>(e);
    event->kernel->release(event);
    delete event;
}

const vxEventOps eventOps = {eventPostOp, eventResetOp, eventIsPostedOp, eventDestroyOp};

}  // namespace

Event::Event() { ops = &eventOps; }

vxLock *createLock(vxKernel *k, const vxAttributes *, vxErrorContext *errors, const char16_t *)
{
    auto *kernel = kernelOf(k);
    // When failPoint says so, creation fails as if out of memory. Otherwise adopt registers the
    // lock with the kernel and returns it.
    auto *lock = kernel->failPoint() ? nullptr : new (std::nothrow) Lock;
    return lock ? kernel->adopt(lock) : outOfMemory(kernel, errors);
}

vxEvent *createEvent(vxKernel *k, const vxAttributes *, vxErrorContext *errors, const char16_t *)
{
    auto *kernel = kernelOf(k);
    auto *event = kernel->failPoint() ? nullptr : new (std::nothrow) Event;
    return event ? kernel->adopt(event) : outOfMemory(kernel, errors);
}

}  // namespace vx
