/*
 * The clustex instance record and its host-facing operation table.
 *
 * The kernel's extension loader, hosts (gridhost) and jobrun call the
 * instance through this record: its header has the layout of the kernel's
 * vxExtension, then come the 24 operations in slot order, then the instance's
 * own fields. Plain C so that any caller can include it.
 */
#ifndef CLUSTEX_GRIDPARMS_H
#define CLUSTEX_GRIDPARMS_H

#include <stdint.h>

#include "vxkernel.h"

#if defined(__has_include)
#if __has_include("provider.h")
#include "provider.h"
#define CLUSTEX_HAVE_PROVIDER_H 1
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CLUSTEX_HAVE_PROVIDER_H
/* Counted 8-bit text in the OS encoding, as the provider interface passes it. */
typedef struct providerText {
    char *text;       /* followed by a NUL byte; NULL means absent */
    int32_t length;   /* bytes, terminator not counted */
} providerText;
#endif

/* Records of the operations, defined with the operations that use them. */
typedef struct gridParms gridParms;
typedef struct initParms initParms;
typedef struct providerConn providerConn;
typedef struct hostJobParms hostJobParms;
typedef struct hostQuery hostQuery;
typedef struct job job;
typedef struct hostJobStatus hostJobStatus;
typedef struct metaInfo metaInfo;
typedef struct jobCallbackInfo jobCallbackInfo;

/* The host's job callback: event 0 JOB_RUNNING, 1 JOB_EXIT. */
typedef void (*jobCallback)(int32_t event, jobCallbackInfo *info);

#define CLUSTEX_AREA_COUNT 17

/* The host-facing operation table, in slot order. */
typedef struct gridOperations {
    vxStatus (*init)(gridParms *, initParms *, providerConn **conn, vxErrorContext *errObj);
    vxStatus (*term)(gridParms *, providerConn *conn);
    int64_t (*getNumNodes)(gridParms *, providerConn *, hostJobParms *, vxErrorContext *errObj);
    vxStatus (*getHostList)(gridParms *, providerConn *, hostQuery *, char16_t **list, int32_t *length,
                            vxErrorContext *errObj);
    void (*freeHostList)(gridParms *, providerConn *, char16_t *list);
    vxStatus (*getHost)(gridParms *, providerConn *, hostJobParms *, char16_t **host, int32_t *hostLength,
                        job **hostHandle, vxErrorContext *errObj);
    vxStatus (*freeHost)(gridParms *, job *hostHandle, vxErrorContext *errObj);
    vxStatus (*startJob)(gridParms *, providerConn *, hostJobParms *, char16_t **hostNameOut,
                         int32_t *hostNameLengthOut, vxEvent *runEvent, vxEvent *exitEvent, job **out,
                         vxErrorContext *errObj);
    vxStatus (*destroyJob)(gridParms *, job *, vxErrorContext *errObj);
    vxStatus (*launchJob)(gridParms *, providerConn *, hostJobParms *, char16_t *idBuffer, int32_t *idLength,
                          vxErrorContext *errObj);
    vxStatus (*killJob)(gridParms *, providerConn *, const char16_t *jobID, int32_t jobIDLength,
                        vxErrorContext *errObj);
    vxStatus (*getCapabilities)(gridParms *, providerConn *, uint8_t *capabilities /* 4 bytes */,
                                vxErrorContext *errObj);
    vxStatus (*resvHost)(gridParms *, providerConn *, hostQuery *, void **reservation, char16_t *hostBuffer,
                         int32_t *hostLength /* in: capacity, out: length */, vxErrorContext *errObj);
    void (*freeResvHost)(gridParms *, providerConn *, void *reservation, vxErrorContext *errObj);
    vxStatus (*getMetaInfo)(gridParms *, const char16_t *appServer, int32_t appServerLength, metaInfo *,
                            vxErrorContext *errObj);
    vxStatus (*freeMeta)(gridParms *, metaInfo *);
    vxStatus (*getJobStatus)(gridParms *, providerConn *, const char16_t *jobID, int32_t jobIDLength,
                             hostJobStatus *out, vxErrorContext *errObj);
    vxStatus (*freeJobStatus)(gridParms *, hostJobStatus *);
    vxStatus (*getJobID)(gridParms *, job *, char16_t *buffer, int32_t *length /* in: capacity, out: length */);
    vxStatus (*getMetaInfo2)(gridParms *, const char16_t *appServer, int32_t appServerLength,
                             const char16_t *optionSet, int32_t optionSetLength, uint32_t flags, metaInfo *,
                             vxErrorContext *errObj);
    vxStatus (*getGridApps)(gridParms *, const char16_t *appServer, int32_t appServerLength, const char16_t *client,
                            int32_t clientLength, uint32_t flags, uint64_t *numApps, char16_t ***nameArray,
                            vxErrorContext *errObj);
    vxStatus (*freeGridApps)(gridParms *, uint64_t numApps, char16_t **nameArray);
    vxStatus (*getGridAppsForUser)(gridParms *, void *metaConnection, const char16_t *appServer,
                                   int32_t appServerLength, const char16_t *client, int32_t clientLength,
                                   const char16_t *userName, int32_t userNameLength, uint32_t flags,
                                   uint64_t *numApps, char16_t ***nameArray, vxErrorContext *errObj);
    vxStatus (*startJobCB)(gridParms *, providerConn *, hostJobParms *, jobCallback callback, void *userData,
                           job **out, vxErrorContext *errObj);
} gridOperations;

/*
 * The instance. The first nine words have the layout of vxExtension: the
 * loader fills the three loader words, the factory the rest; the two words
 * after destroy stay zero.
 */
struct gridParms {
    void *loaderModule;
    vxKernel *loaderKernel;
    int32_t (*release)(vxExtension *);
    vxVersionQuery getInterfaceVersion;   /* 5, 1, 1 */
    vxVersionQuery getGridVersion;        /* 1, 6, 0 */
    void *self;                           /* the record itself */
    int32_t (*destroy)(void *self);
    void *reserved1;
    void *reserved2;

    gridOperations table;

    vxKernel *kernel;
    vxPool *pool;                 /* the record and every allocation of the instance */
    uint8_t osTranscodingNeeded;
    int32_t cei;                  /* the OS encoding id */
    vxTranscoder *osToKernel;
    vxTranscoder *kernelToOs;
    uint8_t utf16TranscodingNeeded;
    vxTranscoder *utf16ToKernel;
    vxTranscoder *kernelToUtf16;
    vxSecurity *security;
    vxExtension *socketExt;
    vxExtension *cipherExt;
    vxExtension *spawnExt;
    vxTrack *providers;           /* "GridProviders": loaded providers by key */
    vxLock *gridLock;             /* init and term run under it */
    uint64_t debugMask;           /* ZOL_GRID_DEBUG */
    char16_t *debugDir;           /* ZOL_GRID_DEBUG_DIR, NUL-terminated pool copy, or NULL */
    int32_t debugDirLength;
    int64_t pollDelay;            /* ZOL_GRID_DELAY, seconds; 0 = adaptive */
    vxLogger *loggers[CLUSTEX_AREA_COUNT];
    providerText pluginPath;      /* expanded plug-in path in the OS encoding; empty when not converted */
    vxExtension *javaExt;
    void *javaVM;
    int64_t jvmRefCnt;
    void *classLoaderRef;
    uint8_t useKerberos;          /* ZOL_GRID_USE_KERBEROS nonzero */
};

/* The version-stamp block that the export vxvercn1 copies. */
#define CLUSTEX_VERSION_BLOCK_WORDS 26

#ifdef __cplusplus
}
#endif

#endif
