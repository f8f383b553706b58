/*
 * The VX kernel runtime as its extensions and hosts see it.
 *
 * Every kernel object is a struct whose first member points to its table of
 * operations, so an extension calls the kernel it was handed without linking
 * against vxmain.so. The static inline functions at the end give each
 * operation its usual name (poolAlloc, trackInsert, loggerFormat, ...).
 *
 * Text is UTF-16 (char16_t, encoding id 25): a pointer and a length in code
 * units. Formats follow kernelFormat: %d %i %u %x %X %ld %lld %llx %p %f %c %%,
 * %s a NUL-terminated UTF-16 text, %hs a NUL-terminated 8-bit text, %.*s and
 * %*s a counted UTF-16 text (int32 length, then pointer), %.*hs a counted
 * 8-bit text.
 */
#ifndef VXKERNEL_H
#define VXKERNEL_H

#include <setjmp.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "vxstatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks what a module exports; everything else is hidden. */
#define VX_EXPORT __attribute__((visibility("default")))

/* Encoding ids. The kernel's own text is UTF-16. */
#define VX_ENC_LATIN1 1
#define VX_ENC_UTF8 20
#define VX_ENC_UTF16 25

/* Log levels. A logger with level X is enabled at L when X <= L. */
#define VX_LOG_ALL 1
#define VX_LOG_TRACE 2
#define VX_LOG_DEBUG 3
#define VX_LOG_INFO 4
#define VX_LOG_WARN 5
#define VX_LOG_ERROR 6
#define VX_LOG_FATAL 7
#define VX_LOG_OFF 8

#define VX_POOL_ZERO 0x80000000u      /* poolAlloc / poolRealloc: zero-fill */
#define VX_POOL_WIPE 0x40000000u      /* poolRealloc: the old block is wiped before it is freed (it held a secret) */
#define VX_TRACK_HOLD 0x1000000u      /* trackFind... / trackFirst: hold the entry */
#define VX_OPTION_TEXT 4              /* kernelGetOption kind: UTF-16 text */
#define VX_OPTION_OBJECT 5            /* kernelGetOption kind: a registered object */

typedef struct vxKernel vxKernel;
typedef struct vxPool vxPool;
typedef struct vxLock vxLock;
typedef struct vxEvent vxEvent;
typedef struct vxThread vxThread;
typedef struct vxTrack vxTrack;
typedef struct vxTrackEntry vxTrackEntry;
typedef struct vxLogService vxLogService;
typedef struct vxLogger vxLogger;
typedef struct vxNls vxNls;
typedef struct vxTranscoder vxTranscoder;
typedef struct vxErrorContext vxErrorContext;
typedef struct vxSecurity vxSecurity;
typedef struct vxExtension vxExtension;

/* Attributes of the creators; callers pass zeros (or NULL). */
typedef struct vxAttributes { uint32_t words[7]; } vxAttributes;

typedef vxStatus (*vxThreadProc)(void *argument);

/* ------------------------------------------------------ exception frames */

/*
 * A kernel thread may push exception handlers on itself. A fault in that thread
 * (SIGSEGV, SIGBUS, SIGFPE, SIGILL; the handler runs on an alternate signal
 * stack, so a stack overflow is caught too) or a software exception raised with
 * threadRaise calls the innermost handler with an exception object, the frame
 * given to threadPushHandler and the exception code. The handler may resume at
 * the catch point that threadCatch set up (exceptionResume with the catch area):
 * threadCatch then returns nonzero there. A handler that returns instead passes
 * the exception to the next handler out; when none is left, a fault goes to the
 * handler that was in place before the kernel's, else its default action ends
 * the process, and threadRaise returns VX_E_NOT_FOUND.
 *
 * Usage: keep the frame (the handler's own record, holding a vxCatchArea *
 * resume point) where it outlives the catch point, then
 *     if (!threadPushHandler(thread, handler, &frame)) { ...no handler... }
 *     else if (threadCatch(thread, &frame.resumePoint) == 0) { ...work... }
 *     else { ...an exception came back... }
 * and in the handler: exceptionResume(exception, frame->resumePoint).
 *
 * A handler of a fault runs inside the signal handler: it should only note what
 * it needs (the code, the traceback through tracebackWalk) and resume; log and
 * clean up after the catch point. Handlers stay pushed for the rest of the
 * thread's life; only threads that the kernel created (kernelCreateThread,
 * kernelRunInThread) take them, and only the thread itself pushes and raises.
 *
 * Exception codes; the catalogue describes code N as status VX_EXC_MESSAGE_BASE + N.
 */
