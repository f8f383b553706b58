/*
 * vxfileio: file operations of the kernel's file extension; here, the
 * deletion of one file, and whether a file's folder is private.
 *
 * Load it with kernelLoadExtension(kernel, u"vxfileio", 8, errObj).
 *
 * fileDelete(ext, path, length, info) deletes the file that the path (UTF-16,
 * length in characters, in the process's OS encoding on disk) names. It never
 * deletes a folder; a symbolic link is deleted itself, not what it points to.
 * Statuses: 0; VX_E_NOT_FOUND when there is no such file; VX_E_INVALID_PARM
 * for a folder, an empty path, or a path with a NUL or a character the OS
 * encoding cannot hold; VX_E_NOMEM; VX_E_OS_ERROR for any other refusal (no
 * permission, ...). info may be NULL; the caller zero-fills it, and a failed
 * deletion leaves the system's error number in osError.
 *
 * fileFolderIsPrivate(ext, path, length) tells whether the folder that holds
 * the path's file (the path up to its last "/") is private to the process's
 * user: a folder, not a symbolic link, owned by the effective user, with no
 * access for group or others. Statuses: 0 when it is; VX_E_OS_ERROR when it is
 * not; VX_E_NOT_FOUND when there is no such folder; VX_E_INVALID_PARM for a
 * path without a "/" or one fileDelete would refuse; VX_E_NOMEM.
 */
#ifndef VXFILEIO_H
#define VXFILEIO_H

#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxFileExt vxFileExt;

/* Seven words. */
typedef struct fileInfo {
    int32_t osError;
    int32_t reserved[6];
} fileInfo;

struct vxFileExt {
    vxExtension header;
    vxStatus (*deleteFile)(vxFileExt *, const char16_t *path, int32_t length, fileInfo *info);
    vxStatus (*folderIsPrivate)(vxFileExt *, const char16_t *path, int32_t length);
};

static inline vxStatus fileDelete(vxFileExt *x, const char16_t *path, int32_t length, fileInfo *info)
{ return x->deleteFile(x, path, length, info); }
static inline vxStatus fileFolderIsPrivate(vxFileExt *x, const char16_t *path, int32_t length)
{ return x->folderIsPrivate(x, path, length); }

#ifdef __cplusplus
}
#endif

#endif
