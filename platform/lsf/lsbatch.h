/*
 * LSF client library, batch API: initialisation, batch hosts, queues,
 * submission, job information, pending reasons, kill, advance reservations and
 * the batch error number with its texts.
 *
 * As in lsf.h, every name here is LSF's and the records hold the fields this
 * library fills, in LSF's order. Records returned by the library belong to it
 * and stay valid until the same thread calls the same function again (job
 * records: until that thread's next read, fetch or close); callers never free
 * them. Failures return NULL or a negative number and set lsberrno (and
 * lserrno when the cause is the base library).
 *
 * LSF_VERSION (9, 8, 7, 6; default 9), defined by the includer, hides what the
 * older libraries lack; the records keep one layout for every version:
 *   - 6: no application profile: submit.options3, submit.delOptions3 and
 *        submit.app are unnamed, and SUB3_APP is not defined.
 */
#ifndef LSBATCH_H
#define LSBATCH_H

#include "lsf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- batch error numbers (lsberrno) ---- */
#define LSBE_NO_ERROR 0
#define LSBE_NO_JOB 1               /* no matching job */
#define LSBE_NOT_STARTED 2          /* job not started yet */
#define LSBE_JOB_FINISH 4           /* job already finished */
#define LSBE_BAD_USER 16            /* bad user name */
#define LSBE_PERMISSION 17          /* permission denied */
#define LSBE_BAD_QUEUE 18           /* no such queue */
#define LSBE_QUEUE_CLOSED 20        /* queue closed */
#define LSBE_QUEUE_USE 22           /* user cannot use the queue */
#define LSBE_BAD_HOST 23            /* bad host name */
#define LSBE_UNTRUSTED 33           /* the batch service, or its folder, is not one the user can trust */
#define LSBE_BAD_ARG 35             /* bad argument */
#define LSBE_BAD_TIME 36            /* bad time specification */
#define LSBE_EOF 47                 /* no more records */
#define LSBE_LSLIB 53               /* failure in the base library (see lserrno) */
#define LSBE_SYS_CALL 54            /* system call failed */
#define LSBE_NO_MEM 55              /* out of memory */
#define LSBE_PROTOCOL 60            /* protocol error with the batch service */
#define LSBE_TIME_OUT 63            /* the batch service did not answer in time */
#define LSBE_CONN_REFUSED 65        /* the batch service is not answering */
#define LSBE_BAD_RESREQ 95          /* bad resource requirement */
#define LSBE_NO_ENOUGH_HOST 96      /* not enough eligible hosts */
#define LSBE_FEWER_PROCS 190        /* not enough processors for the reservation */
#define LSBE_BAD_RSVID 191          /* bad reservation ID */
#define LSBE_BEGIN_TIME_INVALID 247 /* the begin time is not later than now */

/* The batch error number of the last failed batch call. */
extern int lsberrno;

/* Text of lsberrno (for LSBE_LSLIB the text of lserrno); library's buffer. */
char *lsb_sysmsg(void);
void lsb_perror(char *usrMsg);

/* Initialises the batch library for appName and makes sure the batch
 * service answers. 0, or -1 (lsberrno). */
int lsb_init(char *appName);

/* ---- batch hosts ---- */
/* hStatus bits */
#define HOST_STAT_OK 0x0
#define HOST_STAT_BUSY 0x1              /* load above threshold */
#define HOST_STAT_WIND 0x2              /* outside its dispatch window */
#define HOST_STAT_DISABLED 0x4          /* closed by the administrator */
#define HOST_STAT_LOCKED 0x8            /* locked */
#define HOST_STAT_FULL 0x10             /* every job slot in use */
#define HOST_STAT_UNREACH 0x20          /* batch daemon unreachable */
#define HOST_STAT_UNAVAIL 0x40          /* host unavailable */
#define HOST_STAT_UNLICENSED 0x80       /* no licence */
#define HOST_STAT_NO_LIM 0x100          /* load service not running */
#define HOST_STAT_EXCLUSIVE 0x200       /* runs an exclusive job */
#define HOST_STAT_LOCKED_MASTER 0x400   /* locked by the master */
#define HOST_STAT_REMOTE_DISABLED 0x800 /* closed by a remote cluster */
#define HOST_STAT_LEASE_INACTIVE 0x1000 /* lease inactive */
#define HOST_STAT_DISABLED_RES 0x4000   /* closed because its execution service is missing */
#define HOST_STAT_LOCKED_EGO 0x10000    /* closed by the resource manager */
#define HOST_CLOSED_BY_ADMIN 0x20000    /* closed by the administrator, kept closed */
#define HOST_STAT_CU_EXCLUSIVE 0x40000  /* compute unit exclusive */

