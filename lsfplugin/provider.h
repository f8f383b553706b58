/*
 * The provider plug-in interface: what a plug-in module and clustex exchange.
 *
 * A plug-in exports one function, initGrid, which builds a providerContext: a
 * header, a flags word, 15 operation slots and the caller's two callbacks.
 * Everything else crosses through those slots and the plain records below.
 * Both sides share one address space; each frees only what it allocated.
 *
 * Every text is a providerText: 8-bit text in the process code page, a
 * pointer (always followed by a NUL byte; NULL means absent) and a byte count.
 */
#ifndef LSFPLUGIN_PROVIDER_H
#define LSFPLUGIN_PROVIDER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* A record field may carry the name of its own type; C++ needs the outer name spelt out. */
#define PROVIDER_TYPE(t) ::t
#else
#define PROVIDER_TYPE(t) t
#endif

/* Interface version that getVersion answers; callers accept major 1, minor 4. */
#define PROVIDER_VERSION_MAJOR 1
#define PROVIDER_VERSION_MINOR 4
#define PROVIDER_VERSION_PATCH 0

typedef struct providerText {
    char *text;     /* NUL-terminated; NULL when absent */
    int32_t length; /* bytes, terminator not counted */
} providerText;

/* A job's handle: the batch job ID in decimal. */
typedef providerText jobHandle;

/* providerFlags: bits of providerContext.flags. */
typedef uint32_t providerFlags;
enum {
    PollsJobStatus = 0x01,  /* each connection gets a status thread calling jobStatusCheck */
    EscapesUnicode = 0x02,  /* text above U+00FF arrives as \uXXXX */
    CanStageFiles = 0x04,
    CanReserveHosts = 0x08, /* resvHost is called only when set */
    CanSpecifyHosts = 0x10,
    CanRestartJobs = 0x20,
    ProviderFlag40 = 0x40,  /* set by the LSF plug-in; read by nobody */
    RunAsUserJobs = 0x80    /* run-as-user jobs go through a per-user job runner */
};

/* providerJobState */
typedef int32_t providerJobState;
#define JOB_STATE_UNDETERMINED 0
#define JOB_STATE_PENDING 1
#define JOB_STATE_RUNNING 2
#define JOB_STATE_DONE 3
#define JOB_STATE_FAILED 4

/* providerResult: the result of the operations. */
typedef int32_t providerResult;
#define PROVIDER_OK 0
#define PROVIDER_E_FAILURE 1      /* the batch library cannot be initialised */
#define PROVIDER_E_NOMEM 2
#define PROVIDER_E_QUEUE 4        /* queue closed, or the user may not use it */
#define PROVIDER_E_NO_JOB_INFO 5
#define PROVIDER_E_RESOURCE 6     /* bad requirement, no eligible host, or no job slot */
#define PROVIDER_E_SUBMIT 7       /* the submission failed */
#define PROVIDER_E_ARGUMENT 8     /* invalid argument, or no job information */
#define PROVIDER_E_NO_OPEN_HOST 9 /* no host with an open job slot could be reserved */

/* jobDesc.flags */
#define JOBDESC_BATCH 0x1u
#define JOBDESC_MPI 0x2u
#define JOBDESC_RESTART 0x4u
#define JOBDESC_NO_MONITOR 0x8u

/* Built by the caller for connectGrid. The plug-in reads only options, and edits that text in place. */
typedef struct connectParms {
    int32_t size;
    providerText host;
    int32_t port;
    providerText user;
    providerText password;
    int32_t timeout; /* seconds */
    providerText options;
} connectParms;

/* A job in provider form, built and freed by the caller. jobOptions is edited in place. */
typedef struct jobDesc {
    int32_t size;
    providerText command;
    providerText *arguments;
    int32_t argumentCount;
    providerText *resources;
    int32_t resourceCount;
    providerText jobName;
    providerText jobOptions;
    providerText armCorrelator; /* Base64 text of a 512-byte correlator */
    uint32_t flags;             /* JOBDESC_* */
    providerText *stageIn;
    int32_t stageInCount;
    providerText *stageOut;
    int32_t stageOutCount;
    providerText *hosts;
    int32_t hostCount;
    int32_t mpiProcesses;
    int32_t processesPerHost; /* 0: not set */
} jobDesc;

/* Built by the caller for getHostList and resvHost. */
typedef struct hostRequest {
    int32_t reserved; /* the caller sets 0; not read */
    providerText *resources;
    int32_t resourceCount;
    providerText *hosts;
    int32_t hostCount;
} hostRequest;

/* Filled by getJobStatus. Times are seconds since 1 January 1960, local time; 0.0 when unknown. */
typedef struct jobStatusInfo {
    int32_t size;
    int32_t state;      /* providerJobState */
    providerText hosts; /* blank-separated; released through freeHostList */
    double submitTime;
    double startTime;
    double endTime;
    int32_t exitCode; /* the job's own exit code, 0-255; JOB_EXIT_SIGNAL + N when signal N ended it; -1 when it
                         has none (the batch system ended it before its command ran, or could not run it), or
                         when no job information was found */
} jobStatusInfo;

