/*
 * LSF client library, batch API: initialisation, batch hosts, queues,
 * submission, job information, pending reasons, kill, advance reservations and
 * the batch error number with its texts.
 *
 * Records returned by the library belong to it and stay valid until the next
 * call of the same function (job records: until the next read/fetch or close);
 * callers never free them. Failures return NULL or a negative number and set
 * lsberrno (and lserrno when the cause is the base library).
 *
 * LSF_VERSION (9, 8, 7, 6; default 9), defined by the includer, hides what the
 * older libraries lack; the records keep one layout for every version:
 *   - 6:     no application profile: submit.options3 and submit.app are named
 *            reserved3 and reservedApp, and SUB3_APP is not defined;
 *   - 6, 7:  no clean-up call: lsb_deinit is not declared.
 */
#ifndef LSF_LSBATCH_H
#define LSF_LSBATCH_H

#include "lsf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- batch error numbers (lsberrno) ---- */
#define LSBE_NO_ERROR 0
#define LSBE_NO_JOB 4           /* no matching job */
#define LSBE_NOT_STARTED 5      /* job not started */
#define LSBE_JOB_FINISHED 6     /* job already finished */
#define LSBE_PERMISSION 11      /* permission denied */
#define LSBE_BAD_QUEUE 13       /* no such queue */
#define LSBE_BAD_HOST 14        /* no such host */
#define LSBE_BAD_USER 15        /* no such user */
#define LSBE_QUEUE_CLOSED 20    /* queue closed */
#define LSBE_QUEUE_USE 22       /* user may not use the queue (also: no such queue, on submission) */
#define LSBE_BAD_ARG 30         /* bad argument */
#define LSBE_NO_MEM 31          /* out of memory */
#define LSBE_PROTOCOL 32        /* protocol error with the batch service */
#define LSBE_NO_SERVICE 33      /* the batch service is not answering and could not be started */
#define LSBE_SYS_CALL 34        /* system call failed */
#define LSBE_LSLIB 35           /* failure in the base library (see lserrno) */
#define LSBE_NO_INIT 36         /* lsb_init was not called */
#define LSBE_EOF 37             /* no more records */
#define LSBE_NO_SLOTS 38        /* not enough free slots for the reservation */
#define LSBE_BAD_TIMEWINDOW 39  /* bad time window */
#define LSBE_NO_RSV 40          /* no such reservation */
#define LSBE_BAD_RESREQ 95      /* bad resource requirement syntax */
#define LSBE_NO_ENOUGH_HOST 96  /* not enough eligible hosts */
#define LSBE_RSV_BEGIN_PAST 247 /* reservation begin time is not later than now */
#define LSBE_NUM_ERR 248

/* The batch error number of the last failed batch call (0 after success). */
extern LSF_API int lsberrno;

/* Text of lsberrno (for LSBE_LSLIB the text of lserrno); library's buffer. */
LSF_API char *lsb_sysmsg(void);
LSF_API void lsb_perror(const char *usrMsg);

/* Initialises the batch library for appName and makes sure the batch
 * service answers (starting it when needed). 0, or -1 (lsberrno). */
LSF_API int lsb_init(char *appName);
#if LSF_VERSION >= 8
/* Releases what the library holds (records, the job-information cursor). 0. */
LSF_API int lsb_deinit(void);
#endif

/* ---- batch hosts ---- */
/* hStatus bits */
#define HOST_STAT_OK 0x0
#define HOST_STAT_BUSY 0x1              /* load above threshold */
#define HOST_STAT_WIND 0x2              /* outside its run window */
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
#define HOST_STAT_RESERVED 0x2000       /* reserved */
#define HOST_STAT_LOCKED_EGO 0x4000     /* closed by the resource manager */
#define HOST_STAT_DISABLED_RES 0x10000  /* closed because a resource is missing */
#define HOST_STAT_DISABLED_ADMIN 0x20000 /* closed by the administrator, kept closed */
#define HOST_STAT_CU_EXCLUSIVE 0x40000  /* compute unit exclusive */

/* Batch host record. */
struct hostInfoEnt {
    char *host;
    int hStatus;      /* HOST_STAT_* bits */
    int userJobLimit; /* per-user slot limit (INFINIT_INT: none) */
    int maxJobs;      /* job slots (INFINIT_INT: none) */
    int numJobs;      /* slots used by started and reserved work */
    int numRUN;
    int numSSUSP;
    int numUSUSP;
    int numRESERVE;   /* slots held by advance reservations now */
    float cpuFactor;
    int nIdx;
    float *load;      /* nIdx load indices, as hostLoad.li */
};

