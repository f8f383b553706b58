// The exports of vxfileio.so, fileDelete and fileFolderIsPrivate.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "vxfileio.h"
#include "vxstandin.h"

namespace vxfile {
namespace {

// FileExt puts the vxFileExt record that callers see and vxstandin::ExtensionBase in one object;
// osPathOf's static_cast back to FileExt holds only for records made by vxfileio below.
struct FileExt : vxFileExt, vxstandin::ExtensionBase {};

// The path in the OS encoding.
vxStatus osPathOf(vxFileExt *x, const char16_t *path, int32_t length, std::string &osPath)
{
    auto *ext = static_cast<FileExt *>(x);
    // A null path or a length of 0 or less is refused before any conversion.
    if (!path || length <= 0)
        return VX_E_INVALID_PARM;
    try {
        // The status of the conversion to the OS encoding is returned as it is, so its refusals
        // reach fileDelete and fileFolderIsPrivate unchanged.
        return vxstandin::osText(ext->kernel, std::u16string_view(path, static_cast<size_t>(length)), osPath);
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    }
}

vxStatus folderIsPrivateOp(vxFileExt *x, const char16_t *path, int32_t length)
{
    std::string osPath;
    if (vxStatus status = osPathOf(x, path, length, osPath))
        return status;
    size_t slash = osPath.rfind('/');
    if (slash == std::string::npos)
        return VX_E_INVALID_PARM;
    // The folder is the path up to its last '/': "/home/u/f" gives "/home/u", "/f" gives "/", and
    // "f" was already refused above.
    std::string folder = slash == 0 ? std::string("/") : osPath.substr(0, slash);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link that names a folder fails S_ISDIR below and
    // counts as not private.
    if (lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? VX_E_NOT_FOUND : VX_E_OS_ERROR;
    // All three must hold: a folder, owned by the effective user, with no group or other
    // permission bits (mode 0700 passes, 0750 does not).
    bool isPrivate = S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    return isPrivate ? VX_OK : VX_E_OS_ERROR;
}

vxStatus deleteFileOp(vxFileExt *x, const char16_t *path, int32_t length, fileInfo *info)
{
    std::string osPath;
    if (vxStatus status = osPathOf(x, path, length, osPath))
        return status;
    // unlink never removes a folder (EISDIR) and removes a symbolic link itself.
    if (unlink(osPath.c_str()) == 0)
        return VX_OK;
    int why = errno;
    // osError is written only on a failed unlink; on success the caller's zero-filled record stays
    // as it was.
    if (info)
        info->osError = why;
    switch (why) {
    case ENOENT:
    case ENOTDIR:
        return VX_E_NOT_FOUND;
    case EISDIR:
        return VX_E_INVALID_PARM;
    case ENOMEM:
        return VX_E_NOMEM;
    default:
        return VX_E_OS_ERROR;
    }
}

}  // namespace
}  // namespace vxfile

VX_STANDIN_EXPORTS

extern "C" VX_EXPORT void *vxfileio(vxKernel *kernel, vxErrorContext *errors)
{
    using namespace vxfile;
    auto *ext = vxstandin::makeExtension<FileExt>(kernel, errors, nullptr);
    if (!ext)
        return nullptr;
    ext->deleteFile = deleteFileOp;
    ext->folderIsPrivate = folderIsPrivateOp;
    // The cast to the vxFileExt base gives the pointer callers read the record through, and it is
    // the pointer osPathOf later casts back down.
    return static_cast<vxFileExt *>(ext);
}
