// The exports of vxjava.so and its two operations.
#include <cstdlib>
#include <new>
#include <string>

#include "vm.h"
#include "vxstandin.h"

namespace javavm {
namespace {

// Set by vxextent and vxextver, and by vxjava when it is given a kernel; report falls back to this
// kernel's default error context when the caller gives none.
vxKernel *moduleKernel = nullptr;

uint32_t versionStamp[26] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

int32_t destroyRecord(void *self)
{
    // self is the record itself (header.self = ext); the shared ProcessVM it points at is not
    // touched, so the VM outlives every record.
    delete static_cast<vxJavaExt *>(self);
    return 0;
}

void report(vxErrorContext *errObj, const Failure &failure)
{
    vxErrorContext *errors =
        errObj ? errObj : (moduleKernel ? moduleKernel->ops->defaultErrorContext(moduleKernel) : nullptr);
    // With neither an error context nor a kernel, the failure is only returned, never reported.
    if (!errors)
        return;
    errorReport(errors, 4, failure.status);
    errorWrite(errors, 0, u"vxjava: %hs", 0, failure.detail.c_str());
}

vxStatus startVM(vxJavaExt *, vxErrorContext *errObj, JavaVM **out, jobject *classLoader)
{
    if (!out || !classLoader)
        return VX_E_INVALID_PARM;
    *out = nullptr;
    *classLoader = nullptr;
    ProcessVM &vm = processVM();
    // The mutex is held through the whole start, so two threads calling at once cannot both start
    // a VM.
    std::lock_guard guard(vm.mutex);
    Failure failed;
    try {
        failed = ensureVM(vm);
        if (failed.status == VX_OK)
            failed = systemClassLoader(vm, classLoader);
    } catch (const std::bad_alloc &) {
        failed = {VX_E_NOMEM, "out of memory"};
    }
    if (failed.status != VX_OK) {
        report(errObj, failed);
        return failed.status;
    }
    // users grows only on success; handleDestroy takes one off for each DestroyJavaVM on the
    // handle.
    ++vm.users;
    *out = &vm.handle;
    return VX_OK;
}

int32_t attach(vxJavaExt *, void *vmContext, JNIEnv **env, int32_t, jobject classLoader)
{
    if (!vmContext || !env)
        return JNI_EINVAL;
    // flags are ignored; vmContext is taken as the ProcessVM that vxjava stores in the record's
    // vmContext.
    return attachThread(*static_cast<ProcessVM *>(vmContext), env, classLoader);
}

}  // namespace

std::string setting(const char *name)
{
    const char *value = std::getenv(name);
    // An unset variable and one set to the empty string both give "".
    return value ? value : "";
}

}  // namespace javavm

extern "C" {

VX_EXPORT int32_t vxextent(vxKernel *kernel)
{
    javavm::moduleKernel = kernel;
    return 0;
}

VX_EXPORT int32_t vxextver(vxKernel *kernel, int32_t *major, int32_t *minor)
{
    javavm::moduleKernel = kernel;
    return vxstandin::interfaceVersion(nullptr, major, minor, nullptr);
}

VX_EXPORT int32_t vxvercn1(uint32_t *out)
{
    // out must have room for 26 words; a null out is accepted and nothing is written.
    if (out)
        for (int i = 0; i < 26; ++i) out[i] = javavm::versionStamp[i];
    return 0;
}

VX_EXPORT void *vxjava(vxKernel *kernel, vxErrorContext *errObj)
{
    if (kernel) javavm::moduleKernel = kernel;
    auto *ext = new (std::nothrow) vxJavaExt{};
    if (!ext) {
        javavm::report(errObj, {VX_E_NOMEM, "out of memory"});
        return nullptr;
    }
    ext->header.getInterfaceVersion = vxstandin::interfaceVersion;
    // Both version queries answer with the same function.
    ext->header.getVersion = vxstandin::interfaceVersion;
    ext->header.self = ext;
    ext->header.destroy = javavm::destroyRecord;
    // Every record made here points at the one process-wide ProcessVM, so all of them share one VM
    // and one user count.
    ext->vmContext = &javavm::processVM();
    ext->startVM = javavm::startVM;
    ext->attach = javavm::attach;
    return ext;
}

}  // extern "C"
