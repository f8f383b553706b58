// Inside the LSF plug-in: the routines its job slots share (submission, the status pass, status and kill).
#pragma once

#include <cstdint>

#include "plugin.h"

struct jobInfoHeadExt;

// Bytes of the ARM correlator the batch request carries.
constexpr int32_t correlatorSize = 512;

// Decodes the Base64 correlator text into out (correlatorSize bytes). Returns the number of bytes written, or
// -1 when the correlator is to be dropped (bad character, group cut short, more than correlatorSize bytes).
int32_t decodeCorrelator(const char *text, int32_t length, unsigned char *out);

// The providerJobState of a batch job status, as the status pass and getJobStatus see it.
int32_t jobStateOf(int32_t lsfStatus);
// A batch status at which the job has ended (done or exited, with or without post-processing).
bool jobHasEnded(int32_t lsfStatus);
// LSF pending reasons after which a job can never start.
bool isFatalPendingReason(int32_t reason);
// The number of jobs an open job information holds: -1 when the open failed (no head).
int32_t openJobCount(const jobInfoHeadExt *head);

// The decimal value of a handle text, read as a 32-bit number and widened with its sign.
int64_t jobIdOfText(const char *text);

// Joins names with single blanks into a heap text (NULL, 0 when there are none). 0, or 2 when out of memory.
int32_t createHostStr(providerContext *context, int32_t count, char **names, providerText *hosts);

// The time source of the job slots: wall-clock milliseconds since 1970 and a sleep. Tests put in their own.
struct plugClock {
    int64_t (*nowMs)(void *data);
    void (*sleepMs)(void *data, int32_t ms);
    void *data;
};
// Puts in a clock (NULL: the system clock again). Returns the one it replaces.
const plugClock *setPlugClock(const plugClock *clock);
int64_t clockNowMs();
inline int64_t clockNow() { return clockNowMs() / 1000; }
void clockSleepMs(int32_t ms);
// Sleeps until the clock's seconds count is past the given second.
void sleepUntilAfterSecond(int64_t second);

// Makes room in the connection's index for one more node; false when out of memory.
bool reserveJobNode(pluginConnection *connection);
// Appends a node at the tail of its connection's list (reserveJobNode first). freeJob takes a node out again.
void appendJobNode(pluginConnection *connection, jobNode *node);

// A host may destroy or add a job from inside a status callback: a status pass that runs must not touch a node
// that is freed, and may meet a node that is added. freeJob and appendJobNode tell the passes.
void forgetNodeInPass(jobNode *node);
void noteNodeInPass(jobNode *node);
// Releases the first node whose jobId equals the ID, as freeJob does; nothing when there is none.
void releaseJobNode(providerContext *context, pluginConnection *connection, int64_t jobId);
// The first node of the list whose jobId equals the ID (NULL when none).
jobNode *findJobNode(pluginConnection *connection, int64_t jobId);
