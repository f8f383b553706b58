/*
 * Providers and their connections: the host's init and job-parameter
 * records, the provider and connection records, and the routines that load,
 * connect, release and convert for them.
 *
 * initParms and hostJobParms cross the host interface (hosts and jobrun fill
 * them); both begin with their size. provider and providerConn are clustex's
 * own and never leave the extension.
 */
#ifndef CLUSTEX_PROVIDERS_H
#define CLUSTEX_PROVIDERS_H

#include <stddef.h>
#include <stdint.h>

#include "gridparms.h"
#include "provider.h"
#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ----------------------------------------------------- host records */

/* What init needs to find or load a provider and connect through it. Texts are UTF-16 and a length in
   characters; a text with a NULL pointer or a length of 0 is absent. */
struct initParms {
    int32_t size;                     /* sizeof(initParms); not read */
    const char16_t *providerName;     /* required */
    int32_t providerNameLength;
    const char16_t *serverHost;
    int32_t serverHostLength;
    int32_t serverPort;
    const char16_t *userName;
    int32_t userNameLength;
    const char16_t *password;         /* encoded by the security service, or plain */
    int32_t passwordLength;
    const char16_t *moduleName;       /* the plug-in module; may be empty */
    int32_t moduleNameLength;
    int32_t timeout;                  /* seconds, handed to the plug-in */
    const char16_t *options;          /* the provider option string (KEY=value items) */
    int32_t optionsLength;
};

/* hostJobFlags */
#define HOSTJOB_BATCH 0x1u
#define HOSTJOB_MPI 0x2u
#define HOSTJOB_RESTART 0x4u
#define HOSTJOB_RUN_AS_USER 0x8u

/* The host's job parameters, in two forms: the base form ends before flags (HOSTJOB_PARMS_BASE_SIZE), the
   full form is the whole record (HOSTJOB_PARMS_FULL_SIZE). Lists are comma lists (see splitList). */
struct hostJobParms {
    int32_t size;
    const char16_t *jobName;
    int32_t jobNameLength;
    const char16_t *resources;        /* a list */
    int32_t resourcesLength;
    const char16_t *command;
    int32_t commandLength;
    const char16_t *arguments;        /* a list */
    int32_t argumentsLength;
    const char16_t *jobOptions;       /* the job's provider option string */
    int32_t jobOptionsLength;
    const char16_t *armCorrelator;    /* Base64 */
    int32_t armCorrelatorLength;
    /* full form only */
    uint32_t flags;                   /* HOSTJOB_* */
    const char16_t *stageInFiles;     /* a list */
    int32_t stageInFilesLength;
    const char16_t *stageOutFiles;    /* a list */
    int32_t stageOutFilesLength;
    const char16_t *hosts;            /* a list */
    int32_t hostsLength;
    int32_t mpiProcesses;
    int32_t processesPerHost;
    void *securityToken;              /* the requesting user's token; read only with the full size */
};

#define HOSTJOB_PARMS_BASE_SIZE ((int32_t)offsetof(struct hostJobParms, flags))
#define HOSTJOB_PARMS_FULL_SIZE ((int32_t)sizeof(struct hostJobParms))

/* ------------------------------------------------- clustex's records */

/* A record field may carry the name of its own type (PROVIDER_TYPE of provider.h spells the outer name). */

typedef struct provider provider;
typedef struct jobRunner jobRunner;

/* One loaded provider, shared under its key by every init that names it. */
struct provider {
    PROVIDER_TYPE(gridParms) *gridParms;
    vxLock *lock;                    /* held by operations that call the plug-in for a connection */
    char16_t *name;                  /* pool copy of providerName, NUL-terminated */
    int32_t nameLength;
    char16_t *moduleName;            /* pool copy of moduleName, when given */
    int32_t moduleNameLength;
    vxTrack *connections;            /* "GridProviderConnections" */
    vxExtension *module;             /* the plug-in module (plug-in providers) */
    providerContext *table;          /* the plug-in's provider table */
    char16_t *provRef;               /* the Java provider reference (Java providers) */
    int32_t provRefLength;
    uint64_t cnt;                    /* one per init that found or made it */
};

