// Job submission: one jobDesc and its options become one batch submission, retried, and a job node that the
// status pass follows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobs.h"
#include "lsfapi.h"

namespace {

// lsb_submit is tried up to five times, sleeping between failed attempts but not after the last
// one.
constexpr int submitAttempts = 5;
constexpr size_t handleCapacity = 32; // the low 32 bits of the job ID in decimal, and more
constexpr const char *esubVariable = "LSB_SUB_ADDITIONAL";

// The esub names reach an LSF submission through LSB_SUB_ADDITIONAL in the submitting process's environment, as
// bsub -a hands them on. The value holds for this submission only: the caller's own value, or none, comes back.
struct esubSetting {
    // True only after set succeeded, so the destructor touches the environment only when this
    // submission changed it.
    bool active = false;
    char *previous = nullptr; // the caller's value; NULL when it had none

    esubSetting() = default;
    esubSetting(const esubSetting &) = delete;
    esubSetting &operator=(const esubSetting &) = delete;
    // Puts back the caller's value, or removes the variable if there was none. It runs when the
    // submission ends, after lsb_submit has read the environment.
    ~esubSetting() {
        if (active) {
            if (previous != nullptr)
                setenv(esubVariable, previous, 1);
            else
                unsetenv(esubVariable);
        }
        plugFree(previous);
    }
    // False when the caller's value cannot be kept or the new one cannot be set.
    bool set(providerContext *context, const char *value) {
        // If the current value cannot be copied, nothing has changed yet. If setenv then fails,
        // active stays false and only the copy is freed.
        const char *current = std::getenv(esubVariable);
        if (current != nullptr && (previous = dupString(context, current)) == nullptr)
            return false;
        if (setenv(esubVariable, value, 1) != 0)
            return false;
        active = true;
        return true;
    }
};

// Everything startJob allocates for one submission, released however it ends.
struct submission {
    // The request points into these option texts, so they must stay alive until lsb_submit
    // returns, which the submission's lifetime ensures.
    gridOptions options{};
    char *requirement = nullptr;
    char *commandLine = nullptr;
    char **askedHosts = nullptr; // the array only: its texts belong to the options or the jobDesc
    unsigned char *correlator = nullptr;
    char *tiling = nullptr;
    // Used as askedHosts either for the single option host or for the MPI master followed by
    // "others".
    const char *singleHost[2] = {nullptr, nullptr};
    esubSetting esub;

    submission() = default;
    submission(const submission &) = delete;
    submission &operator=(const submission &) = delete;
    ~submission() {
        plugFree(askedHosts);
        plugFree(correlator);
        plugFree(tiling);
        plugFree(requirement);
        plugFree(commandLine);
        freeOpts(&options);
    }
};

// The command, then each argument after one blank.
char *buildCommandLine(const jobDesc *job) {
    // One byte for the terminator and one blank per argument: "ls" with "-l" and "/tmp" needs
    // 2+1+3+5 = 11 bytes for "ls -l /tmp". An empty or NULL argument adds only its blank.
    size_t size = static_cast<size_t>(job->command.length) + 1;
    for (int32_t i = 0; i < job->argumentCount; ++i)
        size += static_cast<size_t>(job->arguments[i].length > 0 ? job->arguments[i].length : 0) + 1;
    auto *line = static_cast<char *>(plugAlloc(size));
    if (line == nullptr)
        return nullptr;
    char *at = line;
    std::memcpy(at, job->command.text, static_cast<size_t>(job->command.length));
    at += job->command.length;
    for (int32_t i = 0; i < job->argumentCount; ++i) {
        *at++ = ' ';
        const providerText &argument = job->arguments[i];
        if (argument.text != nullptr && argument.length > 0) {
            std::memcpy(at, argument.text, static_cast<size_t>(argument.length));
            at += argument.length;
        }
    }
    *at = '\0';
    return line;
}

// The hosts the job asks for, the MPI master (as "name!") first when it is among them. NULL when the array
// cannot be allocated.
char **createHostList(providerContext *context, const jobDesc *job, const gridOptions &options) {
    logMessage(context, lsfplug::logTrace, "didededa.createHostList: Enter");
    // Holds hostCount entries. A master found in the list takes slot 0 and is skipped later, so
    // hosts {a,b,c} with master b become {mpiMasterFirst, a, c}.
    auto *hosts = static_cast<char **>(plugAllocZero(sizeof(char *) * static_cast<size_t>(job->hostCount)));
    if (hosts == nullptr) {
        logMessage(context, lsfplug::logError, "Cannot allocate memory for host list array");
        return nullptr;
    }
    int32_t master = -1;
    // The order is changed only when both forms of the master are set.
    if (options.mpiMaster != nullptr && options.mpiMasterFirst != nullptr) {
        for (int32_t i = 0; i < job->hostCount; ++i)
            if (job->hosts[i].text != nullptr && std::strcmp(job->hosts[i].text, options.mpiMaster) == 0) {
                master = i;
                break;
            }
    }
    int32_t at = 0;
    if (master >= 0) {
        logMessage(context, lsfplug::logInfo, "didededa.createHostList: mpiMaster in list at index %d", master);
        hosts[at++] = options.mpiMasterFirst;
    }
    for (int32_t i = 0; i < job->hostCount; ++i)
        if (i != master)
            hosts[at++] = job->hosts[i].text;
    return hosts;
}

// Closed or unusable queues map to PROVIDER_E_QUEUE and a bad requirement to PROVIDER_E_RESOURCE;
// every other error maps to PROVIDER_E_SUBMIT.
int32_t resultOfSubmitError(int error) {
    if (error == LSBE_QUEUE_CLOSED || error == LSBE_QUEUE_USE)
        return PROVIDER_E_QUEUE;
    if (error == LSBE_BAD_RESREQ)
        return PROVIDER_E_RESOURCE;
    return PROVIDER_E_SUBMIT;
}

} // namespace

