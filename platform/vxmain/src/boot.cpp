// The exports a host or a boot loader binds: setinstallpath, vxBoot6, __usage_data_table.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "kernel_impl.h"

extern "C" {

// Only entry 0 is written here, counting boots in this process; as a global it starts zero-filled.
VX_EXPORT uint32_t __usage_data_table[16];

VX_EXPORT void setinstallpath(const char *path);
VX_EXPORT vxKernel *vxBoot6(int32_t count, char **argv, char *errorBuffer, int32_t *capacity, vxBootRecord *record,
                            vxBootHook hook, void *r1, void *r2);
}

namespace {

// Guards installPath, which setinstallpath writes and vxBoot6 reads, possibly on different
// threads.
std::mutex installMutex;
std::string installPath;

void bootError(char *buffer, int32_t *capacity, const char *text)
{
    if (!buffer || !capacity || *capacity <= 0)
        return;
    // At most capacity - 1 bytes fit before the NUL: capacity 10 and a 22-character text copy 9
    // bytes and set *capacity to 9, the length without the NUL.
    size_t room = static_cast<size_t>(*capacity - 1);
    size_t n = std::min(room, std::strlen(text));
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    *capacity = static_cast<int32_t>(n);
}

}  // namespace

void setinstallpath(const char *path)
{
    std::lock_guard guard(installMutex);
    // A null path clears the setting, and an empty setting gives the kernel no INSTALLPATH option.
    installPath = path ? path : "";
}

// The count, argv and the last two pointers are ignored.
vxKernel *vxBoot6(int32_t, char **, char *errorBuffer, int32_t *capacity, vxBootRecord *record, vxBootHook hook, void *,
                  void *)
{
    // Text in the OS encoding follows the user's locale.
    std::setlocale(LC_CTYPE, "");
    auto *kernel = new (std::nothrow) vx::Kernel;
    if (!kernel) {
        bootError(errorBuffer, capacity, "vxBoot6: out of memory");
        return nullptr;
    }
    if (record)
        kernel->bootModule = record->module;
    kernel->bootHook = hook;
    {
        std::lock_guard guard(installMutex);
        if (!installPath.empty())
            kernel->options[u"INSTALLPATH"] = vx::osToUtf16(installPath);
    }
    ++__usage_data_table[0];   // boots in this process
    // The hook runs on the finished kernel, after its options are set and before it is returned.
    if (hook)
        hook(kernel);
    return kernel;
}