/* Batch hosts named in hosts (*numHosts names; NULL or 0: all) that satisfy
 * resReq (NULL or "": no requirement). *numHosts receives the count. NULL on
 * failure: LSBE_BAD_RESREQ for a requirement that cannot be read,
 * LSBE_NO_ENOUGH_HOST when no host satisfies it, LSBE_BAD_HOST for an unknown
 * host name. options: 0. */
LSF_API struct hostInfoEnt *lsb_hostinfo_cond(char **hosts, int *numHosts, char *resReq, int options);
/* lsb_hostinfo_cond without a requirement. */
LSF_API struct hostInfoEnt *lsb_hostinfo(char **hosts, int *numHosts);

/* ---- queues ---- */
/* qStatus bits */
#define QUEUE_STAT_OPEN 0x01
#define QUEUE_STAT_ACTIVE 0x02

struct queueInfoEnt {
    char *queue;
    char *description;
    int priority;
    int qStatus;       /* QUEUE_STAT_* */
    int userJobLimit;  /* per-user slot limit (INFINIT_INT: none) */
    int hostJobLimit;  /* per-host slot limit (INFINIT_INT: none) */
    int maxJobs;       /* slots of the queue (INFINIT_INT: none) */
    int slotShare;     /* share of the cluster's slots in percent (INFINIT_INT or 0: none) */
    int numJobs;
    int numPEND;
    int numRUN;
    char *userList;    /* users allowed ("all users" when any) */
    char *hostList;    /* hosts of the queue ("all hosts" when any) */
};

/* Queue records. queues: *numQueues names (NULL or 0: every queue). hosts,
 * user: NULL. options: 0. NULL on failure (LSBE_BAD_QUEUE for an unknown
 * queue name). */
LSF_API struct queueInfoEnt *lsb_queueinfo(char **queues, int *numQueues, char *hosts, char *user, int options);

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
#define LSF_RLIMIT_RUN 9     /* run time in seconds: the job is killed after it */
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
#define SUB_NOTIFY_END 0x80
#define SUB_NOTIFY_BEGIN 0x100
#define SUB_USER_GROUP 0x200
#define SUB_CHKPNT_PERIOD 0x400
#define SUB_CHKPNT_DIR 0x800
#define SUB_RESTART_FORCE 0x1000
#define SUB_RESTART 0x2000
#define SUB_RERUNNABLE 0x4000
#define SUB_WINDOW_SIG 0x8000
#define SUB_HOST_SPEC 0x10000
#define SUB_DEPEND_COND 0x20000
#define SUB_RES_REQ 0x40000
#define SUB_OTHER_FILES 0x80000
#define SUB_PRE_EXEC 0x100000
#define SUB_LOGIN_SHELL 0x200000
#define SUB_MAIL_USER 0x400000
#define SUB_MODIFY 0x800000
#define SUB_MODIFY_ONCE 0x1000000
#define SUB_PROJECT_NAME 0x2000000
#define SUB_INTERACTIVE 0x4000000
#define SUB_PTY 0x8000000
#define SUB_PTY_SHELL 0x10000000
/* submit.options2 */
#define SUB2_HOLD 0x04
#define SUB2_JOB_CMD_SPOOL 0x80
#define SUB2_JOB_PRIORITY 0x200
#define SUB2_USE_DEF_PROCLIMIT 0x400
#define SUB2_MODIFY_RUN_JOB 0x800
#define SUB2_WARNING_TIME_PERIOD 0x1000
#define SUB2_WARNING_ACTION 0x2000
#define SUB2_JOB_GROUP 0x40000
#define SUB2_SLA 0x80000
#define SUB2_EXTSCHED 0x100000
#define SUB2_LICENSE_PROJECT 0x200000
/* submit.options3 */
#if LSF_VERSION >= 7
#define SUB3_APP 0x01
#endif
#define SUB3_CWD 0x04
#define SUB3_POST_EXEC 0x08

/* The submission request. Zero-fill it, then set what the job asks for. */
struct submit {
    int options;          /* SUB_* */
    int options2;         /* SUB2_* */
#if LSF_VERSION >= 7
    int options3;         /* SUB3_* */
#else
    int reserved3;
#endif
    char *jobName;        /* SUB_JOB_NAME */
    char *queue;          /* SUB_QUEUE; the default queue "normal" otherwise */
    int numAskedHosts;    /* SUB_HOST: asked hosts; "name!" marks the first */
    char **askedHosts;    /*   execution host, "others" stands for any other host */
    char *resReq;         /* SUB_RES_REQ, also read when set without it */
    int rLimits[LSF_RLIM_NLIMITS];
    char *hostSpec;
    int numProcessors;    /* slots the job needs (at least 1) */
    int maxNumProcessors;
    char *dependCond;
    time_t beginTime;
    time_t termTime;
    char *inFile;         /* SUB_IN_FILE: standard input, relative to cwd */
    char *outFile;        /* SUB_OUT_FILE: standard output, relative to cwd */
    char *errFile;        /* SUB_ERR_FILE: standard error, relative to cwd */
    char *command;        /* the command line; run by /bin/sh -c */
    char *projectName;    /* SUB_PROJECT_NAME */
    char *userGroup;      /* SUB_USER_GROUP */
    int userPriority;     /* SUB2_JOB_PRIORITY */
    char *jobGroup;       /* SUB2_JOB_GROUP */
    char *sla;            /* SUB2_SLA */
    char *extsched;
#if LSF_VERSION >= 7
    char *app;            /* SUB3_APP: application profile */
#else
    char *reservedApp;
#endif
    char *cwd;            /* SUB3_CWD: working directory; the caller's otherwise */
    void *correlator;     /* ARM correlator bytes (512-byte buffer); accepted, not used by the local service */
    char *postExecCmd;
};