/* One connection of a provider: a server, a user and an option string. */
struct providerConn {
    PROVIDER_TYPE(gridParms) *gridParms;
    PROVIDER_TYPE(provider) *provider;
    char16_t *host;
    int32_t hostLength;
    int32_t port;
    char16_t *user;
    int32_t userLength;
    char16_t *password;              /* re-encoded by the security service, for the job-runner link */
    int32_t passwordLength;
    int32_t timeout;
    char16_t *options;
    int32_t optionsLength;
    vxTrack *jobs;                   /* "GridProviderConnectionJobs" */
    PROVIDER_TYPE(pluginConnection) *pluginConnection;
    char16_t *connRef;               /* the Java connection reference */
    int32_t connRefLength;
    vxThread *statusThread;          /* "Grid Job Status Thread" */
    vxEvent *stopEvent;
    vxEvent *threadDoneEvent;
    vxEvent *wakeEvent;
    uint64_t cnt;                    /* one per init that found or made it */
    int64_t jobsStarting;
    int64_t jobsTerminating;
    vxTrack *runners;                /* "GridProviderConnectionJobRunners" */
    int32_t connected;               /* 1 once connectGrid succeeded: disconnectGrid is owed, whatever the handle */
    int32_t ending;                  /* 1 once termConnection has begun: no operation and no runner start begins */
    int64_t users;                   /* host threads inside an operation on the connection */
};

#ifdef __cplusplus
}

#include <string>

/* ------------------------------------------------------ routines */

/* Finds the provider of parms under its key, or makes it and loads its plug-in. */
vxStatus loadDLL(gridParms *gp, initParms *parms, provider **out, vxErrorContext *errObj);
/* Ends and unloads the provider's plug-in. */
void unloadDLL(provider *prov);
/* Drops one reference; at zero frees the provider. NULL does nothing. */
void termProvider(provider *prov);
/* The module a provider loads: moduleName when it is a plain name of at most 8 characters (with one
   optional extension after them), else "grid" and the first four characters of the provider name. */
std::u16string moduleToLoad(const char16_t *providerName, int32_t providerNameLength, const char16_t *moduleName,
                            int32_t moduleNameLength);
/* The log callback the plug-in receives; userData is the provider record. */
void providerLogCallback(void *userData, int32_t level, const providerText *message);

/* Finds the connection of parms under its key, or makes and connects it. */
vxStatus connectDLL(provider *prov, initParms *parms, providerConn **out, vxErrorContext *errObj);
/* Drops one reference; at zero ends and frees the connection. NULL does nothing. */
void termConnection(providerConn *conn);
/* The plug-in part of termConnection. */
void disconnectDLL(providerConn *conn);
/* The password of parms for the provider: decoded by the security service, or the given text when it is not an
   encoded one. A NUL-terminated pool text that freeSecret frees, or NULL when memory ran out. */
char16_t *utilDecryptPwd(gridParms *gp, const initParms *parms, int32_t &length);
/* Frees a buffer that held a password, wiping it first. NULL: nothing. */
void freeSecret(vxPool *pool, void *memory, size_t bytes);

/* Ends a tracked job of a connection, with or without waiting for its end. hostCall: the host's own destroyJob
   or freeHost, which fails with GRID_E_NOT_INITIALIZED and leaves the job to the end of its connection once that
   end has begun. */
vxStatus destroyJobInternal(gridParms *gp, job *jb, bool wait, vxErrorContext *errObj, bool hostCall = false);
/* Ends a grid runner of a connection. */
void jobRunnerTerm(jobRunner *runner);
/* For a connection that ends: no operation of the host's begins on it any more (connectionUse), no job starts
   on its runners, and the starts that wait on one are told to end (they fail). Kills go on. */
void jobRunnerStopStarts(providerConn *conn);

/* The status thread's procedure and the plug-in's status callback. */
vxStatus jobStatusThread(void *argument);
void dllJobStatusUpdate(void *connUser, jobHandle *job, providerText *executionHosts, int32_t newState);

/* The host's job parameters as a jobDesc: provider text (providerForm) or UTF-16 texts. */
vxStatus createJobDesc(provider *prov, const hostJobParms *parms, bool providerForm, jobDesc **out);
/* Frees a jobDesc of createJobDesc and empties the pointer; NULL address or pointer: nothing. */
void freeJobDesc(gridParms *gp, jobDesc **desc);
/* Splits a comma list into an array of texts; no items: *items NULL and *count 0. */
vxStatus splitList(gridParms *gp, bool providerForm, const char16_t *text, int32_t length, bool escape,
                   providerText **items, int32_t *count);
#endif

#endif
