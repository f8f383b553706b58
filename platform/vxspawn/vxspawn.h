/*
 * vxspawn: the kernel's process launcher. It starts a program as the user of a
 * security token (securityLogon) and tells when it ends.
 *
 * Load it with kernelLoadExtension(kernel, u"vxspawn", 7, errObj). Its release
 * stops the reaper: destroy every process object first.
 *
 * spawnLaunch(ext, parms, processName, errObj, &process):
 *   - Who: the token's user. A caller that runs as root switches the child to
 *     that user's uid, gid and supplementary groups; a caller that is not root
 *     may launch only as itself, any other user gives GRID_E_NOT_AUTHORIZED.
 *   - What: the command line is split into words on blanks (U+0020, tab),
 *     without a shell; a run between single quotes belongs to its word, blanks
 *     included, without the quotes (so "/bin/sh -c 'kinit -c FILE:x'" runs
 *     /bin/sh with the two words -c and "kinit -c FILE:x"); nothing else is
 *     special. The first word is the program: a path, or a name looked up along
 *     the child's PATH.
 *   - Environment: clean, in this order:
 *       1. copied from the caller when set: every VX_* setting except
 *          VX_SITE_KEY and VX_LINK_KEY, every ZOL_* and LSF_* setting,
 *          KRB5_CONFIG, SLURM_CONF, PATH (else /usr/local/bin:/usr/bin:/bin),
 *          LANG, every LC_* setting, TZ;
 *       2. the user's HOME, USER, LOGNAME and SHELL (from the password database);
 *       3. the record's additions, which replace a setting of the same name.
 *   - Where: the user's home folder (the root folder when it cannot be entered).
 *   - Shares nothing of the caller's: the child leads a session of its own (so
 *     it has no controlling terminal) and its process group; it holds no
 *     descriptor but its three standard ones, never the caller's streams; its
 *     groups are the user's own; the copy of the caller's memory it holds until
 *     its exec cannot be read by the user (not dumpable).
 *   - Standard streams, by the flags: 0x2 gives the caller the child's standard
 *     input (processWrite), else it reads /dev/null; 0x4 gives the caller its
 *     standard output (processRead), else it goes to /dev/null; 0x8 sends its
 *     standard error where its standard output goes, else to /dev/null.
 *     0xe: the caller writes the child's input and reads its merged output.
 *   - End: one reaper thread for all processes posts the exit event with the
 *     exit status (0-255, or 128 + the signal's number for a process that a
 *     signal ended) when the process ends; processExitStatus tells it too.
 * Failures: VX_E_INVALID_PARM (bad record, empty command, a quote not closed,
 * a text with a NUL or a character the OS encoding cannot hold, a token that is
 * not live), GRID_E_NOT_AUTHORIZED, VX_E_NOT_FOUND (no such user or program),
 * VX_E_NOMEM, VX_E_OS_ERROR (the system refused: the error context, when given,
 * gets a line saying why).
 *
 * Process objects: processRead (launched with 0x4) never waits (0 bytes:
 * nothing is waiting now; VX_E_END_OF_DATA: the output has ended);
 * processWrite (launched with 0x2) writes every byte, waiting while the child
 * does not read (a child that has closed its input gives VX_E_OS_ERROR, never
 * SIGPIPE); either without its flag gives VX_E_INVALID_PARM. processKill sends
 * SIGKILL to the child's process group unless the child has already ended;
 * processExitStatus gives VX_E_NOT_FOUND while the child runs. Destroying a
 * process object does not end the process: the reaper still collects it,
 * without posting its event.
 */
#ifndef VXSPAWN_H
#define VXSPAWN_H

#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxSpawnExt vxSpawnExt;
typedef struct vxProcess vxProcess;

#define VX_SPAWN_STDIN 0x2u           /* the caller writes the child's standard input */
#define VX_SPAWN_STDOUT 0x4u          /* the caller reads the child's standard output */
#define VX_SPAWN_MERGE_STDERR 0x8u    /* standard error goes with standard output */

/* One environment addition: name and value, each a UTF-16 text and its length in characters. */
typedef struct spawnEnv {
    const char16_t *name;
    int32_t nameLength;
    const char16_t *value;
    int32_t valueLength;
} spawnEnv;

/* The launch record (56 bytes on a 32-bit build). Zero-fill it, then set: */
typedef struct spawnParms {
    void *token;                  /* the user to run as: a token of securityLogon */
    const char16_t *commandLine;  /* UTF-16, NUL-terminated */
    int32_t envCount;             /* number of environment additions */
    const spawnEnv *env;          /* the additions, or NULL when there are none */
    int32_t reserved1[4];
    vxEvent *exitEvent;           /* posted with the exit status when the process ends; may be NULL */
    int32_t form;                 /* 1: the only form of this record */
    int32_t reserved2;
    uint32_t flags;               /* VX_SPAWN_* bits; other bits are refused */
    int32_t reserved3[2];
} spawnParms;

typedef struct vxProcessOps {
    /* Up to capacity bytes of the child's output that are waiting now. */
    vxStatus (*read)(vxProcess *, void *buffer, uint32_t capacity, uint32_t *bytes);
    /* Every byte to the child's input; *written (when given) tells how many went before a failure. */
    vxStatus (*write)(vxProcess *, const void *buffer, uint32_t bytes, uint32_t *written);
    vxStatus (*kill)(vxProcess *);
    vxStatus (*exitStatus)(vxProcess *, int32_t *status);
    void (*destroy)(vxProcess *);
} vxProcessOps;
struct vxProcess { const vxProcessOps *ops; };

struct vxSpawnExt {
    vxExtension header;
    /* The process name is the caller's label; error lines use it. */
    vxStatus (*launch)(vxSpawnExt *, const spawnParms *, const char16_t *processName, vxErrorContext *,
                       vxProcess **process);
};

/* ------------------------------------------------------- the usual names */

static inline vxStatus spawnLaunch(vxSpawnExt *x, const spawnParms *p, const char16_t *name, vxErrorContext *e,
                                   vxProcess **out)
{ return x->launch(x, p, name, e, out); }
static inline vxStatus processRead(vxProcess *p, void *b, uint32_t cap, uint32_t *n) { return p->ops->read(p, b, cap, n); }
static inline vxStatus processWrite(vxProcess *p, const void *b, uint32_t n, uint32_t *w) { return p->ops->write(p, b, n, w); }
static inline vxStatus processKill(vxProcess *p) { return p->ops->kill(p); }
static inline vxStatus processExitStatus(vxProcess *p, int32_t *s) { return p->ops->exitStatus(p, s); }
static inline void processDestroy(vxProcess *p) { p->ops->destroy(p); }

#ifdef __cplusplus
}
#endif

#endif