#define VX_EXC_ACCESS_VIOLATION    1   /* SIGSEGV: no memory, or no access, at the address */
#define VX_EXC_BUS_ERROR           2   /* SIGBUS: memory that cannot be reached (a mapping past its file's end) */
#define VX_EXC_DIVIDE_BY_ZERO      3   /* SIGFPE: integer division by zero and other arithmetic faults */
#define VX_EXC_ILLEGAL_INSTRUCTION 4   /* SIGILL: an instruction the processor refuses (a trap) */
#define VX_EXC_STACK_OVERFLOW      5   /* SIGSEGV at the end of the thread's stack */
#define VX_EXC_SOFTWARE            6   /* the usual code of threadRaise; any code may be raised */
#define VX_EXC_MESSAGE_BASE        0x803fc212u

typedef struct vxException vxException;
/* A resume point: owned by the kernel, filled by threadCatch. */
typedef struct vxCatchArea { sigjmp_buf jump; } vxCatchArea;
/* The result of a handler that returns is not examined. */
typedef int32_t (*vxExceptionHandler)(vxException *exception, void *frame, int32_t code);
/* One traceback line: "function (module+0xOFFSET)", the offset in the module's file; the function is "??"
   when the module does not export its name (most of a module built with hidden symbols). Nonzero stops. */
typedef int32_t (*vxTracebackLine)(const char *line, void *state);

typedef struct vxExceptionOps {
    /* Continues at the catch point of the area (threadCatch returns nonzero); returns only for NULL. */
    void (*resume)(vxException *, vxCatchArea *area);
} vxExceptionOps;
struct vxException {
    const vxExceptionOps *ops;
    int32_t code;
    void *traceback;          /* the frames at the exception, for tracebackWalk; NULL when none */
};

/* ---------------------------------------------------------------- kernel */

/* kernelService code 15: the full path of a program file. */
#define VX_SERVICE_FIND_PROGRAM 15
typedef struct vxFindProgramRequest {
    const char16_t *name;
    int32_t nameLength;
    char16_t *buffer;
    int32_t *length;     /* in: capacity in characters; out: length */
    uint32_t flags;
    int32_t mode;
} vxFindProgramRequest;

/* kernelService code 16: the user the process runs as. */
#define VX_SERVICE_USER_NAME 16
typedef struct vxUserName {
    char16_t name[256];
    int32_t length;
} vxUserName;

typedef struct vxKernelOps {
    vxPool *(*createPool)(vxKernel *, const vxAttributes *, vxErrorContext *, const char16_t *name);
    vxLock *(*createLock)(vxKernel *, const vxAttributes *, vxErrorContext *, const char16_t *name);
    vxEvent *(*createEvent)(vxKernel *, const vxAttributes *, vxErrorContext *, const char16_t *name);
    /* The end event, when given, is posted with the procedure's result. */
    vxThread *(*createThread)(vxKernel *, vxThreadProc, void *argument, vxEvent *endEvent,
                              vxErrorContext *, const char16_t *name);
    vxTrack *(*createTrack)(vxKernel *, const vxAttributes *, vxErrorContext *, const char16_t *name);
    vxExtension *(*loadExtension)(vxKernel *, const char16_t *name, int32_t length, vxErrorContext *);
    /* kind 4: UTF-16 text, *bytes in: capacity, out: bytes; kind 5: the registered object's address. */
    vxStatus (*getOption)(vxKernel *, const char16_t *name, int32_t length, int32_t kind, void *buffer,
                          int32_t *bytes);
    vxStatus (*setOption)(vxKernel *, const char16_t *name, int32_t length, const char16_t *value,
                          int32_t valueLength);
    /* A NULL object removes the registration. */
    vxStatus (*registerObject)(vxKernel *, const char16_t *name, int32_t length, int32_t kind1,
                               int32_t kind2, void *object);
    vxStatus (*service)(vxKernel *, int32_t code, uint32_t flags, void *request);
    vxThread *(*currentThread)(vxKernel *);
    vxThread *(*fallbackThread)(vxKernel *);
    /* Runs proc on a kernel thread and waits for it; *result receives its result. */
    vxStatus (*runInThread)(vxKernel *, vxThreadProc, void *argument, vxStatus *result);
    /* capacity 0 only measures; *outLength is the length in characters. */
    vxStatus (*format)(vxKernel *, const char16_t *format, int32_t formatLength, char16_t *out,
                       int32_t capacity, int32_t *outLength, va_list args);
    vxErrorContext *(*defaultErrorContext)(vxKernel *);
    vxErrorContext *(*createErrorContext)(vxKernel *);
    vxLogService *(*logService)(vxKernel *);
    vxNls *(*nls)(vxKernel *);
    vxSecurity *(*security)(vxKernel *);
    /* Calls hook(NULL), frees the kernel and every object it still owns; *module receives the kernel
       library's handle from the boot record for the caller to free (NULL when the record had none). */
    vxStatus (*shutdown)(vxKernel *, int32_t (*hook)(vxKernel *), void **module);
    /* Test hooks: the Nth pool allocation or object creation from now on fails (0: none). */
    void (*failAllocation)(vxKernel *, int64_t n);
    /* Live pool allocations and live kernel objects, over all pools of this kernel. */
    int64_t (*liveAllocations)(vxKernel *);
    /* The kernel runtime's own version. */
    vxStatus (*getVersion)(vxKernel *, int32_t *major, int32_t *minor, int32_t *patch);
    /* Calls line once per frame of an exception's traceback, innermost first, until it returns nonzero. */
    vxStatus (*tracebackWalk)(vxKernel *, void *traceback, vxTracebackLine line, void *state);
} vxKernelOps;