/* Batch host record. */
struct hostInfoEnt {
    char *host;
    int hStatus;    /* HOST_STAT_* bits */
    int *busySched;
    int *busyStop;
    float cpuFactor;
    int nIdx;
    float *load;    /* nIdx load indices, as hostLoad.li */
    float *loadSched;
    float *loadStop;
    char *windows;
    int userJobLimit; /* per-user slot limit (INFINIT_INT: none) */
    int maxJobs;      /* job slots (INFINIT_INT: none) */
    int numJobs;      /* slots used by started and reserved work */
    int numRUN;
    int numSSUSP;
    int numUSUSP;
    int mig;
    int attr;
    float *realLoad;
    int numRESERVE; /* slots held by advance reservations now */
};

/* Batch hosts named in hosts (*numHosts names; NULL or 0: all) that satisfy
 * resReq (NULL or "": no requirement). *numHosts receives the count. NULL on
 * failure: LSBE_BAD_RESREQ for a requirement that cannot be read,
 * LSBE_NO_ENOUGH_HOST when no host satisfies it, LSBE_BAD_HOST for an unknown
 * host name. options: 0. */
struct hostInfoEnt *lsb_hostinfo_ex(char **hosts, int *numHosts, char *resReq, int options);
/* lsb_hostinfo_ex without a requirement. */
struct hostInfoEnt *lsb_hostinfo(char **hosts, int *numHosts);

/* ---- queues ---- */
/* qStatus bits */
#define QUEUE_STAT_OPEN 0x01
#define QUEUE_STAT_ACTIVE 0x02

struct queueInfoEnt {
    char *queue;
    char *description;
    int priority;
    char *userList;   /* users allowed ("all users" when any) */
    char *hostList;   /* hosts of the queue ("all hosts" when any) */
    int userJobLimit; /* per-user slot limit (INFINIT_INT: none) */
    int qStatus;      /* QUEUE_STAT_* */
    int maxJobs;      /* slots of the queue (INFINIT_INT: none) */
    int numJobs;
    int numPEND;
    int numRUN;
    int hostJobLimit; /* per-host slot limit (INFINIT_INT: none) */
    int slotShare;    /* share of the cluster's slots in percent (INFINIT_INT or 0: none) */
};

/* Queue records. queues: *numQueues names (NULL or 0: every queue). hostName,
 * userName: NULL. options: 0. NULL on failure (LSBE_BAD_QUEUE for an unknown
 * queue name). */
struct queueInfoEnt *lsb_queueinfo(char **queues, int *numQueues, char *hostName, char *userName, int options);

/* ---- submission ---- */
/* rLimits positions; -1 is "no limit" */
#define LSF_RLIMIT_CPU 0
#define LSF_RLIMIT_FSIZE 1
#define LSF_RLIMIT_DATA 2
#define LSF_RLIMIT_STACK 3
#define LSF_RLIMIT_CORE 4
#define LSF_RLIMIT_RSS 5
#define LSF_RLIMIT_NOFILE 6
#define LSF_RLIMIT_OPEN_MAX 7
#define LSF_RLIMIT_VMEM 8
#define LSF_RLIMIT_SWAP 8
#define LSF_RLIMIT_RUN 9 /* run time in seconds: the job is killed after it */
#define LSF_RLIMIT_PROCESS 10
#define LSF_RLIMIT_THREAD 11
#define LSF_RLIM_NLIMITS 12
#define DEFAULT_RLIMIT -1

