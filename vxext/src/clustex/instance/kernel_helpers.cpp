// Thin calls into the module-wide kernel: formatted print, waits, the process user, program lookup.
#include "clustex.h"

// Takes NULL to mean the module kernel and returns VX_E_INVALID_PARM when neither kernel exists.
// The trailing arguments go to kernelFormatV unchanged.
vxStatus formatText(void *object, const char16_t *format, int32_t formatLength, char16_t *out, int32_t outCapacity,
                    int32_t *outLength, ...)
{
    // Callers pass NULL (the module-wide kernel) or a kernel: the other kernel objects do not tell
    // which kernel they belong to.
    vxKernel *kernel = object ? static_cast<vxKernel *>(object) : moduleKernel();
    if (kernel == nullptr)
        return VX_E_INVALID_PARM;
    va_list args;
    va_start(args, outLength);
    vxStatus status = kernelFormatV(kernel, format, formatLength, out, outCapacity, outLength, args);
    va_end(args);
    return status;
}

vxStatus waitForEvents(vxThread *thread, int32_t count, vxEvent **events, int32_t *index, bool waitAll,
                       int32_t milliseconds)
{
    vxKernel *kernel = moduleKernel();
    // A NULL thread, or the kernel pointer passed in its place, means the calling thread. If the
    // kernel has no current thread, its fallback thread is used, and VX_E_OS_ERROR is returned
    // when neither exists.
    if (thread == nullptr || static_cast<void *>(thread) == static_cast<void *>(kernel)) {
        thread = nullptr;
        if (kernel != nullptr) {
            thread = kernelCurrentThread(kernel);
            if (thread == nullptr)
                thread = kernel->ops->fallbackThread(kernel);
        }
        if (thread == nullptr)
            return VX_E_OS_ERROR;
    }
    // The bool travels as 1 or 0.
    return threadWaitEvents(thread, count, events, index, waitAll ? 1 : 0, milliseconds);
}

vxStatus getCurrentUserName(vxUserName *record)
{
    vxKernel *kernel = moduleKernel();
    if (kernel == nullptr)
        return VX_E_OS_ERROR;
    return kernelService(kernel, VX_SERVICE_USER_NAME, 0x11200000u, record);
}

vxStatus findProgram(const char16_t *name, int32_t nameLength, char16_t *buffer, int32_t *length, uint32_t flags)
{
    vxKernel *kernel = moduleKernel();
    if (kernel == nullptr)
        return VX_E_OS_ERROR;
    vxFindProgramRequest request{};
    request.name = name;
    request.nameLength = nameLength;
    request.buffer = buffer;
    request.length = length;
    request.flags = flags;
    // Flags 0x02 or 0x40 give mode 2; otherwise bit 0x20 gives 1, else 0. So 0x42 gives 2, 0x20
    // gives 1 and 0 gives 0.
    request.mode = (flags & (0x02u | 0x40u)) ? 2 : static_cast<int32_t>((flags & 0x20u) >> 5);
    return kernelService(kernel, VX_SERVICE_FIND_PROGRAM, 0x11000000u, &request);
}
