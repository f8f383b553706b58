/*
 * Grid runners: the master's handle on one jobrun process, which starts and
 * kills the jobs of one user on one provider connection, running as that
 * user. Each runner has a thread that owns jobrun and the link to it; callers
 * hand it one command at a time and wait for its result.
 *
 * The link: one TCP connection on the local host, a security handshake of the
 * cipher extension (jobrun proves the link key it was started with, in
 * VX_LINK_KEY), then frames of a 4-byte little-endian length and an
 * enciphered block of UTF-16LE text.
 */
#ifndef CLUSTEX_RUNNER_H
#define CLUSTEX_RUNNER_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "jobs.h"
#include "kerberos_cache.h"
#include "providers.h"
#include "vxcipher.h"
#include "vxkernel.h"
#include "vxsocket.h"

/* Commands of a runner. */
#define RUNNER_COMMAND_NONE 0
#define RUNNER_COMMAND_INIT 1
#define RUNNER_COMMAND_STARTJOB 2
#define RUNNER_COMMAND_KILLJOB 3

/* A reply frame longer than this fails like a failed read. */
#define RUNNER_MAX_FRAME (16u * 1024u * 1024u)

struct jobRunner {
    PROVIDER_TYPE(providerConn) *providerConn;
    vxErrorContext *errorContext;
    void *credentialToken;        /* the user's token: of the newest job started through the runner */
    vxEvent *startCommandEvent;   /* "CLUSTEX grid runner start command event" */
    vxEvent *commandDoneEvent;    /* posted by the thread with the command's status */
    vxEvent *dieEvent;            /* posted to make the thread end */
    vxEvent *threadExitEvent;     /* posted by the kernel with the thread's result */
    vxThread *thread;
    vxLock *commandLock;          /* held for the whole of one command */
    vxEvent *commV4Event;
    vxEvent *commV6Event;
    vxEvent *commReadEvent;
    int64_t jobCount;             /* jobs started through the runner and not yet killed */
    PROVIDER_TYPE(hostJobParms) *hostJobParms;   /* of the command in progress; NULL for a kill */
    PROVIDER_TYPE(job) *job;      /* of the command in progress */
    int32_t command;              /* RUNNER_COMMAND_* in progress */
    int32_t busy;                 /* starts waiting on the thread; the end of the connection stops them
                                     (see jobRunnerStopStarts) */
    uint64_t cacheTag;            /* the unpredictable part of the Kerberos cache's name; 0 until the first */
    krb5CacheFolder cacheFolder;  /* the Kerberos cache's folder: made with the first cache, removed at the end */
};

/* ------------------------------------------------------------ runners */

vxStatus jobRunnerPerformCommand(jobRunner *runner, int32_t command, job *jb, hostJobParms *parms);
vxStatus jobRunnerWaitForCommand(jobRunner *runner);
vxStatus jobRunnerInit(providerConn *conn, jobRunner *runner, void *token, vxErrorContext *errObj);

/* The runner thread's procedure; the argument is the runner. */
vxStatus jobRunnerThread(void *argument);

/* The user's number and group on this system, by the user's name; VX_E_NOT_FOUND for no such user. */
vxStatus systemUser(gridParms *gp, const char16_t *name, int32_t length, uid_t *uid, gid_t *gid);

/* A fault for tests: while above 0, the runner threads close a connection once it has proven the link key, as
   if it had failed, and count this down by one each time (jobrun then connects again). 0 in use. */
extern std::atomic<int32_t> jobRunnerDropProvenConnections;

/*
 * The user's Kerberos credential cache for the runner's current token. With
 * name given, the cache name ("FILE:..." pool text) and its length come back.
 */
vxStatus krb5CreateCC(gridParms *gp, jobRunner *runner, char16_t **name, int32_t *nameLength, vxErrorContext *errObj);

/* ------------------------------------------------------- message I/O */

/* A moment on the monotonic clock in milliseconds, for deadlines; a deadline of 0 is none. */
int64_t runnerClock();
/* Milliseconds left until the deadline (0 when it has passed), or -1 for none. */
int32_t runnerTimeLeft(int64_t deadline);

/* Raw bytes on the connected socket, noticing the runner's die event while waiting, and giving up at the
   deadline (0: none). 0, or nonzero. */
int32_t readExact(jobRunner *runner, vxSocket *socket, uint8_t *buffer, uint32_t *length, int32_t *socketError,
                  int64_t deadline = 0);
int32_t writeExact(vxSocket *socket, const uint8_t *buffer, uint32_t *length, int32_t *socketError);

/* One frame: received and deciphered into the shared buffer (by the deadline, 0: none), or enciphered and
   sent. */
vxStatus readMsg(jobRunner *runner, vxSocket *socket, vxCipherContext *context, uint8_t **buffer, uint32_t *capacity,
                 uint32_t *length, int64_t deadline = 0);
vxStatus writeMsg(jobRunner *runner, vxSocket *socket, vxCipherContext *context, const char16_t *text,
                  uint32_t bytes);

/* The command texts, built into the shared buffer; *length is in bytes. */
vxStatus jobRunnerCreateInitParms(jobRunner *runner, char16_t **buffer, uint32_t *capacity, uint32_t *length);
vxStatus jobRunnerCreateJobParms(jobRunner *runner, char16_t **buffer, uint32_t *capacity, uint32_t *length);
vxStatus jobRunnerCreateKillJobParms(jobRunner *runner, char16_t **buffer, uint32_t *capacity, uint32_t *length);

/* ----------------------------------------------------------- replies */

/* The value of the first field with this tag: *value NULL and *valueLength 0 when the field is absent. */
void parseReplyTag(const char16_t *tag, int32_t tagLength, const char16_t *text, int32_t length,
                   const char16_t **value, int32_t *valueLength);

/* Whether a reply is a success: at least six characters, beginning with "[DONE]". */
bool replyIsSuccess(const char16_t *text, int32_t length);

/* The status of a failure reply: its [STATUS] value's low 32 bits, or GRID_E_PROVIDER when it has none. */
vxStatus replyFailureStatus(const char16_t *text, int32_t length);

/* The job ID of a success reply to "[STARTJOB]", into the runner's job. */
vxStatus jobRunnerParseStartJobResults(jobRunner *runner, const char16_t *text, int32_t length);

#endif
