// One job's status and its end: the batch status table, getJobStatus and destroyJob.
#include <cstdlib>
#include <cstring>

#include "jobs.h"
#include "lsfapi.h"

namespace {

constexpr double secondsFrom1960To1970 = 315619200.0;
constexpr int32_t destroyWaitSeconds = 5;
constexpr int32_t destroyPollMs = 1000;

double time1960(time_t t, double zoneOffset) {
    if (t == 0)
        return 0.0;
    return static_cast<double>(t) + zoneOffset + secondsFrom1960To1970;
}

// Reads one record of the open job information, trying a second time when the first read gives none.
jobInfoEnt *readRecord(jobInfoHeadExt *head) {
    jobInfoEnt *record = lsb_readjobinfo_cond(nullptr, head);
    if (record == nullptr)
        record = lsb_readjobinfo_cond(nullptr, head);
    return record;
}

// The exit code the caller is given for a record: the job's own (bits 8 to 15 of its wait status); for a job a
// signal ended, JOB_EXIT_SIGNAL plus the signal; -1 for a job that failed with neither (it was ended before its
// command ran, or the batch system could not run it). A job still pending or running has 0.
int32_t exitCodeOf(const jobInfoEnt *record) {
    int32_t signal = record->exitStatus & 0x7f;
    if (signal != 0 && signal != 0x7f)
        return JOB_EXIT_SIGNAL + signal;
    if (record->status == JOB_STAT_EXIT && record->exitStatus == 0)
        return -1;
    return (record->exitStatus >> 8) & 0xff;
}

// What a refused force kill gives: nothing wrong when the job had ended meanwhile; otherwise the batch
// system's reason is logged and the kill fails, so that nobody is told of a kill that did not happen.
int32_t killFailure(providerContext *context, int64_t jobId) {
    if (lsberrno == LSBE_JOB_FINISH) {
        logMessage(context, lsfplug::logInfo, "didededa.destroyJob: job %d done", static_cast<int32_t>(jobId));
        return PROVIDER_OK;
    }
    logMessage(context, lsfplug::logError, "didededa.destroyJob: cannot kill job %d", static_cast<int32_t>(jobId));
    reportLibErrors(context);
    return lsberrno == LSBE_NO_JOB ? PROVIDER_E_ARGUMENT : PROVIDER_E_FAILURE;
}

} // namespace

int32_t jobStateOf(int32_t lsfStatus) {
    switch (lsfStatus) {
    case JOB_STAT_PEND:
    case JOB_STAT_PSUSP:
    case JOB_STAT_WAIT:
        return JOB_STATE_PENDING;
    case JOB_STAT_RUN:
    case JOB_STAT_SSUSP:
    case JOB_STAT_USUSP:
        return JOB_STATE_RUNNING;
    case JOB_STAT_DONE:
    case JOB_STAT_PDONE:
    case JOB_STAT_DONE | JOB_STAT_PDONE:
        return JOB_STATE_DONE;
    case JOB_STAT_EXIT:
    case JOB_STAT_PERR:
    case JOB_STAT_DONE | JOB_STAT_PERR:
        return JOB_STATE_FAILED;
    default:
        return JOB_STATE_UNDETERMINED;
    }
}

bool jobHasEnded(int32_t lsfStatus) {
    switch (lsfStatus) {
    case JOB_STAT_EXIT:
    case JOB_STAT_DONE:
    case JOB_STAT_PDONE:
    case JOB_STAT_DONE | JOB_STAT_PDONE:
    case JOB_STAT_DONE | JOB_STAT_PERR:
        return true;
    default:
        return false;
    }
}

bool isFatalPendingReason(int32_t reason) {
    // A host-specific reason carries the host's number in its high 16 bits: compare the reason alone.
    int32_t code = reason & 0xffff;
    return code == PEND_JOB_NO_PASSWD || code == PEND_JOB_LOGON_FAIL || code == PEND_NO_MAPPING ||
           code == PEND_HOST_NO_USER;
}

int32_t openJobCount(const jobInfoHeadExt *head) {
    if (head == nullptr)
        return -1;
    return head->jobInfoHead != nullptr ? head->jobInfoHead->numJobs : 0;
}

int64_t jobIdOfText(const char *text) {
    // The handle holds the low 32 bits of the job ID: read the number and keep those bits, as a signed value.
    long long value = std::strtoll(text, nullptr, 10);
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value))));
}

int32_t createHostStr(providerContext *context, int32_t count, char **names, providerText *hosts) {
    logMessage(context, lsfplug::logTrace, "didededa.createHostStr: Enter");
    hosts->text = nullptr;
    hosts->length = 0;
    if (names != nullptr && count > 0) {
        size_t size = 0;
        for (int32_t i = 0; i < count; ++i)
            size += (names[i] != nullptr ? std::strlen(names[i]) : 0) + 2;
        auto *text = static_cast<char *>(plugAlloc(size));
        if (text == nullptr) {
            logMessage(context, lsfplug::logError, "Cannot allocate memory for host list string");
            return PROVIDER_E_NOMEM;
        }
        char *at = text;
        for (int32_t i = 0; i < count; ++i) {
            if (i > 0)
                *at++ = ' ';
            if (names[i] != nullptr) {
                size_t length = std::strlen(names[i]);
                std::memcpy(at, names[i], length);
                at += length;
            }
        }
        *at = '\0';
        hosts->text = text;
        hosts->length = static_cast<int32_t>(at - text);
    }
    logMessage(context, lsfplug::logTrace, "didededa.createHostStr: Exit, host=%s",
               hosts->text != nullptr ? hosts->text : "<null>");
    return PROVIDER_OK;
}