/* submit.options */
#define SUB_JOB_NAME 0x01
#define SUB_QUEUE 0x02
#define SUB_HOST 0x04
#define SUB_IN_FILE 0x08
#define SUB_OUT_FILE 0x10
#define SUB_ERR_FILE 0x20
#define SUB_EXCLUSIVE 0x40
#define SUB_USER_GROUP 0x200
#define SUB_RERUNNABLE 0x4000
#define SUB_HOST_SPEC 0x10000
#define SUB_RES_REQ 0x40000
#define SUB_PROJECT_NAME 0x2000000
/* submit.options2 */
#define SUB2_HOLD 0x01
#define SUB2_JOB_PRIORITY 0x200
#define SUB2_JOB_GROUP 0x40000
#define SUB2_SLA 0x80000
#define SUB2_EXTSCHED 0x100000
#define SUB2_LICENSE_PROJECT 0x200000
/* submit.options3 */
#if LSF_VERSION >= 7
#define SUB3_APP 0x01
#endif
#define SUB3_POST_EXEC 0x10
#define SUB3_CWD 0x40

struct xFile;

/* The submission request. Zero-fill it, then set what the job asks for. */
struct submit {
    int options;       /* SUB_* */
    int options2;      /* SUB2_* */
    char *jobName;     /* SUB_JOB_NAME */
    char *queue;       /* SUB_QUEUE; the default queue "normal" otherwise */
    int numAskedHosts; /* SUB_HOST: asked hosts; "name!" marks the first */
    char **askedHosts; /*   execution host, "others" stands for any other host */
    char *resReq;      /* SUB_RES_REQ, also read when set without it */
    int rLimits[LSF_RLIM_NLIMITS];
    char *hostSpec;
    int numProcessors; /* slots the job needs (at least 1) */
    char *dependCond;
    char *timeEvent;
    time_t beginTime;
    time_t termTime;
    int sigValue;
    char *inFile;  /* SUB_IN_FILE: standard input, relative to cwd */
    char *outFile; /* SUB_OUT_FILE: standard output, relative to cwd */
    char *errFile; /* SUB_ERR_FILE: standard error, relative to cwd */
    char *command; /* the command line; run by /bin/sh -c */
    char *newCommand;
    time_t chkpntPeriod;
    char *chkpntDir;
    int nxf;
    struct xFile *xf;
    char *preExecCmd;
    char *mailUser;
    int delOptions;
    int delOptions2;
    char *projectName; /* SUB_PROJECT_NAME */
    int maxNumProcessors;
    char *loginShell;
    char *userGroup; /* SUB_USER_GROUP */
    char *exceptList;
    int userPriority; /* SUB2_JOB_PRIORITY */
    char *rsvId;
    char *jobGroup; /* SUB2_JOB_GROUP */
    char *sla;      /* SUB2_SLA */
    char *extsched;
    int warningTimePeriod;
    char *warningAction;
    char *licenseProject;
#if LSF_VERSION >= 7
    int options3; /* SUB3_* */
    int delOptions3;
    char *app; /* SUB3_APP: application profile */
#else
    int : 32;
    int : 32;
    long long : 64;
#endif
    int jsdlFlag;
    char *jsdlDoc;
    void *correlator; /* ARM correlator bytes (512-byte buffer); accepted, not used by the local service */
    char *apsString;
    char *postExecCmd;
    char *cwd; /* SUB3_CWD: working directory; the caller's otherwise */
};

struct submitReply {
    char *queue; /* queue of the job, or the one that refused it */
    LS_LONG_INT badJobId;
    char *badJobName;
    int badReqIndx;
};

/* Submits a job: its ID (above 0), or -1 (lsberrno; LSBE_QUEUE_USE for a queue
 * that does not exist or that the user may not use, LSBE_QUEUE_CLOSED,
 * LSBE_BAD_RESREQ, LSBE_NO_ENOUGH_HOST when no host can ever run it).
 * The submission carries LSB_SUB_ADDITIONAL (the esub names) from the
 * caller's environment, as the esub of a submission sees it. */
LS_LONG_INT lsb_submit(struct submit *jobSubReq, struct submitReply *jobSubReply);