struct vxKernel { const vxKernelOps *ops; };

/* ------------------------------------------------------------------ pool */

typedef struct vxPoolOps {
    void *(*alloc)(vxPool *, size_t bytes, uint32_t flags);
    void *(*realloc)(vxPool *, void *memory, size_t bytes, uint32_t flags);
    void (*free)(vxPool *, void *memory);
    void (*destroy)(vxPool *);           /* frees everything still allocated */
    int64_t (*liveCount)(vxPool *);
} vxPoolOps;
struct vxPool { const vxPoolOps *ops; };

/* ----------------------------------------------------------- lock, event */

typedef struct vxLockOps {
    vxStatus (*acquire)(vxLock *, int32_t wait, int32_t flags); /* re-entrant */
    vxStatus (*release)(vxLock *);
    void (*destroy)(vxLock *);
} vxLockOps;
struct vxLock { const vxLockOps *ops; };

/* Manual-reset; a posted event carries the status it was posted with. */
typedef struct vxEventOps {
    vxStatus (*post)(vxEvent *, vxStatus status);
    vxStatus (*reset)(vxEvent *);
    int32_t (*isPosted)(vxEvent *, vxStatus *status);
    void (*destroy)(vxEvent *);
} vxEventOps;
struct vxEvent { const vxEventOps *ops; };

/* ---------------------------------------------------------------- thread */

typedef struct vxThreadOps {
    /* 0 and the index of a posted event (any) or 0 (all); VX_E_TIMEOUT; -1 ms waits without limit. */
    vxStatus (*waitEvents)(vxThread *, int32_t count, vxEvent **events, int32_t *index, int32_t waitAll,
                           int32_t milliseconds);
    /* Waits for a created thread to end, then frees it; nothing for adopted threads. */
    void (*destroy)(vxThread *);
    /* Exception frames (see above). 1 when the handler is pushed; 0 for another thread, a thread the kernel
       did not create, no handler, or no memory. */
    int32_t (*pushHandler)(vxThread *, vxExceptionHandler handler, void *frame);
    /* The catch area of the innermost handler, also stored in *resumePoint (NULL there when no handler is
       pushed: the area given back is then a spare one that no exception resumes). Use threadCatch. */
    vxCatchArea *(*catchArea)(vxThread *, vxCatchArea **resumePoint);
    /* Raises a software exception on the calling thread: returns only when no handler resumed
       (VX_E_NOT_FOUND), or VX_E_INVALID_PARM for another thread. */
    vxStatus (*raise)(vxThread *, int32_t code);
} vxThreadOps;
struct vxThread { const vxThreadOps *ops; };

/* ----------------------------------------------------------------- track */

/*
 * Keys are compared byte for byte; a second entry under a non-empty key fails with VX_E_DUPLICATE.
 * first/next walk the entries in insertion order; next accepts a held entry that was deleted meanwhile
 * and does not end its hold. Entries still held when the track is destroyed are freed with it.
 */