struct submitReply {
    char *queue;          /* queue of the job, or the one that refused it */
    LS_LONG_INT badJobId;
    char *badJobName;
    int badReqIndx;
};

/* Submits a job: its ID (above 0), or -1 (lsberrno; LSBE_QUEUE_USE for a queue
 * that does not exist or that the user may not use, LSBE_QUEUE_CLOSED,
 * LSBE_BAD_RESREQ, LSBE_NO_ENOUGH_HOST when no host can ever run it).
 * A value stored with lsb_setsubadditional (or the LSB_SUB_ADDITIONAL
 * environment variable) goes with this submission, and the stored value is
 * then cleared. */
LSF_API LS_LONG_INT lsb_submit(struct submit *req, struct submitReply *reply);

/* The esub setter: stores value as LSB_SUB_ADDITIONAL for the next submission
 * of this process (NULL clears it). 0, or -1 (LSBE_NO_MEM). */
#define LSB_SUB_ADDITIONAL "LSB_SUB_ADDITIONAL"
LSF_API int lsb_setsubadditional(const char *value);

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

/* jobInfoEnt.exitInfo */
#define EXIT_NORMAL 0
#define EXIT_KILLED 1        /* ended by a force kill */
#define EXIT_RUNLIMIT 2      /* ended by its run limit */
#define EXIT_UNKNOWN 3       /* the service restarted while it ran: exit status unknown */
#define EXIT_START_FAILED 4  /* the job could not be started */

/* Pending reasons (reasonTb entries) */
#define PEND_NO_SLOTS 1          /* not enough free job slots */
#define PEND_QUEUE_SLOTS 2       /* the queue's slot limit is reached */
#define PEND_QUEUE_USER_SLOTS 3  /* the user's slot limit in the queue is reached */
#define PEND_QUEUE_HOST_SLOTS 4  /* the queue's per-host slot limit is reached */
#define PEND_HOST_USER_SLOTS 5   /* the user's slot limit on the hosts is reached */
#define PEND_HOST_CLOSED 6       /* the hosts are closed */
#define PEND_HOST_RESERVED 7     /* the free slots are reserved for another user */
#define PEND_ASKED_HOSTS 8       /* the asked hosts cannot run it */
#define PEND_QUEUE_SHARE 9       /* the queue's slot share is used */
#define PEND_NO_PASSWD 17        /* the user's password cannot be obtained */
#define PEND_LOGON_FAIL 18       /* logon with the user's password failed */
#define PEND_NO_EXEC_USER 608    /* no user account for execution can be determined */
#define PEND_NO_SUCH_USER 1313   /* no such user account */

struct jobInfoEnt {
    LS_LONG_INT jobId;
    char *user;
    int status;           /* JOB_STAT_* */
    int *reasonTb;        /* pending reasons of a pending job */
    int numReasons;
    int reasons;          /* first pending reason, 0 when none */
    time_t submitTime;    /* seconds since 1970 */
    time_t startTime;     /* 0 until it starts */
    time_t endTime;       /* 0 until it ends */
    int numExHosts;
    char **exHosts;       /* one entry per slot */
    int exitStatus;       /* wait status: exit code in bits 8-15, signal in 0-6 */
    int exitInfo;         /* EXIT_* */
    char *queue;
    char *jobName;
    char *command;
    char *cwd;
    char *outFile;
    char *errFile;
    char *fromHost;
    char *projectName;
    char *subAdditional;  /* LSB_SUB_ADDITIONAL of the submission */
    int numProcessors;
    int jobPid;           /* process group of the running job, 0 otherwise */
};

/* Job selections of lsb_openjobinfo_a_ext and of "options=" in a query */
#define CUR_JOB 0x0000  /* unfinished jobs */
#define ALL_JOB 0x0001  /* every job */
#define DONE_JOB 0x0002 /* finished jobs */
#define PEND_JOB 0x0004 /* pending jobs */
#define SUSP_JOB 0x0008 /* suspended jobs */
#define RUN_JOB 0x0040  /* running jobs */