/* ---- job information ---- */
/* jobInfoEnt.status */
#define JOB_STAT_NULL 0x00
#define JOB_STAT_PEND 0x01
#define JOB_STAT_PSUSP 0x02
#define JOB_STAT_RUN 0x04
#define JOB_STAT_SSUSP 0x08
#define JOB_STAT_USUSP 0x10
#define JOB_STAT_EXIT 0x20
#define JOB_STAT_DONE 0x40
#define JOB_STAT_PDONE 0x80
#define JOB_STAT_PERR 0x100
#define JOB_STAT_WAIT 0x200
#define JOB_STAT_UNKWN 0x10000

/* jobInfoEnt.exitInfo: why the job ended */
#define TERM_UNKNOWN 0      /* it ended by itself */
#define TERM_RUNLIMIT 5     /* its run limit */
#define TERM_FORCE_OWNER 8  /* a force kill */
#define TERM_ZOMBIE 19      /* its supervisor was killed: exit status unknown */

/* Pending reasons (reasonTb entries). A host-specific reason carries the
 * host's number in its high 16 bits; the reason is the low 16 bits. */
#define PEND_JOB_START_TIME 2     /* the job waits for the begin time it was given */
#define PEND_JOB_NO_PASSWD 17     /* the user's password cannot be obtained */
#define PEND_JOB_LOGON_FAIL 18    /* logon with the user's password failed */
#define PEND_QUE_JOB_LIMIT 303    /* the queue's job slot limit (or its share) is reached */
#define PEND_QUE_USR_JLIMIT 304   /* the user's slot limit in the queue is reached */
#define PEND_NO_MAPPING 608       /* no user account for execution can be determined */
#define PEND_HOST_DISABLED 1301   /* the host is closed */
#define PEND_HOST_JOB_LIMIT 1305  /* the host's job slot limit is reached */
#define PEND_QUE_HOST_JLIMIT 1307 /* the queue's per-host slot limit is reached */
#define PEND_HOST_USR_JLIMIT 1309 /* the host's per-user slot limit is reached */
#define PEND_HOST_USR_SPEC 1311   /* not a host the job asked for */
#define PEND_HOST_NO_USER 1313    /* no such user account */
#define PEND_HOST_ADRSV_ACTIVE 1332 /* the free slots are held by an advance reservation */

struct jobInfoEnt {
    LS_LONG_INT jobId;
    char *user;
    int status;    /* JOB_STAT_* */
    int *reasonTb; /* pending reasons of a pending job */
    int numReasons;
    int reasons;   /* first pending reason, 0 when none */
    int subreasons;
    int jobPid;    /* process group of the running job, 0 otherwise */
    time_t submitTime; /* seconds since 1970 */
    time_t reserveTime;
    time_t startTime; /* 0 until it starts */
    time_t predictedStartTime;
    time_t endTime; /* 0 until it ends */
    time_t lastEvent;
    time_t nextEvent;
    int duration;
    float cpuTime;
    int umask;
    char *cwd;
    char *subHomeDir;
    char *fromHost;
    char **exHosts; /* one entry per slot */
    int numExHosts;
    float cpuFactor;
    int nIdx;
    float *loadSched;
    float *loadStop;
    struct submit submit; /* the request: queue, jobName, command, outFile, errFile, projectName,
                             numProcessors */
    int exitStatus;       /* wait status: exit code in bits 8-15, signal in 0-6 */
    int execUid;
    char *execHome;
    char *execCwd;
    char *execUsername;
    int exitInfo; /* TERM_* */
};

/* Head of an open job information: the number of jobs and their IDs. */
struct jobInfoHead {
    int numJobs;
    LS_LONG_INT *jobIds;
    int numHosts;
    char **hostNames;
    int numClusters;
    char **clusterNames;
    int *numRemoteHosts;
    char ***remoteHosts;
};

struct jobInfoHeadExt {
    struct jobInfoHead *jobInfoHead;
};

/* Job selections (options) of the job information calls */
#define ALL_JOB 0x0001  /* every job */
#define DONE_JOB 0x0002 /* finished jobs */
#define PEND_JOB 0x0004 /* pending jobs */
#define SUSP_JOB 0x0008 /* suspended jobs */
#define CUR_JOB 0x0010  /* unfinished jobs (also when options is 0) */
#define RUN_JOB 0x0040  /* running jobs */