typedef struct vxTrackOps {
    vxTrackEntry *(*insert)(vxTrack *, uint32_t flags, void *reserved, void *value, uint32_t flags2,
                            const void *key, int32_t keyBytes, vxStatus *status);
    vxTrackEntry *(*findKey)(vxTrack *, uint32_t flags, void *reserved, const void *key, int32_t keyBytes);
    vxTrackEntry *(*findValue)(vxTrack *, uint32_t flags, void *reserved, void *value);
    vxTrackEntry *(*first)(vxTrack *, uint32_t flags, void *reserved, void *reserved2);
    vxTrackEntry *(*next)(vxTrack *, uint32_t flags, vxTrackEntry *after);
    vxStatus (*deleteEntry)(vxTrack *, uint32_t flags, vxTrackEntry *);
    vxStatus (*removeValue)(vxTrack *, uint32_t flags, void *reserved, void *value);
    void (*releaseEntry)(vxTrack *, vxTrackEntry *);   /* ends a hold */
    int64_t (*count)(vxTrack *);
    void (*destroy)(vxTrack *);
} vxTrackOps;
struct vxTrack { const vxTrackOps *ops; };
/* An entry gives its value; it stays readable while held, even after deletion. */
struct vxTrackEntry { void *value; };

/* --------------------------------------------------------------- logging */

typedef struct vxLoggerRequest {
    const char16_t *name;
    int32_t nameLength;
    int32_t flags;
} vxLoggerRequest;

/* The reader object given to logConfigure: the address of a reader table, then nine zero words. */
typedef struct vxLogReaderTable {
    vxStatus (*open)(void *reader);
    vxStatus (*info)(void *reader, void *a2, void *a3, void *a4, void *a5, int32_t *info);
    /* Gives a piece of 8-bit XML text; VX_E_END_OF_DATA ends the text (with or without a last piece). */
    vxStatus (*read)(void *reader, const char **text, int64_t *length);
    void *reserved;
} vxLogReaderTable;
typedef struct vxLogReader {
    const vxLogReaderTable *table;
    void *words[9];
} vxLogReader;

/* What a capture callback (tests, hosts) receives for every line written. */
typedef void (*vxLogCapture)(void *userData, const char16_t *loggerName, int32_t level,
                             const char16_t *message, int32_t messageLength);

typedef struct vxLogServiceOps {
    vxLogger *(*getLogger)(vxLogService *, const char16_t *name, int32_t length);
    vxStatus (*getLoggers)(vxLogService *, const vxLoggerRequest *requests, int32_t count, vxLogger **out);
    vxStatus (*configure)(vxLogService *, vxLogReader *reader);
    vxStatus (*configureFile)(vxLogService *, const char *path);
    vxStatus (*setLevel)(vxLogService *, const char16_t *name, int32_t length, int32_t level);
    void (*setCapture)(vxLogService *, vxLogCapture capture, void *userData);
} vxLogServiceOps;
struct vxLogService { const vxLogServiceOps *ops; };

typedef struct vxLoggerOps {
    int32_t (*isEnabled)(vxLogger *, int32_t level);
    /* A message the caller hands to write (which frees it), or NULL. */
    char16_t *(*format)(vxLogger *, uint32_t flags, const char16_t *format, int32_t length, va_list args);
    vxStatus (*write)(vxLogger *, int32_t level, void *r1, void *r2, void *r3, const char *line,
                      const char *sourcePath, int32_t encoding, char16_t *message, void *r4);
} vxLoggerOps;
struct vxLogger {
    const vxLoggerOps *ops;
    int32_t level;           /* own level, 0 = unset */
    int32_t inheritedLevel;  /* level of the nearest ancestor that has one, 0 = unset */
};

/* ---------------------------------------------------------- error context */

typedef struct vxErrorRecord {
    int32_t severity;
    vxStatus status;
    const char16_t *text;      /* the catalogue text with the report's arguments */
    int32_t textLength;
} vxErrorRecord;

