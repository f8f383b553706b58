// A job and an advance reservation as the service keeps them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "resreq.h"

namespace lsflocal {

struct Job {
    int64_t id = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    int32_t status = 0;  // JOB_STAT_*
    std::string queue, name, command, cwd, inFile, outFile, errFile, fromHost;
    std::string project, userGroup, jobGroup, sla, app, subAdditional, resReq;
    std::vector<std::string> askedHosts, environment, exHosts;
    int32_t numProcessors = 1, maxProcessors = 1, priority = 0, runLimit = 0;
    bool exclusive = false, rerunnable = false;
    int64_t submitTime = 0, startTime = 0, endTime = 0;
    int64_t beginTime = 0;       // not started before then (seconds since 1970); 0: at once
    int32_t exitStatus = 0, exitInfo = 0;
    int32_t pid = 0;             // its supervisor while it runs (supervise.h)
    uint64_t pidStart = 0;       // the supervisor's start time (clock ticks since boot), against pid reuse
    int32_t jobPid = 0;          // the job's own process (and process group)
    int32_t killReason = 0;      // TERM_FORCE_OWNER or TERM_RUNLIMIT once the service has killed it
    std::string key;             // the submission's idempotency key
    std::vector<int32_t> ctlReasons;  // pending reasons given by a control

    // Not stored: worked out again after a restart.
    std::shared_ptr<const ResReq> req;
    int32_t reason = 0;          // why it pends now
    bool orphan = false;         // running from before a restart: its supervisor is not our child
};

struct Reservation {
    std::string id, user, host;
    uid_t uid = 0;
    int32_t slots = 1;
    int64_t begin = 0, end = 0;
};

}  // namespace lsflocal
