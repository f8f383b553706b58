// The exports the kernel's extension loader looks for, and the module-wide kernel they record.
#include <atomic>
#include <cstring>

#include "clustex.h"

namespace {

std::atomic<vxKernel *> theKernel{nullptr};

// The version-stamp block: build stamps as packed 8-bit text (15 words), the build number, ten zero words.
struct versionBlock {
    char stamps[60];
    uint32_t buildNumber;
    uint32_t zero[10];
};
static_assert(sizeof(versionBlock) == CLUSTEX_VERSION_BLOCK_WORDS * sizeof(uint32_t));

constexpr uint32_t buildNumber = 160;
const versionBlock versionStamp = {"clustex 1.6.0 built " __DATE__ " " __TIME__, buildNumber, {}};

}  // namespace

vxKernel *moduleKernel() { return theKernel.load(std::memory_order_acquire); }
void setModuleKernel(vxKernel *kernel) { theKernel.store(kernel, std::memory_order_release); }

vxErrorContext *defaultErrorContext()
{
    vxKernel *kernel = moduleKernel();
    return kernel ? kernel->ops->defaultErrorContext(kernel) : nullptr;
}

extern "C" {

VX_EXPORT int32_t vxextent(vxKernel *kernel)
{
    setModuleKernel(kernel);
    return 0;
}

VX_EXPORT int32_t vxextver(vxKernel *kernel, int32_t *major, int32_t *minor)
{
    // The kernel-extension interface this module speaks: 5.1.
    *major = 5;
    *minor = 1;
    setModuleKernel(kernel);
    return 0;
}

VX_EXPORT int32_t vxvercn1(uint32_t *block)
{
    std::memcpy(block, &versionStamp, sizeof versionStamp);
    return 0;
}

}  // extern "C"