typedef struct vxErrorContextOps {
    vxStatus (*report)(vxErrorContext *, int32_t severity, vxStatus status, va_list args);
    vxStatus (*write)(vxErrorContext *, uint32_t flags, const char16_t *format, int32_t length, va_list args);
    /* The catalogue text of a status, formatted with the arguments; capacity in characters. */
    vxStatus (*messageText)(vxErrorContext *, vxStatus code, char16_t *buffer, int32_t capacity,
                            int32_t *length, va_list args);
    int32_t (*count)(vxErrorContext *);
    int32_t (*get)(vxErrorContext *, int32_t index, vxErrorRecord *out);
    void (*clear)(vxErrorContext *);
    void (*destroy)(vxErrorContext *);   /* nothing for the default context */
    /* The lines written with write (the newest 1000), for hosts and tests; clear forgets them too. */
    int32_t (*lineCount)(vxErrorContext *);
    int32_t (*getLine)(vxErrorContext *, int32_t index, const char16_t **text, int32_t *length);
    /* Whether reports and lines also go to standard error (default context: on; created ones: off). */
    void (*setEcho)(vxErrorContext *, int32_t on);
} vxErrorContextOps;
struct vxErrorContext { const vxErrorContextOps *ops; };

/* ------------------------------------------------------------------- NLS */

typedef struct vxNlsOps {
    int32_t (*getCei)(vxNls *);
    int32_t (*needsTranscoding)(vxNls *, int32_t from, int32_t to);
    vxTranscoder *(*openToKernel)(vxNls *, int32_t from, vxErrorContext *);
    vxTranscoder *(*openFromKernel)(vxNls *, int32_t to, vxErrorContext *);
    vxStatus (*convertedSize)(vxNls *, int32_t from, const void *text, int32_t bytes, int32_t to,
                              int32_t *outBytes);
} vxNlsOps;
struct vxNls { const vxNlsOps *ops; };

typedef struct vxTranscoderOps {
    vxStatus (*transcode)(vxTranscoder *, const void *in, int32_t inBytes, void *out, int32_t capacity,
                          int32_t *outBytes, uint32_t flags);
    void (*destroy)(vxTranscoder *);
} vxTranscoderOps;
struct vxTranscoder { const vxTranscoderOps *ops; };

/* -------------------------------------------------------------- security */

typedef struct vxCredential {
    char16_t user[512];
    int32_t userLength;       /* in: capacity; out: length */
    char16_t password[512];
    int32_t passwordLength;   /* in: capacity; out: length */
} vxCredential;

/*
 * User tokens: securityLogon checks a user's name and password with PAM (service
 * "vxgrid", /etc/pam.d/vxgrid, else PAM's "other") and makes a token that keeps
 * both; a wrong password or an unknown user gives GRID_E_NOT_AUTHORIZED and no
 * token. securityReleaseToken wipes the password and frees the token; tokens
 * still held at shutdown are wiped and freed with the kernel. Names and
 * passwords have at most 511 characters.
 *
 * securityCredentialUser(security, token, flags, record, kind, errObj):
 *   flags 0, kind 2: the user's name into record->user (record->userLength in:
 *                    capacity, out: length); nothing after userLength is touched;
 *   flags 1, kind 0: the name and the password (passwordLength likewise).
 * Any other pair, or a pointer that is not a live token: VX_E_INVALID_PARM; a
 * capacity too small: VX_E_BUFFER_TOO_SMALL.
 */
#define VX_CREDENTIAL_NAME 2           /* kind: the user's name */
#define VX_CREDENTIAL_NAME_PASSWORD 0  /* kind, with flags VX_CREDENTIAL_WITH_PASSWORD: name and password */
#define VX_CREDENTIAL_WITH_PASSWORD 1

typedef struct vxSecurityOps {
    vxStatus (*encodePassword)(vxSecurity *, vxPool *, int32_t method, const char16_t *text, int32_t length,
                               char16_t **out, int32_t *outLength, vxErrorContext *);
    vxStatus (*decodePassword)(vxSecurity *, vxPool *, const char16_t *text, int32_t length, char16_t **out,
                               int32_t *outLength, vxErrorContext *);
    vxStatus (*credentialUser)(vxSecurity *, void *token, uint32_t flags, vxCredential *, int32_t kind,
                               vxErrorContext *);
    vxStatus (*logon)(vxSecurity *, const char16_t *user, int32_t userLength, const char16_t *password,
                      int32_t passwordLength, void **token, vxErrorContext *);
    vxStatus (*releaseToken)(vxSecurity *, void *token);
} vxSecurityOps;
struct vxSecurity { const vxSecurityOps *ops; };

/* ------------------------------------------------------------- extension */

