// The one interface between the client library's C functions and a batch
// system. The local back end talks to lsfbatchd over its socket; the Slurm
// back end serves the same calls from a Slurm cluster.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../common/records.h"

namespace lsflocal {

// Outcome of a call: both numbers 0 on success; detail says more for people, and what, when set, says what
// happened in place of the number's own text.
struct Status {
    int lsberr = 0;
    int lserr = 0;
    std::string detail;
    std::string what;
    bool ok() const { return lsberr == 0 && lserr == 0; }
};

// Which caller asks for hosts: decides the injected failures and the error
// family (LIM numbers for the base calls, batch numbers for the batch call).
enum class HostQuery { Batch, HostInfo, Load };

struct SubmitRequest {
    std::string command, queue, jobName, resReq, cwd, inFile, outFile, errFile;
    std::string project, userGroup, jobGroup, sla, app, subAdditional;
    std::vector<std::string> askedHosts;
    std::vector<std::string> environment;  // NAME=VALUE
    int32_t numProcessors = 1, maxNumProcessors = 1, userPriority = 0, runLimit = 0;
    int64_t beginTime = 0;  // seconds since 1970; 0: at once
    bool exclusive = false, rerunnable = false;
};

struct JobQuery {
    std::vector<int64_t> ids;  // empty: any
    std::string name, user, queue, host;
    int32_t selection = 0;     // CUR_JOB, ALL_JOB, ...
    uint32_t fieldMask = ~0u;  // bits of LSFLOCAL_COL_* (lsflocal.h)
};

struct RsvRequest {
    int32_t options = 0;
    std::string user, resReq;
    int32_t minSlots = 1, maxSlots = 1;
    int64_t begin = 0, end = 0;
    std::vector<std::string> hosts;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual Status ping(bool start) = 0;
    virtual Status hosts(HostQuery kind, const std::string &resReq, const std::vector<std::string> &names,
                         std::vector<HostRec> &out) = 0;
    virtual Status queues(const std::vector<std::string> &names, std::vector<QueueRec> &out) = 0;
    virtual Status submit(const SubmitRequest &req, int64_t &jobId, std::string &queue) = 0;
    // A job query's answer, in wire form.
    virtual Status answerJobs(const JobQuery &query, JobAnswer &out) = 0;
    // The calling thread has closed its job information, or opens new job information: its next job query looks
    // at the batch system afresh.
    virtual void endJobQueries() {}
    virtual Status kill(int64_t jobId) = 0;
    virtual Status addReservation(const RsvRequest &req, std::string &id) = 0;
    virtual Status removeReservation(const std::string &id) = 0;
    virtual Status clusterInfo(std::string &cluster, std::string &master) = 0;
    // Controls of the local service (tests, lsfctl): args after the operation name.
    virtual Status control(const std::string &op, const std::vector<std::string> &args, std::string &text) = 0;
    virtual Status shutdown() = 0;
    // The text of a pending reason that only this back end gives; empty when it gives none such.
    virtual std::string pendingReasonText(int32_t reason) {
        (void)reason;
        return std::string();
    }
};

// The back end of this process, chosen by LSF_LOCAL_BACKEND at the first call: "local" (the default, the
// local service) or "slurm" (a Slurm cluster through libslurm).
Backend &backend();
std::unique_ptr<Backend> makeLocalBackend();
std::unique_ptr<Backend> makeSlurmBackend();

}  // namespace lsflocal
