/*
 * The test plug-in fakeplug.so. Besides initGrid it exports fakeplugControl,
 * which a test reaches with dlopen/dlsym on the same file: the answers the
 * plug-in gives, and what it saw of its caller.
 */
#ifndef FAKEPLUG_H
#define FAKEPLUG_H

#include <stdint.h>

#include "provider.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKEPLUG_MAX_MESSAGES 8
#define FAKEPLUG_TEXT 256

typedef struct fakeplugState {
    /* Answers, set by the test. */
    int32_t initResult;      /* initGrid's result; nonzero stores no context */
    int32_t nullSlot;        /* 1 to 15: that slot of the table is NULL */
    int32_t major, minor, patch;
    uint32_t flags;          /* the providerFlags word */
    int32_t connectResult;   /* connectGrid's result */
    int32_t nullConnection;  /* 1: a successful connectGrid gives a NULL connection */
    int32_t messageCount;    /* initGrid logs one message per level below */
    int32_t messageLevels[FAKEPLUG_MAX_MESSAGES];
    char messageText[FAKEPLUG_TEXT];   /* the message, sent as it is */

    /* What the plug-in saw. */
    int32_t initCalls, termCalls, connectCalls, disconnectCalls;
    int32_t liveContexts, liveConnections;
    void *lastUserData;
    void *lastConnUser;
    int32_t lastPort, lastTimeout, lastSize;
    char lastHost[FAKEPLUG_TEXT], lastUser[FAKEPLUG_TEXT], lastPassword[FAKEPLUG_TEXT], lastOptions[FAKEPLUG_TEXT];
    int32_t lastPasswordLength;

    /* Jobs. Answers: */
    int32_t acceptJobs;      /* 0: startJob fails with PROVIDER_E_SUBMIT; 1: it makes a job "<jobPrefix><n>" */
    int32_t startResult;     /* with acceptJobs: startJob's result (nonzero makes no job) */
    int32_t emptyHandles;    /* with acceptJobs: the job's handle has no text */
    int32_t destroyResult;   /* destroyJob's result */
    int32_t addMonitorResult;
    char jobPrefix[32];      /* "job" when empty */
    /* What the plug-in saw (read them with fakeplugCount while a status thread runs). */
    int32_t startCalls, destroyCalls, addMonitorCalls, deleteMonitorCalls, statusChecks, liveJobs;
    uint32_t lastJobFlags;
    char lastCommand[FAKEPLUG_TEXT];
    char lastDestroyed[FAKEPLUG_TEXT];

    /* Host slots. Answer: 1 fills slots 5, 6, 11, 12 and 13 too (the host list "hostA", a reservation of
       "hostA", every job running on "hostA"). */
    int32_t hostSlots;
    /* Blocking, set with fakeplugBlock: a call of slot blockSlot (1 to 15) waits until it is set to another;
       blocked counts the calls waiting. */
    int32_t blockSlot, blocked;
} fakeplugState;

/* Puts back the defaults (flags PollsJobStatus | EscapesUnicode, version 1.4.0, everything succeeds) and
   forgets what the plug-in saw; the counts of live tables and connections stay. */
static inline void fakeplugReset(fakeplugState *state)
{
    int32_t liveContexts = state->liveContexts, liveConnections = state->liveConnections;
    fakeplugState fresh = {0};
    *state = fresh;
    state->major = PROVIDER_VERSION_MAJOR;
    state->minor = PROVIDER_VERSION_MINOR;
    state->patch = PROVIDER_VERSION_PATCH;
    state->flags = PollsJobStatus | EscapesUnicode;
    state->liveContexts = liveContexts;
    state->liveConnections = liveConnections;
}

typedef fakeplugState *(*fakeplugControlFn)(void);

/* fakeplugReport(id, hosts, state): a state change that the next jobStatusCheck reports, in order of the
   calls, through the status callback (hosts NULL: none; id NULL forgets every queued change
   and numbers the next jobs from 1 again). fakeplugCount(&field): a counter of the state read
   atomically. fakeplugAwaitChecks(n, ms): waits until n status checks have ended; 1 when they have. */
typedef void (*fakeplugReportFn)(const char *id, const char *hosts, int32_t state);
typedef int32_t (*fakeplugCountFn)(const int32_t *field);
typedef int32_t (*fakeplugAwaitChecksFn)(int32_t count, int32_t milliseconds);
/* fakeplugBlock(slot): calls of that slot wait from now on (0: none waits, and the waiting ones go on).
   fakeplugAwaitBlocked(n, ms): waits until n calls wait in the blocked slot; 1 when they do. */
typedef void (*fakeplugBlockFn)(int32_t slot);
typedef int32_t (*fakeplugAwaitBlockedFn)(int32_t count, int32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif
