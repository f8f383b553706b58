// One job's status (times on the 1960 epoch, hosts, exit code) and destroyJob's wait and kill.
#include <csignal>

#include "jobs_fixture.h"

namespace {

// Added to each service time, together with the zone offset, to get the times getJobStatus
// reports.
constexpr double from1960 = 315619200.0;

struct statusResult {
    int32_t result;
    jobStatusInfo info;
    std::string hosts;
};

// exitCode starts at 12345 so a test can see whether getJobStatus wrote it. The host text is
// copied before freeHostList releases it.
statusResult statusOf(pluginJobs &grid, jobHandle *handle) {
    statusResult s{};
    s.info.size = sizeof s.info;
    s.info.exitCode = 12345;
    s.result = grid.context->getJobStatus(grid.context, grid.connection, handle, &s.info);
    if (s.info.hosts.text != nullptr)
        s.hosts.assign(s.info.hosts.text, s.info.hosts.length);
    grid.context->freeHostList(grid.context, grid.connection, &s.info.hosts);
    return s;
}

TEST(GetJobStatus, TimesOnThe1960EpochAndExitCodeFromTheWaitStatus) {
    pluginJobs grid;
    const struct {
        const char *code;
        int32_t state;
    } cases[] = {{"0", JOB_STATE_DONE}, {"3", JOB_STATE_FAILED}, {"255", JOB_STATE_FAILED}};
    // Uses the offset the plug-in's context holds, so the expected times shift the same way as the
    // reported ones.
    double zone = reinterpret_cast<pluginContext *>(grid.context)->timeZoneOffset;
    for (const auto &c : cases) {
        // The job's exit code comes from the argument: "0" should give JOB_STATE_DONE, and "3" or
        // "255" JOB_STATE_FAILED.
        jobHandle *handle = grid.started({.command = "exit", .arguments = {c.code}, .options = "HOST=hostA"});
        int64_t id = grid.connection->lastJob->jobId;
        // With the default step of 0, the fake clock stays put while the status passes run.
        ASSERT_TRUE(grid.passUntil([&] { return statusOf(grid, handle).info.state == c.state; })) << c.code;
        statusResult s = statusOf(grid, handle);
        ASSERT_EQ(s.result, PROVIDER_OK);
        jobInfoHeadExt *head = lsb_openjobinfo_a_ext(id, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
        ASSERT_NE(head, nullptr);
        jobInfoEnt *record = lsb_readjobinfo_cond(nullptr, head);
        ASSERT_NE(record, nullptr);
        // The expected time is the service's time plus the zone plus from1960. For example, in a
        // zone of 3600, a service submitTime of t should be reported as t + 3600 + from1960.
        EXPECT_EQ(s.info.submitTime, static_cast<double>(record->submitTime) + zone + from1960);
        EXPECT_EQ(s.info.startTime, static_cast<double>(record->startTime) + zone + from1960);
        EXPECT_EQ(s.info.endTime, static_cast<double>(record->endTime) + zone + from1960);
        EXPECT_NE(record->startTime, 0);
        // The exit code must match the code the job exited with, not the raw wait status, which is
        // printed only on failure.
        EXPECT_EQ(s.info.exitCode, std::stoi(c.code)) << "wait status 0x" << std::hex << record->exitStatus;
        EXPECT_EQ(s.hosts, "hostA");
        // Closes the job-information read before the next case opens its own.
        lsb_closejobinfo();
    }
}

// A job a signal ended has no exit code of its own: its exit code names the signal.
TEST(GetJobStatus, AJobASignalEndedNamesTheSignal) {
    pluginJobs grid;
    jobHandle *handle = grid.started({.command = "sleep", .arguments = {"30"}, .options = "HOST=hostA"});
    int64_t id = grid.connection->lastJob->jobId;
    ASSERT_TRUE(grid.waitForBatchStatus(id, JOB_STAT_RUN));
    ASSERT_EQ(lsb_forcekilljob(id), 0);
    ASSERT_TRUE(grid.waitForBatchStatus(id, JOB_STAT_EXIT));
    statusResult s = statusOf(grid, handle);
    EXPECT_EQ(s.info.state, JOB_STATE_FAILED);
    // A job ended by SIGKILL reports JOB_EXIT_SIGNAL plus the signal number as its exit code.
    EXPECT_EQ(s.info.exitCode, JOB_EXIT_SIGNAL + SIGKILL);
}

TEST(GetJobStatus, JobThatNeverStartedHasNoStartOrEnd) {
    pluginJobs grid;
    // With hostB locked, a job bound to it stays pending and never starts.
    ASSERT_EQ(lsflocal_set_host_status("hostB", HOST_STAT_LOCKED), 0);
    jobHandle *handle = grid.started({.options = "HOST=hostB"});
    ASSERT_TRUE(grid.waitForBatchStatus(grid.connection->firstJob->jobId, JOB_STAT_PEND));
    statusResult s = statusOf(grid, handle);
    EXPECT_EQ(s.result, PROVIDER_OK);
    EXPECT_EQ(s.info.state, JOB_STATE_PENDING);
    EXPECT_GT(s.info.submitTime, from1960);
    // A job that has not started reports 0 for start and end, not an epoch-shifted zero, while its
    // submit time is shifted.
    EXPECT_EQ(s.info.startTime, 0.0);
    EXPECT_EQ(s.info.endTime, 0.0);
    EXPECT_EQ(s.info.exitCode, 0);
    EXPECT_EQ(s.info.hosts.text, nullptr);
}

TEST(GetJobStatus, HandlesWithoutJobInformationGiveInvalidArgument) {
    pluginJobs grid;
    // Covers ID zero, a negative number, non-numeric text and an unknown ID. Each one overwrites
    // the preset exit code with -1 and the times with 0.
    std::string texts[] = {"0", "-4", "abc", "999999"};
    for (auto &text : texts) {
        jobHandle handle{text.data(), static_cast<int32_t>(text.size())};
        statusResult s = statusOf(grid, &handle);
        EXPECT_EQ(s.result, PROVIDER_E_ARGUMENT) << text;
        EXPECT_EQ(s.info.state, JOB_STATE_UNDETERMINED) << text;
        EXPECT_EQ(s.info.exitCode, -1) << text;
        EXPECT_EQ(s.info.submitTime, 0.0) << text;
    }
    // A null handle is rejected in the same way.
    EXPECT_EQ(statusOf(grid, nullptr).result, PROVIDER_E_ARGUMENT);
    EXPECT_TRUE(grid.logged(lsfplug::logInfo, "didededa.getJobStatus: no job information"));
}

TEST(DestroyJob, FinishedJobIsNotKilled) {
    pluginJobs grid;
    jobHandle *handle = grid.started({});
    int64_t id = grid.connection->firstJob->jobId;
    ASSERT_TRUE(grid.waitForBatchStatus(id, JOB_STAT_DONE));
    // A job that is already done is neither killed nor waited on, and its node is removed.
    EXPECT_EQ(grid.context->destroyJob(grid.context, grid.connection, handle), 0);
    EXPECT_TRUE(killed.empty());
    EXPECT_EQ(grid.clock.sleeps, 0);
    EXPECT_EQ(grid.connection->firstJob, nullptr);
    EXPECT_TRUE(grid.logged(lsfplug::logInfo, "didededa.destroyJob: job " + std::to_string(id) + " done"));
}

TEST(DestroyJob, PendingJobIsKilledAfterFiveSeconds) {
    pluginJobs grid;
    ASSERT_EQ(lsflocal_set_host_status("hostB", HOST_STAT_LOCKED), 0);
    jobHandle *handle = grid.started({.options = "HOST=hostB"});
    int64_t id = grid.connection->firstJob->jobId;
    ASSERT_TRUE(grid.waitForBatchStatus(id, JOB_STAT_PEND));
    int64_t before = grid.clock.ms;
    EXPECT_EQ(grid.context->destroyJob(grid.context, grid.connection, handle), 0);
    EXPECT_EQ(killed, std::vector<int64_t>{id});
    EXPECT_EQ(grid.clock.sleeps, 5); // one look a second, five seconds in all
    EXPECT_GE(grid.clock.ms - before, 5000);
    EXPECT_EQ(grid.connection->firstJob, nullptr);
    EXPECT_TRUE(grid.waitForBatchStatus(id, JOB_STAT_EXIT));
}

// lsflocal_fail_next makes the next kill fail with the given error. LSBE_JOB_FINISH counts as
// success and logs nothing, LSBE_NO_JOB gives an argument error, and the other errors give a
// failure with the service's reason logged.
TEST(DestroyJob, AKillTheBatchSystemRefusesFailsWithItsReason) {
    const struct {
        const char *why;
        int error;
        int32_t result;
        const char *reason; // the batch system's text logged as an error; NULL: nothing logged
    } cases[] = {
        {"another user's job", LSBE_PERMISSION, PROVIDER_E_FAILURE, "Permission denied"},
        {"the service does not answer", LSBE_CONN_REFUSED, PROVIDER_E_FAILURE, "Batch service is not answering"},
        {"no such job", LSBE_NO_JOB, PROVIDER_E_ARGUMENT, "No matching job found"},
        {"the job ended meanwhile", LSBE_JOB_FINISH, PROVIDER_OK, nullptr},
    };
    pluginJobs grid;
    ASSERT_EQ(lsflocal_set_host_status("hostB", HOST_STAT_LOCKED), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        jobHandle *handle = grid.started({.options = "HOST=hostB"});
        int64_t id = grid.connection->firstJob->jobId;
        ASSERT_TRUE(grid.waitForBatchStatus(id, JOB_STAT_PEND));
        grid.logs.clear();
        ASSERT_EQ(lsflocal_fail_next("kill", 1, c.error), 0);
        EXPECT_EQ(grid.context->destroyJob(grid.context, grid.connection, handle), c.result);
        EXPECT_EQ(grid.connection->firstJob, nullptr) << "the node is freed all the same";
        std::string refused = "didededa.destroyJob: cannot kill job " + std::to_string(id);
        EXPECT_EQ(grid.logged(lsfplug::logError, refused), c.reason != nullptr);
        if (c.reason) {
            EXPECT_TRUE(grid.logged(lsfplug::logError, c.reason));
        }
        EXPECT_EQ(pluginJobs::batchStatus(id), JOB_STAT_PEND) << "the refused kill left the job alone";
        // Ends the job the refused kill left pending. Because destroyJob freed the node, the next
        // case's job becomes firstJob again.
        lsb_forcekilljob(id);
    }
}

// ID 0 and a null handle both return 0 without a kill. Adding the "0" handle to the monitor
// succeeds but adds no node, so the started job stays the only one.
TEST(DestroyJob, HandleOfJobZeroKillsNothing) {
    pluginJobs grid;
    grid.started({});
    std::string zero = "0";
    jobHandle handle{zero.data(), 1};
    EXPECT_EQ(grid.context->destroyJob(grid.context, grid.connection, &handle), 0);
    EXPECT_EQ(grid.context->destroyJob(grid.context, grid.connection, nullptr), 0);
    EXPECT_TRUE(killed.empty());
    EXPECT_EQ(grid.jobCount(), 1); // no node has the ID 0
    ASSERT_EQ(grid.context->addJobToMonitor(grid.context, grid.connection, &handle), PROVIDER_OK);
    EXPECT_EQ(grid.context->destroyJob(grid.context, grid.connection, &handle), 0);
    EXPECT_TRUE(killed.empty());
    EXPECT_EQ(grid.jobCount(), 1);
}

} // namespace