/* jobStatusInfo.exitCode of a job that a signal ended: this plus the signal's number. */
#define JOB_EXIT_SIGNAL 256

/* A caller-owned output buffer: size is the capacity on input, the bytes written on output. */
typedef struct providerBuffer {
    char *buffer;
    int32_t size;
} providerBuffer;

typedef struct providerContext providerContext;
typedef struct pluginConnection pluginConnection; /* opaque to the caller */

/* One formatted line of at most 4095 bytes, valid for the call only. Levels: 0 information, 3 error, 4 trace. */
typedef void (*logCallback)(void *userData, int32_t level, const providerText *message);
/* Called from jobStatusCheck once per state change of a job. */
typedef void (*statusCallback)(void *connUser, jobHandle *job, providerText *executionHosts, int32_t newState);

typedef int32_t (*termGridFn)(providerContext *context);
typedef int32_t (*connectGridFn)(providerContext *context, void *connUser, connectParms *parms,
                                 pluginConnection **connection);
typedef void (*disconnectGridFn)(providerContext *context, pluginConnection *connection);
typedef int32_t (*getNumNodesFn)(providerContext *context, pluginConnection *connection, jobDesc *job,
                                 int32_t *numNodes);
typedef int32_t (*getHostListFn)(providerContext *context, pluginConnection *connection, hostRequest *request,
                                 providerText *hostList);
typedef void (*freeHostListFn)(providerContext *context, pluginConnection *connection, providerText *hostList);
typedef int32_t (*startJobFn)(providerContext *context, pluginConnection *connection, jobDesc *job,
                              jobHandle **handle);
typedef int32_t (*jobStatusCheckFn)(providerContext *context, pluginConnection *connection);
typedef int32_t (*destroyJobFn)(providerContext *context, pluginConnection *connection, jobHandle *handle);
typedef void (*getVersionFn)(providerContext *context, int32_t *major, int32_t *minor, int32_t *patch);
typedef int32_t (*resvHostFn)(providerContext *context, pluginConnection *connection, hostRequest *request,
                              void **reservation, providerBuffer *host);
typedef void (*freeResvHostFn)(providerContext *context, pluginConnection *connection, void *reservation);
typedef int32_t (*getJobStatusFn)(providerContext *context, pluginConnection *connection, jobHandle *handle,
                                  jobStatusInfo *status);
typedef int32_t (*addJobToMonitorFn)(providerContext *context, pluginConnection *connection, jobHandle *handle);
typedef int32_t (*deleteMonitoredJobFn)(providerContext *context, pluginConnection *connection,
                                        jobHandle *handle);

/* Built and owned by the plug-in; freed by its termGrid. A plug-in may keep private fields after these. */
struct providerContext {
    int32_t headerSize; /* PROVIDER_HEADER_SIZE */
    uint32_t flags;     /* providerFlags */
    termGridFn termGrid;                     /* slot 1 */
    connectGridFn connectGrid;               /* slot 2 */
    disconnectGridFn disconnectGrid;         /* slot 3 */
    getNumNodesFn getNumNodes;               /* slot 4 */
    getHostListFn getHostList;               /* slot 5 */
    freeHostListFn freeHostList;             /* slot 6 */
    startJobFn startJob;                     /* slot 7 */
    jobStatusCheckFn jobStatusCheck;         /* slot 8 */
    destroyJobFn destroyJob;                 /* slot 9 */
    getVersionFn getVersion;                 /* slot 10 */
    resvHostFn resvHost;                     /* slot 11 */
    freeResvHostFn freeResvHost;             /* slot 12 */
    getJobStatusFn getJobStatus;             /* slot 13 */
    addJobToMonitorFn addJobToMonitor;       /* slot 14 */
    deleteMonitoredJobFn deleteMonitoredJob; /* slot 15 */
    void *userData;                          /* passed back to every logCallback call */
    PROVIDER_TYPE(logCallback) logCallback;  /* NULL: the plug-in logs nothing */
    PROVIDER_TYPE(statusCallback) statusCallback;
};

/* The size in bytes of the two header words and the 15 slots (68 on a 32-bit target). */
#define PROVIDER_HEADER_SIZE ((int32_t)offsetof(providerContext, userData))

/* The module's only export. Returns 0 with the context stored, 1 when the batch library cannot be
   initialised, 2 when the context cannot be allocated. */
typedef int32_t (*initGridFn)(void *userData, logCallback log, statusCallback status, providerContext **context);
int32_t initGrid(void *userData, logCallback log, statusCallback status, providerContext **context);

#ifdef __cplusplus
}
#endif

#endif
