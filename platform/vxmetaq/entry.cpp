// The exports of vxmetaq.so and its connect operations.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "connection.h"
#include "text.h"

namespace metaq {
namespace {

// Set by whichever export receives a kernel. Without it, setting answers empty and report reaches
// only an explicit error context.
vxKernel *moduleKernel = nullptr;

// vxvercn1 copies exactly 26 entries, so this array's length must stay 26.
uint32_t versionStamp[26] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

int32_t interfaceVersion(void *, int32_t *major, int32_t *minor, int32_t *patch)
{
    if (major) *major = 5;
    if (minor) *minor = 1;
    if (patch) *patch = 0;
    return 0;
}

int32_t destroyRecord(void *self)
{
    // The record is the vxMetaExtension that vxmetaq allocated; the header's self points at it.
    delete static_cast<vxMetaExtension *>(self);
    return 0;
}

// An environment setting through the kernel; empty when not set.
std::string setting(const char16_t *name)
{
    if (!moduleKernel) return {};
    char16_t buffer[2048];
    // bytes goes in as the buffer's capacity in bytes and comes back as the text's length in
    // bytes.
    int32_t bytes = sizeof buffer;
    std::u16string_view n(name);
    if (kernelGetOption(moduleKernel, n.data(), static_cast<int32_t>(n.size()), VX_OPTION_TEXT, buffer, &bytes) != 0)
        return {};
    // The length is clamped to 0..sizeof buffer before halving into UTF-16 units; for example, 10
    // bytes give 5 characters.
    if (bytes < 0) bytes = 0;
    if (bytes > static_cast<int32_t>(sizeof buffer)) bytes = sizeof buffer;
    return toUtf8(std::u16string_view(buffer, static_cast<size_t>(bytes) / 2));
}

// The operating-system user the process runs as: the identity of its connections.
std::string processUser()
{
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    // An effective user id without a passwd entry falls back to its decimal number, such as
    // "1001".
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return std::to_string(geteuid());
}

// Without a setting: share/vxmetaq/repository.xml beside the folder that holds this module.
std::string defaultRepository()
{
    Dl_info info{};
    // dladdr on one of this module's own functions yields the module's file path. With
    // /opt/x/lib/vxmetaq.so the result is /opt/x/lib/../share/vxmetaq/repository.xml; without a
    // path, the relative name repository.xml is used.
    if (!dladdr(reinterpret_cast<void *>(&defaultRepository), &info) || !info.dli_fname) return "repository.xml";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    return dir + "/../share/vxmetaq/repository.xml";
}

// A failure to connect, with what went wrong, to the caller's error context (the kernel's default one without).
void report(vxErrorContext *errObj, vxStatus st, const std::string &problem)
{
    vxErrorContext *e = errObj ? errObj : (moduleKernel ? moduleKernel->ops->defaultErrorContext(moduleKernel) : nullptr);
    if (!e) return;
    if (!problem.empty()) errorWrite(e, 0, u"vxmetaq: %hs", 0, problem.c_str());
    errorReport(e, 4, st);
}

// A connection as the process's user, or as the identity `asked` names when it names one.
vxStatus openConnection(vxErrorContext *errObj, vxMetaConnection **out, const std::string &asked)
{
    std::string problem;
    vxStatus st = VX_OK;
    try {
        std::string path = setting(u"OSENV.VX_META_REPOSITORY");
        if (path.empty()) path = defaultRepository();
        auto conn = std::make_unique<Connection>();
        // Root is decided by the effective user id, the same id that processUser names.
        st = conn->open(path, processUser(), geteuid() == 0, asked, problem);
        if (st == VX_OK) *out = conn.release()->handle();
    } catch (const std::bad_alloc &) {
        st = VX_E_NOMEM;
    }
    // problem can be empty, for example after VX_E_NOMEM; then report sends only the status.
    if (st != VX_OK) report(errObj, st, problem);
    return st;
}

vxStatus connect(vxMetaExtension *, vxErrorContext *errObj, vxMetaConnection **out, uint32_t)
{
    if (!out) return VX_E_INVALID_PARM;
    *out = nullptr;
    std::string asked;
    try {
        // With VX_META_USER unset, asked stays empty and the connection runs as the process's own
        // user.
        asked = setting(u"OSENV.VX_META_USER");
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    }
    return openConnection(errObj, out, asked);
}

vxStatus connectAlt(vxMetaExtension *, vxErrorContext *errObj, vxMetaConnection **out, uint32_t)
{
    if (!out) return VX_E_INVALID_PARM;
    *out = nullptr;
    std::string asked;
    try {
        asked = setting(u"OSENV.VX_META_ALT_USER");
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    }
    // Unlike connect, the alternative connection has no default identity: a missing setting is an
    // error.
    if (asked.empty()) {
        report(errObj, VX_E_NOT_FOUND, "no user for the alternative connection (VX_META_ALT_USER is not set)");
        return VX_E_NOT_FOUND;
    }
    return openConnection(errObj, out, asked);
}

} // namespace
} // namespace metaq

extern "C" {

VX_EXPORT int32_t vxextent(vxKernel *kernel)
{
    metaq::moduleKernel = kernel;
    return 0;
}

VX_EXPORT int32_t vxextver(vxKernel *kernel, int32_t *major, int32_t *minor)
{
    metaq::moduleKernel = kernel;
    if (major) *major = 5;
    if (minor) *minor = 1;
    return 0;
}

VX_EXPORT int32_t vxvercn1(uint32_t *out)
{
    if (out)
        for (int i = 0; i < 26; ++i) out[i] = metaq::versionStamp[i];
    return 0;
}

VX_EXPORT void *vxmetaq(vxKernel *kernel, vxErrorContext *errObj)
{
    // A null kernel leaves any kernel recorded earlier in place.
    if (kernel) metaq::moduleKernel = kernel;
    auto *ext = new (std::nothrow) vxMetaExtension{};
    if (!ext) {
        vxErrorContext *e = errObj ? errObj : (kernel ? kernel->ops->defaultErrorContext(kernel) : nullptr);
        if (e) errorReport(e, 4, VX_E_NOMEM);
        return nullptr;
    }
    ext->header.getInterfaceVersion = metaq::interfaceVersion;
    ext->header.getVersion = metaq::interfaceVersion;
    ext->header.self = ext;
    ext->header.destroy = metaq::destroyRecord;
    ext->connect = metaq::connect;
    ext->connectAlt = metaq::connectAlt;
    return ext;
}

} // extern "C"
