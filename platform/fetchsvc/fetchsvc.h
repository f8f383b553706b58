/*
 * fetchsvc: the image-server library. A fetch makes a file available on this
 * machine: a path inside the local cache folder is copied there from the
 * first replica folder that holds the same relative path.
 *
 * The library is libfetchsvc332.so (8-bit callers) or libwfetchsvc332.so
 * (UTF-16 callers, flag 1); both take UTF-16 paths here. Its one export,
 * fetchsvcinit(flags), gives the service object; open gives a handle.
 *
 * Settings (fetchSettings, eight words): a UTF-16 work buffer, the same
 * address again, its capacity in characters; the replica list (';'-separated
 * folders); VXPP (not used); the root list (not used); VXROOT (not used); the
 * cache folder (WRKCAGE; NULL: $XDG_CACHE_HOME/vxfetch, else
 * $HOME/.cache/vxfetch). The handle copies what it needs: the settings may go
 * once open returns.
 *
 * Only files that cannot have been planted by someone else are copied: the
 * replica folder, every folder below it on the way, and the file must be owned
 * by root or the running user and writable by neither group nor others, and
 * none of them may be a symbolic link. Anything else is refused.
 *
 * Nor is anything copied where someone else could have put or could change
 * what lies there: every folder on the cache path, from "/" through the cache
 * folder down to the one that holds the file, must be owned by root or the
 * running user and writable by neither group nor others, or else be sticky
 * (like /tmp), and then what lies in it (a folder, the file) must be root's or
 * the running user's. None may be a symbolic link, not even one of root's
 * (/var/run, say): name the cache folder by its real path. The path is walked
 * from "/" one folder at a time, each opened relative to the one before without
 * following a link, and a missing folder is made (0700) in the one just
 * checked. A fetch checks this before it looks for the file, and again as it
 * places it; a refused path fails with EACCES and nothing is written. The copy goes
 * to a new file beside the target (its name followed by ".fetch" and the
 * process ID), made only when nothing has that name, then is renamed over the
 * target; no link is followed on the way.
 */
#ifndef FETCHSVC_H
#define FETCHSVC_H

#include <stdint.h>
#include <uchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fetchSettings {
    char16_t *buffer;
    char16_t *buffer2;
    int32_t capacity;
    char *replicas;
    char *pp;
    char *roots;
    char *root;
    char *cage;
} fetchSettings;

/* What information gives for a fetched file; 60 bytes of header, then the replica path it came from. */
typedef struct fetchInfo {
    uint8_t header[60];
    char16_t source[4096];
} fetchInfo;

typedef struct fetchHandle fetchHandle;
typedef struct fetchHandleOps {
    void (*release)(fetchHandle *);
    /* 0 when the file is in place; ENOENT when no replica holds it, EACCES when the cache folder or the first
       replica that holds it is refused, EEXIST when the copy's name is taken, EINVAL for a path outside the
       cache folder, or the error of the copy. */
    int32_t (*fetch)(fetchHandle *, const char16_t *path);
    /* 0 and the file's information when this handle fetched it. */
    int32_t (*information)(fetchHandle *, const char16_t *path, fetchInfo **info);
} fetchHandleOps;
struct fetchHandle {
    const fetchHandleOps *ops;
    int32_t wantSymbols;   /* fetch each library's debug-symbol file too; this library has none: 0 */
};

typedef struct fetchService fetchService;
typedef struct fetchServiceOps {
    fetchHandle *(*open)(fetchService *, int32_t count, char **argv, void *reserved, const fetchSettings *);
} fetchServiceOps;
struct fetchService {
    const fetchServiceOps *ops;
};

__attribute__((visibility("default"))) fetchService *fetchsvcinit(uint32_t flags);
typedef fetchService *(*fetchsvcinitFn)(uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