/*
 * Every extension instance begins with this header. The factory leaves the
 * loader words zero; the loader fills them: the module, the kernel, and the
 * release operation, which destroys the instance and unloads the module.
 * For a plain module (one export, no vxextent) the loader makes the record
 * itself and `entry` calls that export with the caller's four arguments.
 */
typedef int32_t (*vxVersionQuery)(void *self, int32_t *major, int32_t *minor, int32_t *patch);
struct vxExtension {
    void *loaderModule;
    vxKernel *loaderKernel;
    int32_t (*release)(vxExtension *);
    vxVersionQuery getInterfaceVersion;
    vxVersionQuery getVersion;
    void *self;
    int32_t (*destroy)(void *self);
    int32_t (*entry)(vxExtension *, void *a1, void *a2, void *a3, void *a4);
    void *reserved;
};

/* Exports of an extension module named N: vxextent, vxextver, vxvercn1 and the factory N. */
typedef int32_t (*vxExtEntFn)(vxKernel *);
typedef int32_t (*vxExtVerFn)(vxKernel *, int32_t *major, int32_t *minor);
typedef void *(*vxExtFactoryFn)(vxKernel *, vxErrorContext *);

/* ------------------------------------------------------------------ boot */

typedef int32_t (*vxBootHook)(vxKernel *);

typedef struct vxBootRecord {
    void *boot;               /* address of vxBoot6 */
    void *module;             /* the kernel library's handle */
    void *imageInfo;
    void *usageTable;
    char *message;            /* 8192 bytes of 8-bit text */
    int32_t messageCapacity;
    void *options;            /* 48-byte boot options block */
    char reserved[258];       /* puts fileName at byte 286 of the 32-bit form */
    char16_t fileName[513];
} vxBootRecord;

/* Exports of vxmain.so. vxBoot6 calls the hook with the kernel it starts. */
VX_EXPORT void setinstallpath(const char *path);
VX_EXPORT vxKernel *vxBoot6(int32_t count, char **argv, char *errorBuffer, int32_t *capacity, vxBootRecord *record,
                  vxBootHook hook, void *r1, void *r2);
VX_EXPORT extern uint32_t __usage_data_table[16];

/* ------------------------------------------------------- the usual names */

static inline vxPool *kernelCreatePool(vxKernel *k, const vxAttributes *a, vxErrorContext *e, const char16_t *n)
{ return k->ops->createPool(k, a, e, n); }
static inline vxLock *kernelCreateLock(vxKernel *k, const vxAttributes *a, vxErrorContext *e, const char16_t *n)
{ return k->ops->createLock(k, a, e, n); }
static inline vxEvent *kernelCreateEvent(vxKernel *k, const vxAttributes *a, vxErrorContext *e, const char16_t *n)
{ return k->ops->createEvent(k, a, e, n); }
static inline vxThread *kernelCreateThread(vxKernel *k, vxThreadProc p, void *arg, vxEvent *end, vxErrorContext *e,
                                           const char16_t *n)
{ return k->ops->createThread(k, p, arg, end, e, n); }
static inline vxTrack *kernelCreateTrack(vxKernel *k, const vxAttributes *a, vxErrorContext *e, const char16_t *n)
{ return k->ops->createTrack(k, a, e, n); }
static inline vxExtension *kernelLoadExtension(vxKernel *k, const char16_t *n, int32_t len, vxErrorContext *e)
{ return k->ops->loadExtension(k, n, len, e); }
static inline vxStatus kernelGetOption(vxKernel *k, const char16_t *n, int32_t len, int32_t kind, void *buf,
                                       int32_t *bytes)
{ return k->ops->getOption(k, n, len, kind, buf, bytes); }
static inline vxStatus kernelRegisterObject(vxKernel *k, const char16_t *n, int32_t len, int32_t k1, int32_t k2,
                                            void *o)
{ return k->ops->registerObject(k, n, len, k1, k2, o); }
static inline vxStatus kernelService(vxKernel *k, int32_t code, uint32_t flags, void *req)
{ return k->ops->service(k, code, flags, req); }
static inline vxThread *kernelCurrentThread(vxKernel *k) { return k->ops->currentThread(k); }
static inline vxStatus kernelRunInThread(vxKernel *k, vxThreadProc p, void *arg, vxStatus *result)
{ return k->ops->runInThread(k, p, arg, result); }
static inline vxStatus kernelFormatV(vxKernel *k, const char16_t *f, int32_t fl, char16_t *out, int32_t cap,
                                     int32_t *len, va_list a)
{ return k->ops->format(k, f, fl, out, cap, len, a); }
static inline vxStatus kernelFormat(vxKernel *k, const char16_t *f, int32_t fl, char16_t *out, int32_t cap,
                                    int32_t *len, ...)
{ va_list a; va_start(a, len); vxStatus s = k->ops->format(k, f, fl, out, cap, len, a); va_end(a); return s; }
static inline vxStatus kernelShutdown(vxKernel *k, vxBootHook hook, void **module)
{ return k->ops->shutdown(k, hook, module); }
static inline vxStatus tracebackWalk(vxKernel *k, void *traceback, vxTracebackLine line, void *state)
{ return k->ops->tracebackWalk(k, traceback, line, state); }