// Steps run in order: options, requirement, command line, slot count, job node, request fields,
// submission, indexing. Early returns leave the submission's buffers to its destructor. Once the
// node exists, every failure frees it with freeJob. On success *handle points into the node.
int32_t startJob(providerContext *context, pluginConnection *connection, jobDesc *job, jobHandle **handle) {
    if (handle != nullptr)
        *handle = nullptr;
    if (job == nullptr || connection == nullptr || handle == nullptr)
        return PROVIDER_E_ARGUMENT;

    submission s;
    parseOpts(context, job->jobOptions.text, connection, &s.options);
    const gridOptions &opts = s.options;
    if (assembleRequirement(context, job->resources, job->resourceCount, &opts, &s.requirement) != PROVIDER_OK)
        return PROVIDER_E_NOMEM;

    if (job->command.text == nullptr || job->command.length <= 0)
        return PROVIDER_E_ARGUMENT;
    s.commandLine = buildCommandLine(job);
    if (s.commandLine == nullptr) {
        logMessage(context, lsfplug::logInfo, "Cannot allocate memory for command line");
        return PROVIDER_E_NOMEM;
    }

    int32_t slots = 0;
    // Passing true lets the count reuse answers kept by earlier starts on this connection and keep
    // new ones.
    int32_t result = getNumNodesInternal(context, connection, s.requirement, opts.queue, &slots, true);
    if (result != PROVIDER_OK)
        return result;
    // With no slots the job is not submitted at all.
    if (slots == 0)
        return PROVIDER_E_RESOURCE;

    auto *node = static_cast<jobNode *>(plugAllocZero(sizeof(jobNode)));
    if (node == nullptr)
        return PROVIDER_E_NOMEM;
    node->connection = connection;
    node->context = context;
    node->lastState = JOB_STATE_PENDING;
    node->monitored = (job->flags & JOBDESC_NO_MONITOR) ? 0 : 1;
    node->handle.text = static_cast<char *>(plugAllocZero(handleCapacity));
    // The connection's index has room for the node before the job exists: once submitted, it is followed.
    if (node->handle.text == nullptr || !reserveJobNode(connection)) {
        freeJob(context, node);
        return PROVIDER_E_NOMEM;
    }

    submit request;
    // Zeroing clears every option word, so only the flags set below reach the batch system.
    std::memset(&request, 0, sizeof request);
    submitReply reply;
    std::memset(&reply, 0, sizeof reply);
    // Every limit starts at the default; only the run limit may be set below.
    for (int &limit : request.rLimits)
        limit = DEFAULT_RLIMIT;
    request.numProcessors = 1;
    request.maxNumProcessors = 1;
    request.command = s.commandLine;
    logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting cmd '%s'", s.commandLine);

    if (opts.stdOutput != 0) {
        request.options |= SUB_OUT_FILE | SUB_ERR_FILE;
        // The output and error files get these fixed names whenever stdOutput is set.
        request.outFile = const_cast<char *>("zolgrid.stdout");
        request.errFile = const_cast<char *>("zolgrid.stderr");
    }
    // A job name from the options takes precedence over the jobDesc's name.
    const char *jobName = opts.jobName != nullptr ? opts.jobName : job->jobName.text;
    if (jobName != nullptr) {
        request.options |= SUB_JOB_NAME;
        request.jobName = const_cast<char *>(jobName);
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job with name '%s'", jobName);
    }
    if (opts.queue != nullptr) {
        request.options |= SUB_QUEUE;
        request.queue = opts.queue;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job to queue '%s'", opts.queue);
    }
    if (opts.jobGroup != nullptr) {
        request.options2 |= SUB2_JOB_GROUP;
        request.jobGroup = opts.jobGroup;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job to job group '%s'", opts.jobGroup);
    }
    if (opts.sla != nullptr) {
        request.options2 |= SUB2_SLA;
        request.sla = opts.sla;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job to sla '%s'", opts.sla);
    }
    if (opts.project != nullptr) {
        request.options |= SUB_PROJECT_NAME;
        request.projectName = opts.project;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job to project '%s'", opts.project);
    }
    // A host list from the jobDesc, or the MPI master pair, later replaces this single asked host.
    if (opts.host != nullptr) {
        request.options |= SUB_HOST;
        s.singleHost[0] = opts.host;
        request.numAskedHosts = 1;
        request.askedHosts = const_cast<char **>(s.singleHost);
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job to host '%s'", opts.host);
    }
    if (opts.userGroup != nullptr) {
        request.options |= SUB_USER_GROUP;
        request.userGroup = opts.userGroup;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job to user group '%s'",
                   opts.userGroup);
    }
    if (opts.exclusive != 0) {
        request.options |= SUB_EXCLUSIVE;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job for exclusive execution");
    }
    if (opts.priority > 0) {
        request.options2 |= SUB2_JOB_PRIORITY;
        request.userPriority = opts.priority;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job with priority %d", opts.priority);
    }
    if (opts.runLimit > 0) {
        request.rLimits[LSF_RLIMIT_RUN] = opts.runLimit;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job with run limited to %d seconds",
                   opts.runLimit);
    }