/* Job information of this thread, opened on the jobs that match: jobId (0:
 * any), jobName, userName ("all" or NULL: any user), queueName, hostName (NULL:
 * any), options (a selection above). The number of jobs, or -1 (lsberrno;
 * LSBE_NO_JOB when nothing matches). */
int lsb_openjobinfo(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName, char *hostName,
                    int options);
/* As lsb_openjobinfo; the head of the job information, or NULL (lsberrno;
 * LSBE_NO_JOB when nothing matches). */
struct jobInfoHeadExt *lsb_openjobinfo_a_ext(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName,
                                             char *hostName, int options);
/* The next job record of this thread's open job information, or NULL at the
 * end (LSBE_EOF). more, when not NULL, receives the number of records still to
 * come. jInfoHExt: the head the open gave, or NULL. */
struct jobInfoEnt *lsb_readjobinfo(int *more);
struct jobInfoEnt *lsb_readjobinfo_cond(int *more, struct jobInfoHeadExt *jInfoHExt);
/* Closes this thread's job information (an open one and a batched query). */
void lsb_closejobinfo(void);

/* Batched job query of this thread: numCols column numbers in colIndexs (the
 * record's other members stay 0/NULL; the columns are listed in README.md),
 * and a query text:
 *   "jobIds=(ID,ID,...) options=N"   (options: a selection above; either part
 *                                     may be left out; "user=NAME" and
 *                                     "queue=NAME" narrow further)
 * The head of the answer, or NULL (lsberrno LSBE_BAD_ARG for a text that
 * cannot be read). Job IDs that name no job, that are not whole numbers above
 * 0, or that are longer than 20 characters, are skipped. */
struct jobInfoHeadExt *lsb_queryjobinfo_ext(int numCols, long *colIndexs, char *query);
/* The next record of the batched query, NULL at the end. more may be NULL;
 * numCols, colIndexs and query are those of the query. */
struct jobInfoEnt *lsb_fetchjobinfo_ext(int *more, int numCols, long *colIndexs, char *query,
                                        struct jobInfoHeadExt *jInfoHExt);

/* Text of pending reasons for a log: numReasons codes of rsTb. jInfoH and ld:
 * NULL; clusterId: -1. The buffer belongs to the library. */
struct loadIndexLog {
    int nIdx;
    char **name;
};
char *lsb_pendreason(int numReasons, int *rsTb, struct jobInfoHead *jInfoH, struct loadIndexLog *ld,
                     int clusterId);

/* Force kill: ends the job's whole process group at once (a pending job ends
 * without running). Only the job's owner, root or the service's own user may.
 * 0, or -1 (LSBE_NO_JOB, LSBE_JOB_FINISH, LSBE_PERMISSION). */
int lsb_forcekilljob(LS_LONG_INT jobId);

/* ---- advance reservations ---- */
/* addRsvRequest.options */
#define RSV_OPTION_USER 0x0001 /* a reservation for the user in name */
#define RSV_OPTION_HOST 0x0020 /* on the hosts in askedHosts */

struct addRsvRequest {
    int options; /* RSV_OPTION_* */
    char *name;  /* the user ("DOMAIN\\user" is read as user) */
    struct {
        int minNumProcs;
        int maxNumProcs;
    } procRange; /* slots to hold */
    int numAskedHosts;
    char **askedHosts;
    char *resReq;     /* "" or NULL: none */
    char *timeWindow; /* "BEGIN-END", seconds since 1970 */
};

/* Adds a reservation; rsvId (a caller's buffer of 80 bytes or more) receives
 * its ID. 0, or -1 (LSBE_BEGIN_TIME_INVALID when BEGIN is not later than now,
 * LSBE_FEWER_PROCS, LSBE_BAD_HOST, LSBE_BAD_TIME, LSBE_PERMISSION for another
 * user's). */
int lsb_addreservation(struct addRsvRequest *request, char *rsvId);
/* Removes a reservation by ID. 0, or -1 (LSBE_BAD_RSVID, LSBE_PERMISSION). */
int lsb_removereservation(char *rsvId);

#ifdef __cplusplus
}
#endif

#endif