static inline void *poolAlloc(vxPool *p, size_t n, uint32_t f) { return p->ops->alloc(p, n, f); }
static inline void *poolRealloc(vxPool *p, void *m, size_t n, uint32_t f) { return p->ops->realloc(p, m, n, f); }
static inline void poolFree(vxPool *p, void *m) { p->ops->free(p, m); }
static inline void poolDestroy(vxPool *p) { p->ops->destroy(p); }

static inline vxStatus lockAcquire(vxLock *l, int32_t w, int32_t f) { return l->ops->acquire(l, w, f); }
static inline vxStatus lockRelease(vxLock *l) { return l->ops->release(l); }

static inline vxStatus eventPost(vxEvent *e, vxStatus s) { return e->ops->post(e, s); }
static inline vxStatus eventReset(vxEvent *e) { return e->ops->reset(e); }
static inline int32_t eventIsPosted(vxEvent *e, vxStatus *s) { return e->ops->isPosted(e, s); }

static inline vxStatus threadWaitEvents(vxThread *t, int32_t n, vxEvent **ev, int32_t *idx, int32_t all, int32_t ms)
{ return t->ops->waitEvents(t, n, ev, idx, all, ms); }
static inline int32_t threadPushHandler(vxThread *t, vxExceptionHandler h, void *frame)
{ return t->ops->pushHandler(t, h, frame); }
static inline vxStatus threadRaise(vxThread *t, int32_t code) { return t->ops->raise(t, code); }
/* 0 when the catch point is set up; nonzero when an exception resumed there. A macro: the jump buffer must
   be filled in the caller's own frame, which must not have returned when the exception comes. */
#define threadCatch(thread, resumePoint) sigsetjmp((thread)->ops->catchArea((thread), (resumePoint))->jump, 1)
static inline void exceptionResume(vxException *x, vxCatchArea *area) { x->ops->resume(x, area); }

static inline vxTrackEntry *trackInsert(vxTrack *t, uint32_t f, void *r, void *v, uint32_t f2, const void *k,
                                        int32_t kb, vxStatus *s)
{ return t->ops->insert(t, f, r, v, f2, k, kb, s); }
static inline vxTrackEntry *trackFindKey(vxTrack *t, uint32_t f, void *r, const void *k, int32_t kb)
{ return t->ops->findKey(t, f, r, k, kb); }
static inline vxTrackEntry *trackFindValue(vxTrack *t, uint32_t f, void *r, void *v)
{ return t->ops->findValue(t, f, r, v); }
static inline vxTrackEntry *trackFirst(vxTrack *t, uint32_t f, void *r, void *r2) { return t->ops->first(t, f, r, r2); }
static inline vxTrackEntry *trackNext(vxTrack *t, uint32_t f, vxTrackEntry *e) { return t->ops->next(t, f, e); }
static inline vxStatus trackDeleteEntry(vxTrack *t, uint32_t f, vxTrackEntry *e) { return t->ops->deleteEntry(t, f, e); }
static inline vxStatus trackRemoveValue(vxTrack *t, uint32_t f, void *r, void *v)
{ return t->ops->removeValue(t, f, r, v); }
static inline void trackReleaseEntry(vxTrack *t, vxTrackEntry *e) { t->ops->releaseEntry(t, e); }
static inline int64_t trackCount(vxTrack *t) { return t->ops->count(t); }

