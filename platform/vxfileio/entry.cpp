// The exports of vxfileio.so and fileDelete.
#include <cerrno>
#include <unistd.h>

#include "vxfileio.h"
#include "vxstandin.h"

namespace vxfile {
namespace {

struct FileExt : vxFileExt, vxstandin::ExtensionBase {};

vxStatus deleteFileOp(vxFileExt *x, const char16_t *path, int32_t length, fileInfo *info)
{
    auto *ext = static_cast<FileExt *>(x);
    if (!path || length <= 0)
        return VX_E_INVALID_PARM;
    std::string osPath;
    try {
        if (vxStatus status = vxstandin::osText(ext->kernel, std::u16string_view(path, static_cast<size_t>(length)), osPath))
            return status;
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    }
    // unlink never removes a folder (EISDIR) and removes a symbolic link itself.
    if (unlink(osPath.c_str()) == 0)
        return VX_OK;
    int why = errno;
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
    return static_cast<vxFileExt *>(ext);
}
