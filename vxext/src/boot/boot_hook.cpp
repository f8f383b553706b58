// The process-wide current kernel, the hook the kernel calls at boot and shutdown, and the shutdown.
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "boot_impl.h"
#include "vxboot.h"

namespace {
std::mutex hookMutex;
vxKernel *current = nullptr;
vxKernel *saved = nullptr;
int32_t depth = 0;
}  // namespace

int32_t bootHook(vxKernel *kernel)
{
    std::lock_guard guard(hookMutex);
    if (kernel) {
        if (depth++ == 0)
            saved = current;
        current = kernel;
    } else if (depth > 0 && --depth == 0) {
        current = saved;
        saved = nullptr;
    }
    return 0;
}

vxKernel *currentKernel(void)
{
    std::lock_guard guard(hookMutex);
    return current;
}

vxStatus vxShutdown(vxKernel *kernel)
{
    if (!kernel)
        return VX_OK;
    void *module = nullptr;
    kernelShutdown(kernel, bootHook, &module);
    if (module)
        dlclose(module);
    vxboot::freeBootOptions();
    return VX_OK;
}
