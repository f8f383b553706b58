// How Slurm's answers read as LSF's, for the states and errors a test cluster does not easily produce.
#include <gtest/gtest.h>
#include <slurm/slurm.h>
#include <slurm/slurm_errno.h>

#include <csignal>

#include "lsbatch.h"
#include "lsfslurm.h"
#include "src/api_state.h"
#include "src/slurm_map.h"

using namespace lsflocal;

namespace {

// Each case feeds jobStateOf a raw Slurm job state, a priority and whether nodes were assigned,
// and checks four things: the LSF status, the exit info, and the started and ended flags. As the
// table shows, a pending job with priority 0 reads as PSUSP, the held case. For a cancelled job,
// only the nodes flag decides whether it counts as started. The JOB_COMPLETING bit OR-ed onto
// JOB_COMPLETE still gives DONE.
TEST(SlurmMap, JobStates) {
    struct Case {
        // slurm is the whole job_state word, flag bits included. priority 0 is the held case.
        // nodes stands for the job having had nodes assigned.
        uint32_t slurm, priority;
        bool nodes;
        int status, exitInfo;
        bool started, ended;
    } cases[] = {
        {JOB_PENDING, 100, false, JOB_STAT_PEND, 0, false, false},
        {JOB_PENDING, 0, false, JOB_STAT_PSUSP, 0, false, false},  // held
        {JOB_RUNNING, 100, true, JOB_STAT_RUN, 0, true, false},
        {JOB_SUSPENDED, 100, true, JOB_STAT_USUSP, 0, true, false},
        {JOB_COMPLETE | JOB_COMPLETING, 100, true, JOB_STAT_DONE, TERM_UNKNOWN, true, true},
        {JOB_FAILED, 100, true, JOB_STAT_EXIT, TERM_UNKNOWN, true, true},
        {JOB_CANCELLED, 100, true, JOB_STAT_EXIT, TERM_FORCE_OWNER, true, true},
        {JOB_CANCELLED, 100, false, JOB_STAT_EXIT, TERM_FORCE_OWNER, false, true},  // before it ran
        {JOB_TIMEOUT, 100, true, JOB_STAT_EXIT, TERM_RUNLIMIT, true, true},
        {JOB_OOM, 100, true, JOB_STAT_EXIT, TERM_UNKNOWN, true, true},
        {JOB_NODE_FAIL, 100, true, JOB_STAT_EXIT, TERM_UNKNOWN, true, true},
    };
    for (const Case &c : cases) {
        // The state prints in hex because flag bits combine with the base state. std::dec switches
        // back before the priority is printed.
        SCOPED_TRACE(testing::Message() << "Slurm state 0x" << std::hex << c.slurm << " priority " << std::dec
                                        << c.priority << (c.nodes ? " with nodes" : ""));
        slurm::JobState s = slurm::jobStateOf(c.slurm, c.priority, c.nodes);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.exitInfo, c.exitInfo);
        EXPECT_EQ(s.started, c.started);
        EXPECT_EQ(s.ended, c.ended);
    }
}

