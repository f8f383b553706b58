// Kernel threads, the calling thread's handle, and waiting for events.
#include <chrono>
#include <new>

#include "exceptions_impl.h"
#include "sync_impl.h"

namespace vx {
namespace {

// Set only inside threads started by createThread, for as long as their procedure runs; null on
// every other thread.
thread_local vxThread *currentKernelThread = nullptr;

struct CreatedThread : ThreadBase {
    std::thread thread;
    ~CreatedThread() override
    {
        // A thread that destroys its own handle detaches, since joining itself would throw.
        // Destroying from any other thread joins, which blocks until the procedure has ended.
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
    }
};

// A thread the kernel did not start: its handle lives as long as the thread.
struct AdoptedThread : ThreadBase {};

// Reads each isPosted flag without locking, so callers must hold the hub mutex; the ready
// predicate below does.
bool allPosted(int32_t count, vxEvent **events)
{
    for (int32_t i = 0; i < count; ++i)
        if (!static_cast<Event *>(events[i])->isPosted)
            return false;
    return true;
}

int32_t firstPosted(int32_t count, vxEvent **events)
{
    for (int32_t i = 0; i < count; ++i)
        if (static_cast<Event *>(events[i])->isPosted)
            return i;
    return -1;
}

// With waitAll, *index becomes 0 once every event is posted. Otherwise it becomes the lowest
// posted position; for example, if events[1] and events[2] are posted, it is 1. A negative timeout
// waits with no limit. *index is left unchanged on timeout or a bad argument.
vxStatus waitEventsOp(vxThread *, int32_t count, vxEvent **events, int32_t *index, int32_t waitAll,
                      int32_t milliseconds)
{
    if (count <= 0 || !events)
        return VX_E_INVALID_PARM;
    for (int32_t i = 0; i < count; ++i)
        if (!events[i])
            return VX_E_INVALID_PARM;
    auto &hub = waitHub();
    int32_t found = -1;
    // The predicate runs under the hub mutex, and it runs once before any sleep, so events that
    // are already posted return at once.
    auto ready = [&] {
        if (waitAll) {
            if (!allPosted(count, events))
                return false;
            found = 0;
            return true;
        }
        found = firstPosted(count, events);
        return found >= 0;
    };
    std::unique_lock guard(hub.mutex);
    bool done;
    if (milliseconds < 0) {
        hub.posted.wait(guard, ready);
        done = true;
    } else {
        // wait_for with a predicate returns the predicate's last result, which is false only when
        // time ran out with nothing ready.
        done = hub.posted.wait_for(guard, std::chrono::milliseconds(milliseconds), ready);
    }
    if (!done)
        return VX_E_TIMEOUT;
    if (index)
        *index = found;
    return VX_OK;
}

void threadDestroyOp(vxThread *t)
{
    if (!t)
        return;
    auto *created = dynamic_cast<CreatedThread *>(static_cast<ThreadBase *>(t));
    if (!created)
        return;   // adopted and fallback handles belong to the kernel
    created->kernel->release(created);
    delete created;
}

const vxThreadOps threadOps = {waitEventsOp, threadDestroyOp, pushHandler, catchArea, raiseException};

// One handle per OS thread, created on first use and destroyed when that thread exits.
AdoptedThread &adoptedThread()
{
    thread_local AdoptedThread handle;
    return handle;
}

// Lives on runInThread's stack; the new thread stores the procedure's status in result.
struct RunResult {
    vxThreadProc proc;
    void *argument;
    vxStatus result;
};

vxStatus runAndKeep(void *argument)
{
    auto *run = static_cast<RunResult *>(argument);
    run->result = run->proc(run->argument);
    return run->result;
}

}  // namespace

ThreadBase::ThreadBase() { ops = &threadOps; }

bool isCurrentCreatedThread(vxThread *thread)
{
    // True only on the thread the handle names, and only for a handle made by createThread.
    return thread && thread == currentKernelThread && dynamic_cast<CreatedThread *>(static_cast<ThreadBase *>(thread));
}

vxThread *createThread(vxKernel *k, vxThreadProc proc, void *argument, vxEvent *endEvent, vxErrorContext *errors,
                       const char16_t *)
{
    auto *kernel = kernelOf(k);
    if (!proc)
        return nullptr;
    auto *handle = kernel->failPoint() ? nullptr : new (std::nothrow) CreatedThread;
    if (!handle)
        return outOfMemory(kernel, errors);
    // Owned by the kernel before it runs: the procedure may use its handle at once.
    kernel->adopt(handle);
    try {
        handle->thread = std::thread([handle, proc, argument, endEvent] {
            currentKernelThread = handle;
            vxStatus result = proc(argument);
            currentKernelThread = nullptr;
            // The handle may be gone by now (a thread may destroy its own handle); only copies are used.
            if (endEvent)
                endEvent->ops->post(endEvent, result);
        });
    } catch (...) {
        kernel->release(handle);
        delete handle;
        reportTo(kernel, errors, 4, VX_E_OS_ERROR);
        return nullptr;
    }
    return handle;
}

// Outside kernel threads this gives the calling thread's adopted handle, so repeated calls on one
// thread return the same pointer.
vxThread *currentThread(vxKernel *)
{
    if (currentKernelThread)
        return currentKernelThread;
    return &adoptedThread();
}

// One process-wide handle that is created once and never freed; destroying it through
// threadDestroyOp does nothing.
vxThread *fallbackThread(vxKernel *)
{
    static AdoptedThread *fallback = new AdoptedThread;
    return fallback;
}

// Runs proc on a new thread and waits for it. Any creation failure is reported as VX_E_NOMEM, and
// nothing goes to an error context because none is passed.
vxStatus runInThread(vxKernel *k, vxThreadProc proc, void *argument, vxStatus *result)
{
    if (!proc)
        return VX_E_INVALID_PARM;
    RunResult run{proc, argument, VX_OK};
    vxThread *thread = createThread(k, runAndKeep, &run, nullptr, nullptr, u"run");
    if (!thread)
        return VX_E_NOMEM;
    // Destroying the handle from this thread joins it, so run.result has been written, and run is
    // still alive, before it is read below.
    threadDestroyOp(thread);
    if (result)
        *result = run.result;
    return VX_OK;
}

}  // namespace vx
