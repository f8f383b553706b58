// Events and threads share one process-wide wait hub: every post wakes every waiter, who re-checks.
#pragma once

#include <condition_variable>
#include <thread>

#include "kernel_impl.h"

namespace vx {

struct WaitHub {
    std::mutex mutex;
    std::condition_variable posted;
};
WaitHub &waitHub();

struct Event : vxEvent, KernelObject {
    Event();
    bool isPosted = false;   // guarded by the wait hub's mutex
    vxStatus status = VX_OK;
};

struct ThreadBase : vxThread, KernelObject {
    ThreadBase();
};

}  // namespace vx
