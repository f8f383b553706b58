// Inside the LSF plug-in: its records, build variants and the routines its operations share.
// The plug-in has no threads and no locks; every routine runs on the caller's thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "jobindex.h"
#include "provider.h"

// Which LSF client library generation this module is built for (9, 8, 7 or 6).
#ifndef LSFPLUG_LSF
#define LSFPLUG_LSF 9
#endif

namespace lsfplug {

constexpr int lsfGeneration = LSFPLUG_LSF;
// LSF 6 knows fewer host status bits and has no status adjustment.
constexpr bool adjustsHostStatus = lsfGeneration != 6;
// A host that has any of these status bits gives no job slots.
constexpr uint32_t slotExcludeMask = lsfGeneration == 6 ? 0x15eeu : 0x417eeu;
// A host that has any of these status bits is not usable for a host list or a reservation.
constexpr uint32_t usableExcludeMask = lsfGeneration == 6 ? 0x15feu : 0x417feu;
// LSF 6 has no application profiles.
constexpr bool knowsAppProfiles = lsfGeneration != 6;

constexpr int32_t logInfo = 0;
constexpr int32_t logError = 3;
constexpr int32_t logTrace = 4;

constexpr int32_t unlimited = 2147483647;

} // namespace lsfplug

// The parsed option string of a connection or a job. Strings are heap copies owned by the record (NULL when
// not set); numbers are 0 when not set.
struct gridOptions {
    char *queue;
    char *jobGroup;
    char *sla;
    char *project;
    char *host;
    char *userGroup;
    char *reqRes;
    char *mpiEsub;
    char *mpiMaster;
    char *mpiMasterFirst; // mpiMaster followed by "!"
    char *app;
    char *jobName;
    int32_t stdOutput;
    int32_t priority;
    int32_t exclusive;
    int32_t runLimit;
    int32_t jobSlots;
    int32_t ignoreFull;
    int32_t maxPendingTime;
};

// One job the connection follows.
struct jobNode {
    jobNode *next;
    pluginConnection *connection;
    providerContext *context;
    int64_t jobId;
    jobHandle handle; // 32-byte heap text: the low 32 bits of jobId in decimal
    int32_t lastState;
    providerText executionHosts;
    int32_t maxPendingTime;
    int32_t submitTime; // when its pending time began: its submission, or the requeue of a job that had run
    int32_t pendingCheckStart;
    int32_t checkReasons;
    int32_t monitored;
    int32_t requeued; // reported running, and seen pending again since it last ran
};

// The hosts and queue answers of a start's slot count, kept for the starts that follow (slots.cpp).
struct keptHost {
    int32_t status;
    int32_t maxJobs;
    int32_t userJobLimit;
};
struct slotAnswers {
    char *requirement; // what was asked (NULL: none)
    char *queue;       // NULL: the default queue
    int64_t takenMs;   // when, by the plug-in's clock
    int32_t numHosts;
    keptHost *hosts;
    int32_t hostLimit, userLimit, maxSlots, share; // the queue's
};

struct pluginConnection {
    gridOptions options;
    void *connUser;
    jobNode *firstJob;
    jobNode *lastJob;
    char *queryText;
    int32_t queryCapacity;
    // Kept as nodes join and leave the list, so that a status pass need not count them.
    int32_t monitoredCount;    // nodes with monitored set
    size_t monitoredTextBytes; // the lengths of their handle texts
    jobIndex index;            // the first node of each job ID
    slotAnswers *keptSlots;    // NULL: none kept
};

// The context as the plug-in allocates it: the shared part, then the plug-in's own.
struct pluginContext {
    providerContext provider;
    double timeZoneOffset; // seconds east of UTC, daylight saving included
};

// Process heap, through one door so that tests can make an allocation fail.
void *plugAlloc(size_t size);
void *plugAllocZero(size_t size);
void plugFree(void *memory);

void logMessage(providerContext *context, int32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
char *dupString(providerContext *context, const char *text);
// Logs the LIM and the batch error texts at the error level, each when its error number is set.
void reportLibErrors(providerContext *context);

int32_t parseOpts(providerContext *context, char *text, gridOptions *options);
int32_t parseOpts(providerContext *context, char *text, pluginConnection *connection, gridOptions *options);
void freeOpts(gridOptions *options);

int32_t joinResources(int32_t count, const providerText *list, char **joined);
int32_t combineResources(providerContext *context, const gridOptions *options, char **resStr);
// Resource names of a request or job, merged with REQRES, into one requirement (NULL when there is none).
int32_t assembleRequirement(providerContext *context, const providerText *resources, int32_t resourceCount,
                            const gridOptions *options, char **requirement);
// The slots a job with the requirement can have in the queue. keep: a start's count, which may use (and keeps)
// the answers an earlier start got.
int32_t getNumNodesInternal(providerContext *context, pluginConnection *connection, const char *requirement,
                            const char *queue, int32_t *numNodes, bool keep);
// Forgets the kept answers: each status pass does, and disconnectGrid.
void dropSlotAnswers(pluginConnection *connection);

double timeZoneOffset(int64_t now);
// The calling account's name (the effective user), or an empty text when it has none.
void callingUserName(char (&name)[256]);
void freeJob(providerContext *context, jobNode *node);

extern "C" {
int32_t termGrid(providerContext *context);
int32_t connectGrid(providerContext *context, void *connUser, connectParms *parms, pluginConnection **connection);
void disconnectGrid(providerContext *context, pluginConnection *connection);
int32_t getNumNodes(providerContext *context, pluginConnection *connection, jobDesc *job, int32_t *numNodes);
int32_t getHostList(providerContext *context, pluginConnection *connection, hostRequest *request,
                    providerText *hostList);
void freeHostList(providerContext *context, pluginConnection *connection, providerText *hostList);
int32_t startJob(providerContext *context, pluginConnection *connection, jobDesc *job, jobHandle **handle);
int32_t jobStatusCheck(providerContext *context, pluginConnection *connection);
int32_t destroyJob(providerContext *context, pluginConnection *connection, jobHandle *handle);
void getVersion(providerContext *context, int32_t *major, int32_t *minor, int32_t *patch);
int32_t resvHost(providerContext *context, pluginConnection *connection, hostRequest *request, void **reservation,
                 providerBuffer *host);
void freeResvHost(providerContext *context, pluginConnection *connection, void *reservation);
int32_t getJobStatus(providerContext *context, pluginConnection *connection, jobHandle *handle,
                     jobStatusInfo *status);
int32_t addJobToMonitor(providerContext *context, pluginConnection *connection, jobHandle *handle);
int32_t deleteMonitoredJob(providerContext *context, pluginConnection *connection, jobHandle *handle);
}