static inline vxLogger *logGetLogger(vxLogService *s, const char16_t *n, int32_t len)
{ return s->ops->getLogger(s, n, len); }
static inline vxStatus logGetLoggers(vxLogService *s, const vxLoggerRequest *r, int32_t c, vxLogger **out)
{ return s->ops->getLoggers(s, r, c, out); }
static inline vxStatus logConfigure(vxLogService *s, vxLogReader *r) { return s->ops->configure(s, r); }
static inline int32_t loggerIsEnabled(vxLogger *l, int32_t level) { return l->ops->isEnabled(l, level); }
static inline char16_t *loggerFormatV(vxLogger *l, uint32_t f, const char16_t *fmt, int32_t len, va_list a)
{ return l->ops->format(l, f, fmt, len, a); }
static inline char16_t *loggerFormat(vxLogger *l, uint32_t f, const char16_t *fmt, int32_t len, ...)
{ va_list a; va_start(a, len); char16_t *m = l->ops->format(l, f, fmt, len, a); va_end(a); return m; }
static inline vxStatus loggerWrite(vxLogger *l, int32_t level, void *r1, void *r2, void *r3, const char *line,
                                   const char *src, int32_t enc, char16_t *msg, void *r4)
{ return l->ops->write(l, level, r1, r2, r3, line, src, enc, msg, r4); }

static inline vxStatus errorReportV(vxErrorContext *e, int32_t sev, vxStatus st, va_list a)
{ return e->ops->report(e, sev, st, a); }
static inline vxStatus errorReport(vxErrorContext *e, int32_t sev, vxStatus st, ...)
{ va_list a; va_start(a, st); vxStatus r = e->ops->report(e, sev, st, a); va_end(a); return r; }
static inline vxStatus errorWriteV(vxErrorContext *e, uint32_t f, const char16_t *fmt, int32_t len, va_list a)
{ return e->ops->write(e, f, fmt, len, a); }
static inline vxStatus errorWrite(vxErrorContext *e, uint32_t f, const char16_t *fmt, int32_t len, ...)
{ va_list a; va_start(a, len); vxStatus r = e->ops->write(e, f, fmt, len, a); va_end(a); return r; }
static inline vxStatus errorMessageText(vxErrorContext *e, vxStatus code, char16_t *buf, int32_t cap, int32_t *len, ...)
{ va_list a; va_start(a, len); vxStatus r = e->ops->messageText(e, code, buf, cap, len, a); va_end(a); return r; }

static inline int32_t nlsGetCei(vxNls *n) { return n->ops->getCei(n); }
static inline int32_t nlsNeedsTranscoding(vxNls *n, int32_t f, int32_t t) { return n->ops->needsTranscoding(n, f, t); }
static inline vxTranscoder *nlsOpenToKernel(vxNls *n, int32_t f, vxErrorContext *e) { return n->ops->openToKernel(n, f, e); }
static inline vxTranscoder *nlsOpenFromKernel(vxNls *n, int32_t t, vxErrorContext *e) { return n->ops->openFromKernel(n, t, e); }
static inline vxStatus nlsConvertedSize(vxNls *n, int32_t f, const void *txt, int32_t b, int32_t t, int32_t *out)
{ return n->ops->convertedSize(n, f, txt, b, t, out); }
static inline vxStatus transcode(vxTranscoder *tc, const void *in, int32_t ib, void *out, int32_t cap, int32_t *ob,
                                 uint32_t f)
{ return tc->ops->transcode(tc, in, ib, out, cap, ob, f); }

static inline vxStatus securityEncodePassword(vxSecurity *s, vxPool *p, int32_t m, const char16_t *t, int32_t l,
                                              char16_t **o, int32_t *ol, vxErrorContext *e)
{ return s->ops->encodePassword(s, p, m, t, l, o, ol, e); }
static inline vxStatus securityDecodePassword(vxSecurity *s, vxPool *p, const char16_t *t, int32_t l, char16_t **o,
                                              int32_t *ol, vxErrorContext *e)
{ return s->ops->decodePassword(s, p, t, l, o, ol, e); }
static inline vxStatus securityCredentialUser(vxSecurity *s, void *tok, uint32_t f, vxCredential *c, int32_t k,
                                              vxErrorContext *e)
{ return s->ops->credentialUser(s, tok, f, c, k, e); }
static inline vxStatus securityLogon(vxSecurity *s, const char16_t *u, int32_t ul, const char16_t *p, int32_t pl,
                                     void **tok, vxErrorContext *e)
{ return s->ops->logon(s, u, ul, p, pl, tok, e); }
static inline vxStatus securityReleaseToken(vxSecurity *s, void *tok) { return s->ops->releaseToken(s, tok); }

#ifdef __cplusplus
}
#endif

#endif
