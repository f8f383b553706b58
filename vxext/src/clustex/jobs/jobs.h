/*
 * Jobs on the grid: the job record the host holds as its job (and host)
 * handle, the host's job callback record, and the routines that start, move
 * on and end tracked jobs.
 *
 * A tracked job (startJob, startJobCB) lives in its connection's job track
 * "GridProviderConnectionJobs" under its ID characters until destroyJob; the
 * connection's "Grid Job Status Thread" reports its running and its end.
 */
#ifndef CLUSTEX_JOBS_H
#define CLUSTEX_JOBS_H

#include <stdint.h>

#include "gridparms.h"
#include "providers.h"
#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Events of the host's job callback. */
#define JOB_RUNNING 0
#define JOB_EXIT 1

/* What the host's job callback receives: JOB_RUNNING fills all three, JOB_EXIT only userData. */
struct jobCallbackInfo {
    void *userData;
    char16_t *hostName;
    int32_t hostNameLength;
};

/*
 * One job. The record, jobID, hostName, the runnerHandle text and doneEvent
 * are clustex's; runEvent, exitEvent, the two out pointers, callback and
 * userData are the host's and are only posted and called.
 */
struct job {
    PROVIDER_TYPE(providerConn) *providerConn;   /* the connection the job was started on */
    vxErrorContext *errorContext;                /* of the starting call */
    char16_t **hostNameOut;                      /* receives hostName when the job first runs */
    int32_t *hostNameLengthOut;                  /* receives hostNameLength */
    char16_t *hostName;                          /* execution host, NUL-terminated pool text */
    int32_t hostNameLength;
    uint8_t started;                             /* 1 once the job was reported running */
    uint8_t ended;                               /* 1 once it had its final state: later reports change nothing */
    vxEvent *runEvent;                           /* host's, posted with 0 at the first run */
    vxEvent *exitEvent;                          /* host's, posted with the final status */
    PROVIDER_TYPE(jobCallback) callback;         /* host's */
    void *userData;                              /* handed back in every callback */
    vxEvent *doneEvent;                          /* the job's own, posted with the final status */
    jobHandle *providerHandle;                   /* the provider's job identity */
    char16_t *jobID;                             /* pool text with room for a NUL; key of the job track */
    int32_t jobIDLength;
    PROVIDER_TYPE(jobRunner) *runner;            /* per-user job runner of a run-as-user job, else NULL */
    jobHandle runnerHandle;                      /* the job ID as OS text, for job-runner jobs */
    uint8_t withdrawn;                           /* 1 once a kill by its ID let the provider forget the job */
};

#ifdef __cplusplus
}

#include <atomic>

/* The connection's job counters change under the provider lock; the status thread reads them without it. */
inline int64_t counterLoad(int64_t &counter) { return std::atomic_ref<int64_t>(counter).load(); }
inline void counterAdd(int64_t &counter, int64_t delta) { std::atomic_ref<int64_t>(counter).fetch_add(delta); }

/* Whether the end of the connection has begun (termConnection): from then on no operation of the host's begins
   on it. */
inline bool connectionEnding(providerConn *conn) { return std::atomic_ref<int32_t>(conn->ending).load() != 0; }

/* A host thread inside an operation on a connection, for a scope: the end of the connection waits until none is
   left (termConnection). An operation the host calls enters as hostCall: once the end of the connection has begun
   it is refused (refused(), and the operation fails with GRID_E_NOT_INITIALIZED), for the end may already be
   past its wait. The routines such an operation, or the end itself, runs enter as nested and are never refused.
   A NULL connection: nothing. */
class connectionUse {
public:
    enum kind { nested, hostCall };
    explicit connectionUse(providerConn *conn, kind how = nested) : conn_(conn)
    {
        if (!conn_)
            return;
        // The count goes up before the flag is read, and the end sets the flag before it reads the count: either
        // this thread sees the end and leaves, or the end waits for it.
        counterAdd(conn_->users, 1);
        if (how == hostCall && connectionEnding(conn_)) {
            leave();
            refused_ = true;
        }
    }
    ~connectionUse() { leave(); }
    connectionUse(const connectionUse &) = delete;
    connectionUse &operator=(const connectionUse &) = delete;
    void leave()
    {
        if (conn_)
            counterAdd(conn_->users, -1);
        conn_ = nullptr;
    }
    bool refused() const { return refused_; }
    /* The connection's provider while the thread is inside; NULL for a NULL or refused connection. */
    provider *enteredProvider() const { return conn_ ? conn_->provider : nullptr; }

private:
    providerConn *conn_;
    bool refused_ = false;
};

/* Holds a provider's lock for a scope; unlock() ends the hold early. A provider without a lock: nothing. */
class providerLockGuard {
public:
    explicit providerLockGuard(provider *prov) : lock_(prov ? prov->lock : nullptr)
    {
        if (lock_)
            lockAcquire(lock_, 1, 1);
    }
    ~providerLockGuard() { unlock(); }
    providerLockGuard(const providerLockGuard &) = delete;
    providerLockGuard &operator=(const providerLockGuard &) = delete;
    void unlock()
    {
        if (lock_)
            lockRelease(lock_);
        lock_ = nullptr;
    }

private:
    vxLock *lock_;
};

/* The route choice, the provider start and, for a tracked start, the entry into the job track. */
vxStatus startJobInternal(gridParms *gp, providerConn *conn, hostJobParms *parms, job *jb, bool track,
                          vxErrorContext *errObj);

/* One reported state of the job with this ID: moves the tracked job on and tells the host. */
void jobStatusUpdate(providerConn *conn, char16_t *jobID, int32_t jobIDLength, char16_t *host, int32_t hostLength,
                     int32_t state);

/*
 * Provider text (OS encoding) as a new NUL-terminated UTF-16 pool text. An
 * absent or empty text gives 0 with *out NULL and *outLength 0. On failure
 * nothing is left behind.
 */
vxStatus kernelTextFromProvider(gridParms *gp, const providerText *text, char16_t **out, int32_t *outLength);

/* ------------------------------------------- routes of later arrival */

/* Starts a run-as-user job through the connection's grid runner for the job's user. */
vxStatus jobRunnerStartJob(providerConn *conn, hostJobParms *parms, job *jb);
/* Withdraws a run-as-user job through its runner ("[KILLJOB]"), ending the runner with its last job. */
vxStatus jobRunnerKillJob(providerConn *conn, job *jb);
/* The Java provider's start, cancel and changed-jobs pass. */
vxStatus javaStartJob(providerConn *conn, jobDesc *desc, job *jb);
vxStatus javaDestroyJob(providerConn *conn, const char16_t *jobID, int32_t jobIDLength, vxErrorContext *errObj);
void javaJobStatusCheck(providerConn *conn);

#endif

#endif
