#include "slurm_map.h"

#include <slurm/slurm.h>
#include <slurm/slurm_errno.h>

#include <algorithm>
#include <cerrno>

#include "lsbatch.h"
#include "lsfslurm.h"

namespace lsflocal::slurm {

JobState jobStateOf(uint32_t jobState, uint32_t priority, bool hasNodes) {
    JobState s;
    switch (jobState & JOB_STATE_BASE) {
    case JOB_PENDING:
        s.status = priority == 0 ? JOB_STAT_PSUSP : JOB_STAT_PEND;
        return s;
    case JOB_RUNNING: s.status = JOB_STAT_RUN; break;
    case JOB_SUSPENDED: s.status = JOB_STAT_USUSP; break;
    case JOB_COMPLETE: s.status = JOB_STAT_DONE; break;
    case JOB_CANCELLED: s.status = JOB_STAT_EXIT; s.exitInfo = TERM_FORCE_OWNER; break;
    case JOB_TIMEOUT: s.status = JOB_STAT_EXIT; s.exitInfo = TERM_RUNLIMIT; break;
    case JOB_FAILED:
    case JOB_NODE_FAIL:
    case JOB_PREEMPTED:
    case JOB_BOOT_FAIL:
    case JOB_DEADLINE:
    case JOB_OOM: s.status = JOB_STAT_EXIT; break;
    default: s.status = JOB_STAT_UNKWN; return s;
    }
    // A job that ended before it ran (cancelled while pending) has neither hosts nor a start.
    s.started = hasNodes;
    s.ended = s.status == JOB_STAT_DONE || s.status == JOB_STAT_EXIT;
    return s;
}

namespace {

// Whether a value is a wait status of a process that ended: an exit code in bits 8-15, or a signal in bits 0-6
// (with the core dump bit 7) and nothing above.
bool isEndWaitStatus(uint32_t s) {
    uint32_t signal = s & 0x7f;
    return s <= 0xffff && (signal == 0 || ((s & 0xff00) == 0 && signal != 0x7f));
}

}  // namespace

int32_t exitStatusOf(uint32_t exitField, uint16_t stateReason) {
    if (!isEndWaitStatus(exitField)) return 0;
    if (stateReason == FAIL_LAUNCH && (exitField & 0x7f) == 0) return 0;
    return int32_t(exitField);
}

int32_t pendingReasonOf(uint16_t slurmReason) {
    return slurmReason == WAIT_NO_REASON ? 0 : LSFSLURM_PEND_REASON + int32_t(slurmReason);
}

int32_t slurmReasonOf(int32_t pendingReason) {
    int32_t r = pendingReason - LSFSLURM_PEND_REASON;
    return r > 0 && r <= 0xffff - LSFSLURM_PEND_REASON ? r : -1;
}

int32_t hostStatusOf(uint32_t nodeState, uint32_t allocCpus, uint32_t cpus) {
    int32_t bits = 0;
    if (nodeUnavailable(nodeState)) bits |= HOST_STAT_UNAVAIL;
    if (nodeState & NODE_STATE_NO_RESPOND) bits |= HOST_STAT_UNREACH;
    // Drained or failing: closed by the administrator until resumed.
    if (nodeState & (NODE_STATE_DRAIN | NODE_STATE_FAIL)) bits |= HOST_STAT_DISABLED | HOST_CLOSED_BY_ADMIN;
    // Full only when every CPU is allocated. slurmctld sends a partly used node as ALLOCATED too (its client
    // tools call it "mixed" from the CPU count), so only an ALLOCATED node without a count of its CPUs in use is
    // taken as wholly used.
    bool counted = cpus > 0 && allocCpus > 0;
    if (counted ? allocCpus >= cpus : (nodeState & NODE_STATE_BASE) == NODE_STATE_ALLOCATED) bits |= HOST_STAT_FULL;
    return bits;
}

bool nodeUnavailable(uint32_t nodeState) {
    uint32_t base = nodeState & NODE_STATE_BASE;
    return base == NODE_STATE_DOWN || base == NODE_STATE_UNKNOWN ||
           (nodeState & (NODE_STATE_NO_RESPOND | NODE_STATE_POWERED_DOWN | NODE_STATE_POWERING_DOWN)) != 0;
}

int32_t queueStatusOf(uint16_t stateUp) {
    return ((stateUp & PARTITION_SUBMIT) ? QUEUE_STAT_OPEN : 0) | ((stateUp & PARTITION_SCHED) ? QUEUE_STAT_ACTIVE : 0);
}

uint32_t timeLimitOf(int32_t runLimitSeconds) {
    return runLimitSeconds > 0 ? uint32_t((int64_t(runLimitSeconds) + 59) / 60) : NO_VAL;
}

Status statusOf(int e, Call call) {
    std::string detail = std::string("Slurm: ") + slurm_strerror(e);
    auto is = [e](std::initializer_list<int> codes) { return std::find(codes.begin(), codes.end(), e) != codes.end(); };
    // Cannot reach slurmctld or prove who asks: the service is not answering.
    if ((e >= SLURM_COMMUNICATIONS_CONNECTION_ERROR && e <= SLURM_PROTOCOL_AUTHENTICATION_ERROR) ||
        (e >= SLURMCTLD_COMMUNICATIONS_CONNECTION_ERROR && e <= SLURMCTLD_COMMUNICATIONS_SHUTDOWN_ERROR) ||
        (e >= ESLURM_AUTH_CRED_INVALID && e <= ESLURM_AUTH_SKIP) || e == SLURM_COMMUNICATIONS_MISSING_SOCKET_ERROR ||
        is({ECONNREFUSED, EHOSTUNREACH, ENETUNREACH}))
        return {LSBE_CONN_REFUSED, 0, detail};
    if (is({SLURM_PROTOCOL_SOCKET_IMPL_TIMEOUT, ETIMEDOUT})) return {LSBE_TIME_OUT, 0, detail};
    // Slurm cannot take the request now and says to try again: its job table is full (MaxJobCount), or it could
    // not make the job's record. Like a time-out this passes, and has a time-out's number; its text says what it is.
    if (is({EAGAIN, ESLURM_ERROR_ON_DESC_TO_RECORD_COPY}))
        return {LSBE_TIME_OUT, 0, detail,
                call == Call::Submit ? "The batch system is temporarily unable to accept the job"
                                     : "The batch system is temporarily unable to take the request"};
    if (e >= SLURM_PROTOCOL_SOCKET_IMPL_ZERO_RECV_LENGTH && e <= SLURM_PROTOCOL_SOCKET_ZERO_BYTES_SENT)
        return {LSBE_PROTOCOL, 0, detail};
    if (is({ESLURM_INVALID_NODE_NAME})) return {LSBE_BAD_HOST, 0, detail};
    if (is({ESLURM_INVALID_TIME_VALUE})) return {LSBE_BAD_TIME, 0, detail};
    switch (call) {
    case Call::Submit:
        if (is({ESLURM_INVALID_PARTITION_NAME, ESLURM_DEFAULT_PARTITION_NOT_SET, ESLURM_ACCESS_DENIED,
                ESLURM_JOB_MISSING_REQUIRED_PARTITION_GROUP, ESLURM_INVALID_ACCOUNT}))
            return {LSBE_QUEUE_USE, 0, detail};
        if (is({ESLURM_PARTITION_NOT_AVAIL})) return {LSBE_QUEUE_CLOSED, 0, detail};
        if (is({ESLURM_INVALID_FEATURE})) return {LSBE_BAD_RESREQ, 0, detail};
        if (is({ESLURM_REQUESTED_NODE_CONFIG_UNAVAILABLE, ESLURM_REQUESTED_PART_CONFIG_UNAVAILABLE,
                ESLURM_TOO_MANY_REQUESTED_CPUS, ESLURM_INVALID_NODE_COUNT, ESLURM_REQUESTED_NODES_NOT_IN_PARTITION,
                ESLURM_NODE_NOT_AVAIL, ESLURM_BAD_TASK_COUNT}))
            return {LSBE_NO_ENOUGH_HOST, 0, detail};
        break;
    case Call::Query:
    case Call::Kill:
        if (is({ESLURM_INVALID_JOB_ID})) return {LSBE_NO_JOB, 0, detail};
        if (is({ESLURM_ALREADY_DONE})) return {LSBE_JOB_FINISH, 0, detail};
        break;
    case Call::Reserve:
    case Call::Unreserve:
        // Slurm answers "invalid user" to whoever is not one of its operators.
        if (is({ESLURM_RESERVATION_ACCESS, ESLURM_USER_ID_MISSING})) return {LSBE_PERMISSION, 0, detail};
        if (is({ESLURM_RESERVATION_INVALID})) return {LSBE_BAD_RSVID, 0, detail};
        if (is({ESLURM_NODES_BUSY, ESLURM_INVALID_CORE_CNT, ESLURM_RESERVATION_OVERLAP, ESLURM_RESERVATION_BUSY}))
            return {LSBE_FEWER_PROCS, 0, detail};
        break;
    case Call::Connect: break;
    }
    if (is({ESLURM_ACCESS_DENIED, EPERM})) return {LSBE_PERMISSION, 0, detail};
    if (is({ESLURM_USER_ID_MISSING})) return {LSBE_BAD_USER, 0, detail};
    // Slurm refused the request for a reason LSF has no number for.
    return {LSBE_BAD_ARG, 0, detail};
}

Status placementOf(const std::vector<std::string> &asked, const std::vector<std::string> &nodes,
                   const std::vector<bool> &eligible, std::string &required, std::string &excluded) {
    required.clear();
    excluded.clear();
    std::vector<std::string> candidates;
    bool others = false;
    for (std::string name : asked) {
        bool first = !name.empty() && name.back() == '!';
        if (first) name.pop_back();
        if (name == "others") {
            others = true;
            continue;
        }
        auto at = std::find(nodes.begin(), nodes.end(), name);
        if (at == nodes.end()) return {LSBE_BAD_HOST, 0, "no such host: " + name};
        if (first) {
            if (!eligible[size_t(at - nodes.begin())])
                return {LSBE_NO_ENOUGH_HOST, 0, "host " + name + " does not satisfy the resource requirement"};
            required += (required.empty() ? "" : ",") + name;
        }
        candidates.push_back(name);
    }
    bool restricted = !candidates.empty() && !others;
    size_t left = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        bool in = eligible[i] && (!restricted || std::find(candidates.begin(), candidates.end(), nodes[i]) !=
                                                     candidates.end());
        if (in) ++left;
        else excluded += (excluded.empty() ? "" : ",") + nodes[i];
    }
    if (left == 0) return {LSBE_NO_ENOUGH_HOST, 0, "no eligible host can run the job"};
    return {};
}

}  // namespace lsflocal::slurm