int32_t getJobStatus(providerContext *context, pluginConnection *, jobHandle *handle, jobStatusInfo *status) {
    if (status == nullptr)
        return PROVIDER_E_ARGUMENT;
    status->state = JOB_STATE_UNDETERMINED;
    status->hosts = providerText{nullptr, 0};
    status->submitTime = 0.0;
    status->startTime = 0.0;
    status->endTime = 0.0;
    status->exitCode = -1;
    if (handle == nullptr || handle->text == nullptr)
        return PROVIDER_E_ARGUMENT;

    int64_t jobId = jobIdOfText(handle->text);
    logMessage(context, lsfplug::logTrace, "didededa.getJobStatus: getting job %d status", static_cast<int32_t>(jobId));
    if (jobId <= 0)
        return PROVIDER_E_ARGUMENT;

    jobInfoHeadExt *head = lsb_openjobinfo_a_ext(jobId, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
    int32_t opened = openJobCount(head);
    logMessage(context, lsfplug::logTrace, "didededa.getJobStatus: openInfo rc=%d", opened);
    // A query the batch system did not answer (it is out of reach, or refused the caller) says nothing of the job:
    // it fails with the batch system's reason, and only a job the answer does not hold is one it does not know.
    if (opened < 0 && lsberrno != LSBE_NO_JOB) {
        logMessage(context, lsfplug::logError, "didededa.getJobStatus: cannot read job %d", static_cast<int32_t>(jobId));
        reportLibErrors(context);
        return PROVIDER_E_FAILURE;
    }
    jobInfoEnt *record = opened < 0 ? nullptr : readRecord(head);
    if (record == nullptr) {
        if (opened >= 0)
            lsb_closejobinfo();
        logMessage(context, lsfplug::logInfo, "didededa.getJobStatus: no job information");
        return PROVIDER_E_ARGUMENT;
    }

    logMessage(context, lsfplug::logTrace, "didededa.getJobStatus: lsf job status=%d", record->status);
    status->state = jobStateOf(record->status);
    if (record->numExHosts > 0 && record->exHosts != nullptr &&
        createHostStr(context, record->numExHosts, record->exHosts, &status->hosts) != PROVIDER_OK) {
        lsb_closejobinfo();
        return PROVIDER_E_NOMEM;
    }
    double zoneOffset = reinterpret_cast<pluginContext *>(context)->timeZoneOffset;
    status->submitTime = time1960(record->submitTime, zoneOffset);
    status->startTime = time1960(record->startTime, zoneOffset);
    status->endTime = time1960(record->endTime, zoneOffset);
    status->exitCode = exitCodeOf(record);
    lsb_closejobinfo();
    logMessage(context, lsfplug::logTrace, "didededa.getJobStatus: our job status=%d, exitStatus=0x%x",
               status->state, static_cast<unsigned>(status->exitCode));
    return PROVIDER_OK;
}

int32_t destroyJob(providerContext *context, pluginConnection *connection, jobHandle *handle) {
    if (handle == nullptr || handle->text == nullptr)
        return 0;
    int64_t jobId = jobIdOfText(handle->text);
    logMessage(context, lsfplug::logTrace, "didededa.destroyJob: killing job %d", static_cast<int32_t>(jobId));
    bool kill = false;
    int64_t startTime = clockNow();
    int64_t currentTime = startTime;
    if (jobId > 0) {
        for (;;) {
            jobInfoHeadExt *head = lsb_openjobinfo_a_ext(jobId, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
            int32_t opened = openJobCount(head);
            logMessage(context, lsfplug::logTrace, "didededa.destroyJob: openInfo rc=%d", opened);
            jobInfoEnt *record = opened < 0 ? nullptr : readRecord(head);
            if (record == nullptr) {
                if (opened >= 0)
                    lsb_closejobinfo();
                logMessage(context, lsfplug::logInfo, "didededa.destroyJob: no job information");
                kill = true;
                break;
            }
            int jobStatus = record->status;
            lsb_closejobinfo();
            logMessage(context, lsfplug::logTrace, "didededa.destroyJob: job status=%d", jobStatus);
            if (jobHasEnded(jobStatus)) {
                logMessage(context, lsfplug::logInfo, "didededa.destroyJob: job %d done", static_cast<int32_t>(jobId));
                break;
            }
            clockSleepMs(destroyPollMs);
            currentTime = clockNow();
            if (currentTime - startTime >= destroyWaitSeconds) {
                kill = true;
                break;
            }
        }
    }
    currentTime = clockNow();
    logMessage(context, lsfplug::logTrace, "didededa.destroyJob: startTime=%ld, currentTime=%ld",
               static_cast<long>(startTime), static_cast<long>(currentTime));
    int32_t result = PROVIDER_OK;
    if (kill && lsb_forcekilljob(jobId) != 0)
        result = killFailure(context, jobId);
    if (connection != nullptr)
        releaseJobNode(context, connection, jobId);
    return result;
}