#if LSF_VERSION >= 7
    if (opts.app != nullptr) {
        request.options3 |= SUB3_APP;
        request.app = opts.app;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job with app template set to %s",
                   opts.app);
    }
#endif
    // The tiling step may later point resReq at a longer copy of this text.
    if (s.requirement != nullptr) {
        request.options |= SUB_RES_REQ;
        request.resReq = s.requirement;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job with resource string '%s'",
                   s.requirement);
    }

    if (job->armCorrelator.text != nullptr && job->armCorrelator.length > 0) {
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Submitting job with ARMcorr '%s'",
                   job->armCorrelator.text);
        s.correlator = static_cast<unsigned char *>(plugAllocZero(correlatorSize));
        // If allocation or decoding fails, the correlator stays NULL and the job is submitted
        // without one.
        if (s.correlator != nullptr &&
            decodeCorrelator(job->armCorrelator.text, job->armCorrelator.length, s.correlator) < 0) {
            plugFree(s.correlator);
            s.correlator = nullptr;
        }
        request.correlator = s.correlator;
    }

    if (job->hostCount > 0 && job->hosts != nullptr) {
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Adding lists of hosts");
        s.askedHosts = createHostList(context, job, opts);
        if (s.askedHosts == nullptr) {
            // Submitting without the hosts the job asks for would run it where it must not run.
            freeJob(context, node);
            return PROVIDER_E_NOMEM;
        }
        request.options |= SUB_HOST;
        request.numAskedHosts = job->hostCount;
        request.askedHosts = s.askedHosts;
    }

    if (job->flags & JOBDESC_RESTART)
        request.options |= SUB_RERUNNABLE;

    if (opts.maxPendingTime != 0) {
        logMessage(context, lsfplug::logInfo, "didededa.startJob: Setting max pending time to %d",
                   opts.maxPendingTime);
        // Stored only on the node for the status pass; it is not part of the request.
        node->maxPendingTime = opts.maxPendingTime;
    }

    if (job->flags & JOBDESC_MPI) {
        // At least one processor: mpiProcesses 0 gives 1, and 8 gives 8.
        int32_t processes = job->mpiProcesses > 1 ? job->mpiProcesses : 1;
        request.numProcessors = processes;
        request.maxNumProcessors = processes;
        if (opts.mpiEsub != nullptr) {
            logMessage(context, lsfplug::logInfo, "didededa.startJob: Adding mpiEsub %s", opts.mpiEsub);
            if (!s.esub.set(context, opts.mpiEsub)) {
                freeJob(context, node);
                return PROVIDER_E_NOMEM;
            }
        }
        // The master pair is used only when the jobDesc gave no host list of its own.
        if (opts.mpiMaster != nullptr && s.askedHosts == nullptr) {
            if (opts.mpiMasterFirst == nullptr) {
                freeJob(context, node);
                return PROVIDER_E_NOMEM;
            }
            logMessage(context, lsfplug::logInfo, "didededa.startJob: Adding mpiMaster %s", opts.mpiMaster);
            s.singleHost[0] = opts.mpiMasterFirst;
            s.singleHost[1] = "others";
            request.options |= SUB_HOST;
            request.numAskedHosts = 2;
            request.askedHosts = const_cast<char **>(s.singleHost);
        }
        if (job->processesPerHost != 0) {
            logMessage(context, lsfplug::logInfo, "didededa.startJob: Setting tiling to %d per host",
                       job->processesPerHost);
            // The span section is appended to the requirement: "mem>1" with 4 per host gives
            // "mem>1 span[ptile=4]"; with no requirement it gives " span[ptile=4]".
            const char *base = s.requirement != nullptr ? s.requirement : "";
            // Sized for the whole text: a tile count of four or more digits is not cut off.
            int needed = std::snprintf(nullptr, 0, "%s span[ptile=%d]", base, job->processesPerHost);
            s.tiling = static_cast<char *>(plugAlloc(static_cast<size_t>(needed) + 1));
            if (s.tiling == nullptr) {
                freeJob(context, node);
                return PROVIDER_E_NOMEM;
            }
            std::snprintf(s.tiling, static_cast<size_t>(needed) + 1, "%s span[ptile=%d]", base,
                          job->processesPerHost);
            request.resReq = s.tiling;
        }
    }

    LS_LONG_INT jobId = -1;
    for (int attempt = 1; attempt <= submitAttempts; ++attempt) {
        // The option words are put back after a failed call, so each retry sends the same options.
        int options = request.options;
        int options2 = request.options2;
        jobId = lsb_submit(&request, &reply);
        if (jobId >= 0)
            break;
        // The time is read right after the failure, and the sleep waits past that second, so the
        // next attempt falls in a later second.
        int64_t failedAt = clockNow();
        request.options = options;
        request.options2 = options2;
        logMessage(context, lsfplug::logInfo, "didededa.startJob: submit error ls :(%d) %s", lserrno, ls_sysmsg());
        logMessage(context, lsfplug::logInfo, "didededa.startJob: submit error lsb:(%d) %s", lsberrno,
                   lsb_sysmsg());
        if (attempt < submitAttempts)
            sleepUntilAfterSecond(failedAt);
    }
    if (jobId < 0) {
        // The result comes from the error of the last attempt.
        result = resultOfSubmitError(lsberrno);
        reportLibErrors(context);
        freeJob(context, node);
        return result;
    }

    node->jobId = jobId;
    node->submitTime = static_cast<int32_t>(clockNow());
    logMessage(context, lsfplug::logInfo, "didededa.startJob: started job %d, handle=0x%p",
               static_cast<int32_t>(jobId), static_cast<void *>(node));
    // The handle is the job ID cut to 32 bits and written in decimal; the node is indexed only
    // after a successful submission.
    int length = std::snprintf(node->handle.text, handleCapacity, "%d", static_cast<int32_t>(jobId));
    node->handle.length = length;
    *handle = &node->handle;
    appendJobNode(connection, node);
    return PROVIDER_OK;
}