/* Opens the job-information cursor on the jobs that match: jobId (0: any),
 * jobName, userName ("all" or NULL: any user), queueName, hostName (NULL: any),
 * options (a selection above). The number of jobs, or -1 (lsberrno). A job ID
 * that matches nothing gives 0 (lsberrno LSBE_NO_JOB). */
LSF_API int lsb_openjobinfo_a_ext(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName, char *hostName,
                                  int options);
LSF_API int lsb_openjobinfo(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName, char *hostName,
                            int options);
/* The next job record of the cursor, or NULL at the end (LSBE_EOF). more, when
 * not NULL, receives the number of records still to come. */
LSF_API struct jobInfoEnt *lsb_readjobinfo_cond(int *more);
LSF_API struct jobInfoEnt *lsb_readjobinfo(int *more);
LSF_API void lsb_closejobinfo(void);

/* Fields of the batched query */
#define JOBQ_FIELD_JOBID 0
#define JOBQ_FIELD_STATUS 1
#define JOBQ_FIELD_USER 2
#define JOBQ_FIELD_QUEUE 3
#define JOBQ_FIELD_NUM_EXHOSTS 4
#define JOBQ_FIELD_EXHOSTS 5
#define JOBQ_FIELD_TIMES 6      /* submit, start, end */
#define JOBQ_FIELD_EXIT 7       /* exitStatus, exitInfo */
#define JOBQ_FIELD_REASONS 8
#define JOBQ_FIELD_COUNT 9

/* Batched job query: numFields field numbers (JOBQ_FIELD_*; the record's other
 * members stay 0/NULL), and a query text:
 *   "jobIds=(ID,ID,...) options=N"   (options: a selection above; either part
 *                                     may be left out; "user=NAME" and
 *                                     "queue=NAME" narrow further)
 * The number of matching jobs, or -1 (lsberrno LSBE_BAD_ARG for a text that
 * cannot be read). Unknown job IDs are skipped. */
LSF_API int lsb_queryjobinfo_ext(int numFields, const int *fields, const char *query);
/* The next record of the batched query, NULL at the end. more may be NULL. */
LSF_API struct jobInfoEnt *lsb_fetchjobinfo_ext(int *more);

/* Text of pending reasons for a log: numReasons codes of rsTb. jInfoH and ld:
 * NULL; clusterId: -1. The buffer belongs to the library. */
struct jobInfoHead;
struct loadIndexLog;
LSF_API char *lsb_pendreason(int numReasons, int *rsTb, struct jobInfoHead *jInfoH, struct loadIndexLog *ld,
                             int clusterId);

/* Force kill: ends the job's whole process group at once (a pending job ends
 * without running). Only the job's owner, root or the service's own user may.
 * 0, or -1 (LSBE_NO_JOB, LSBE_JOB_FINISHED, LSBE_PERMISSION). */
LSF_API int lsb_forcekilljob(LS_LONG_INT jobId);

/* ---- advance reservations ---- */
/* addRsvRequest.options */
#define RSV_OPTION_USER 0x0001   /* a reservation for the user in name */
#define RSV_OPTION_GROUP 0x0002
#define RSV_OPTION_SYSTEM 0x0004
#define RSV_OPTION_RECUR 0x0008
#define RSV_OPTION_RESREQ 0x0010
#define RSV_OPTION_HOST 0x0020   /* on the hosts in askedHosts */

#define MAX_RSV_ID_LEN 80

struct _rsvProcRange {
    int minNumProcs;
    int maxNumProcs;
};

struct addRsvRequest {
    int options;                  /* RSV_OPTION_* */
    char *name;                   /* the user ("DOMAIN\\user" is read as user) */
    struct _rsvProcRange procRange; /* slots to hold */
    int numAskedHosts;
    char **askedHosts;
    char *resReq;                 /* "" or NULL: none */
    char *timeWindow;             /* "BEGIN-END", seconds since 1970 */
    char *desc;
};

/* Adds a reservation; rsvId (MAX_RSV_ID_LEN bytes) receives its ID. 0, or -1
 * (LSBE_RSV_BEGIN_PAST when BEGIN is not later than now, LSBE_NO_SLOTS,
 * LSBE_BAD_HOST, LSBE_BAD_TIMEWINDOW, LSBE_PERMISSION for another user's). */
LSF_API int lsb_addreservation(struct addRsvRequest *request, char *rsvId);
/* Removes a reservation by ID. 0, or -1 (LSBE_NO_RSV, LSBE_PERMISSION). */
LSF_API int lsb_removereservation(char *rsvId);

#ifdef __cplusplus
}
#endif

#endif