// exitStatusOf keeps a real wait status: 3<<8 = 768, SIGTERM = 15 and 0x80|SIGKILL = 137 (the
// core-dump bit) all come back unchanged. Under FAIL_LAUNCH only the signal survives, and an exit
// of 1<<8 becomes 0. Slurm error numbers, a value of 0x10000 past the low 16 bits, and 0x137f (low
// byte 0x7f, what WIFSTOPPED tests) all give 0.
TEST(SlurmMap, ExitStatusOfAnEndedJob) {
    struct Case {
        const char *what;
        // This is Slurm's exit-code field exactly as a job record holds it. reason is the job's
        // state reason, which decides how the field is read.
        uint32_t field;
        uint16_t reason;
        int32_t exitStatus;
    } cases[] = {
        {"exited 0", 0, WAIT_NO_REASON, 0},
        {"exited 3", 3 << 8, FAIL_EXIT_CODE, 3 << 8},
        {"ended by SIGTERM (Slurm 0:15)", SIGTERM, WAIT_NO_REASON, SIGTERM},
        {"ended by SIGKILL with a core dump", 0x80 | SIGKILL, WAIT_NO_REASON, 0x80 | SIGKILL},
        // Slurm calls a batch script that a signal ended a launch failure: the signal is kept.
        {"JobLaunchFailure, a signal", SIGTERM, FAIL_LAUNCH, SIGTERM},
        {"JobLaunchFailure, exited", 1 << 8, FAIL_LAUNCH, 0},
        // The output could not be opened: Slurm's error number, not a wait status.
        {"ESLURMD_IO_ERROR", ESLURMD_IO_ERROR, FAIL_LAUNCH, 0},
        {"an error number under another reason", ESLURMD_IO_ERROR, WAIT_NO_REASON, 0},
        {"beyond 16 bits", 0x10000, WAIT_NO_REASON, 0},
        {"a stopped status", 0x137f, WAIT_NO_REASON, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(slurm::exitStatusOf(c.field, c.reason), c.exitStatus);
    }
}

// hostStatusOf turns a node state plus its in-use CPUs out of 8 into LSF host status bits. The
// loop then runs those bits through the plug-in's two masks. With ALLOCATED, 7 of 8 in use gives
// 0, so the node is listed and counted. 8 of 8 gives HOST_STAT_FULL, which is not listed but still
// counted. The two masks differ only in 0x10, which is how a status can block listing yet keep the
// node's slots.
TEST(SlurmMap, NodesAsTheyCountForThePlugin) {
    // The plug-in's masks: a host adds slots unless its status has any of 0x417ee (after it clears 0x4 alone),
    // and is listed unless any of 0x417fe.
    struct Case {
        uint32_t state, alloc;
        int bits;
        bool listed, counted;
    } cases[] = {
        {NODE_STATE_IDLE, 0, 0, true, true},
        // slurmctld sends a partly used node as ALLOCATED, with the CPUs in use: usable while one is free.
        {NODE_STATE_ALLOCATED, 1, 0, true, true},
        {NODE_STATE_ALLOCATED, 7, 0, true, true},
        {NODE_STATE_ALLOCATED, 8, HOST_STAT_FULL, false, true},
        {NODE_STATE_ALLOCATED | NODE_STATE_DRAIN, 3, HOST_STAT_DISABLED | HOST_CLOSED_BY_ADMIN, false, false},
        // Without a count of the CPUs in use an ALLOCATED node is taken as wholly used.
        {NODE_STATE_ALLOCATED, 0, HOST_STAT_FULL, false, true},
        {NODE_STATE_IDLE | NODE_STATE_DRAIN, 0, HOST_STAT_DISABLED | HOST_CLOSED_BY_ADMIN, false, false},
        {NODE_STATE_DOWN, 0, HOST_STAT_UNAVAIL, false, false},
        {NODE_STATE_IDLE | NODE_STATE_NO_RESPOND, 0, HOST_STAT_UNAVAIL | HOST_STAT_UNREACH, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "node state 0x" << std::hex << c.state << ", " << std::dec << c.alloc
                                        << " of 8 CPUs in use");
        // 8 is the node's total CPU count, and alloc is compared against it.
        int bits = slurm::hostStatusOf(c.state, c.alloc, 8);
        EXPECT_EQ(bits, c.bits);
        // A host is listed only when none of the 0x417fe bits is set.
        EXPECT_EQ((bits & 0x417fe) == 0, c.listed);
        // This applies the plug-in's adjustment before counting. When 0x10000 or 0x4 is set,
        // 0x10000 is cleared, and 0x4 is cleared too unless 0x20000 is set. For example, 0x10004
        // becomes 0, while 0x30004 becomes 0x20004.
        int adjusted = (bits & 0x10004) ? (bits & ~0x10000 & ~((bits & 0x20000) ? 0 : 0x4)) : bits;
        EXPECT_EQ((adjusted & 0x417ee) == 0, c.counted);
    }
}

// The argument is treated as seconds and rounded up to whole minutes: 1 and 60 give 1, 61 gives 2.
// 0 gives NO_VAL rather than a zero-minute limit.
TEST(SlurmMap, RunLimitsInWholeMinutes) {
    EXPECT_EQ(slurm::timeLimitOf(0), NO_VAL);
    EXPECT_EQ(slurm::timeLimitOf(1), 1u);
    EXPECT_EQ(slurm::timeLimitOf(60), 1u);
    EXPECT_EQ(slurm::timeLimitOf(61), 2u);
}

// pendingReasonOf offsets a Slurm reason by LSFSLURM_PEND_REASON, and slurmReasonOf removes the
// offset again. WAIT_NO_REASON gives no reason (0). An LSF reason outside the offset range, such
// as PEND_HOST_JOB_LIMIT, gives -1.
TEST(SlurmMap, PendingReasonsAreSlurmsOwn) {
    EXPECT_EQ(slurm::pendingReasonOf(WAIT_NO_REASON), 0);
    EXPECT_EQ(slurm::pendingReasonOf(WAIT_RESOURCES), LSFSLURM_PEND_REASON + WAIT_RESOURCES);
    EXPECT_EQ(slurm::slurmReasonOf(LSFSLURM_PEND_REASON + WAIT_RESOURCES), int(WAIT_RESOURCES));
    EXPECT_EQ(slurm::slurmReasonOf(PEND_HOST_JOB_LIMIT), -1);
}

// statusOf depends on the call as well as the number. ACCESS_DENIED is QUEUE_USE on Submit but
// PERMISSION on Kill. USER_ID_MISSING is PERMISSION on Reserve but BAD_USER on Submit. detail is
// always "Slurm: " plus Slurm's text, and what is set only for the temporary refusals.
TEST(SlurmMap, ErrorsAsThePluginReadsThem) {
    using slurm::Call;
    struct Case {
        int slurm;
        Call call;
        int lsf;
        // When this is empty, lsb_sysmsg is not checked for the case.
        std::string what = "";  // in place of the number's own text
    } cases[] = {
        {ESLURM_INVALID_PARTITION_NAME, Call::Submit, LSBE_QUEUE_USE},
        {ESLURM_ACCESS_DENIED, Call::Submit, LSBE_QUEUE_USE},
        {ESLURM_PARTITION_NOT_AVAIL, Call::Submit, LSBE_QUEUE_CLOSED},
        {ESLURM_REQUESTED_NODE_CONFIG_UNAVAILABLE, Call::Submit, LSBE_NO_ENOUGH_HOST},
        {ESLURM_INVALID_NODE_NAME, Call::Submit, LSBE_BAD_HOST},
        {ESLURM_ACCESS_DENIED, Call::Kill, LSBE_PERMISSION},
        {ESLURM_INVALID_JOB_ID, Call::Kill, LSBE_NO_JOB},
        {ESLURM_ALREADY_DONE, Call::Kill, LSBE_JOB_FINISH},
        {ESLURM_USER_ID_MISSING, Call::Reserve, LSBE_PERMISSION},
        {ESLURM_USER_ID_MISSING, Call::Submit, LSBE_BAD_USER},
        {ESLURM_NODES_BUSY, Call::Reserve, LSBE_FEWER_PROCS},
        {ESLURM_RESERVATION_INVALID, Call::Unreserve, LSBE_BAD_RSVID},
        {SLURMCTLD_COMMUNICATIONS_CONNECTION_ERROR, Call::Query, LSBE_CONN_REFUSED},
        {ESLURM_AUTH_CRED_INVALID, Call::Connect, LSBE_CONN_REFUSED},
        {SLURM_PROTOCOL_SOCKET_IMPL_TIMEOUT, Call::Query, LSBE_TIME_OUT},
        // A refusal Slurm calls temporary (its job table full: MaxJobCount) passes as a time-out does, and says
        // what it is.
        {EAGAIN, Call::Submit, LSBE_TIME_OUT, "The batch system is temporarily unable to accept the job"},
        {ESLURM_ERROR_ON_DESC_TO_RECORD_COPY, Call::Submit, LSBE_TIME_OUT,
         "The batch system is temporarily unable to accept the job"},
        {EAGAIN, Call::Query, LSBE_TIME_OUT, "The batch system is temporarily unable to take the request"},
        {ESLURM_INVALID_LICENSES, Call::Submit, LSBE_BAD_ARG},  // no LSF counterpart
    };
    for (const Case &c : cases) {
        // The trace names the case by Slurm's own error text, since the numbers alone say little.
        SCOPED_TRACE(slurm_strerror(c.slurm));
        Status st = slurm::statusOf(c.slurm, c.call);
        EXPECT_EQ(st.lsberr, c.lsf);
        EXPECT_EQ(st.detail, std::string("Slurm: ") + slurm_strerror(c.slurm));
        EXPECT_EQ(st.what, c.what);
        // After setStatus, lsb_sysmsg joins what and detail with ": ". This is only checked where
        // what is set.
        if (!c.what.empty()) {
            setStatus(st);
            EXPECT_EQ(std::string(lsb_sysmsg()), c.what + ": " + st.detail);
        }
    }
}

// placementOf turns the asked host names and each node's eligibility into comma-separated required
// and excluded lists. Asked {a,c} excludes b. "b!" makes b required, and "others" lets the rest
// stay. Ineligible nodes join the excluded list, so {true,false,false} gives "b,c". An unknown
// name gives BAD_HOST. An ineligible "!" host, or no asked host left, gives NO_ENOUGH_HOST.
TEST(SlurmMap, WhereAJobMayRun) {
    const std::vector<std::string> nodes{"a", "b", "c"};
    struct Case {
        const char *what;
        std::vector<std::string> asked;
        std::vector<bool> eligible;
        int error;
        std::string required, excluded;
    } cases[] = {
        {"anywhere", {}, {true, true, true}, 0, "", ""},
        {"the asked hosts", {"a", "c"}, {true, true, true}, 0, "", "b"},
        {"a first host and any other", {"b!", "others"}, {true, true, true}, 0, "b", ""},
        {"the hosts the requirement allows", {}, {true, false, false}, 0, "", "b,c"},
        {"both", {"a", "b"}, {false, true, true}, 0, "", "a,c"},
        {"an unknown host", {"a", "x"}, {true, true, true}, LSBE_BAD_HOST, "", ""},
        {"a first host the requirement rules out", {"a!"}, {false, true, true}, LSBE_NO_ENOUGH_HOST, "", ""},
        {"no host left", {"a"}, {false, true, true}, LSBE_NO_ENOUGH_HOST, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string required, excluded;
        Status st = slurm::placementOf(c.asked, nodes, c.eligible, required, excluded);
        EXPECT_EQ(st.lsberr, c.error);
        // The lists are compared only on success, because an error case leaves them unchecked.
        if (c.error == 0) {
            EXPECT_EQ(required, c.required);
            EXPECT_EQ(excluded, c.excluded);
        }
    }
}

}  // namespace
