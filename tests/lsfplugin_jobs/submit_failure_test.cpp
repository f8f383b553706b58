// Failed submissions: five attempts, the result by batch error, the wait between attempts, a lost answer with
// the service out of reach between attempts, and allocation failures; no node or handle is left behind.
#include <cstdlib>

#include "jobs_fixture.h"
#include "lsf_relay.h"
#include "testhooks.h"

namespace {

struct failureCase {
    int batchError;
    int32_t result;
};

void PrintTo(const failureCase &c, std::ostream *os) { *os << "batch error " << c.batchError; }

class SubmitFailure : public testing::TestWithParam<failureCase> {};

TEST_P(SubmitFailure, FiveFailedAttemptsGiveTheResultAndNoNode) {
    pluginJobs grid;
    ASSERT_EQ(lsflocal_fail_next("submit", 5, GetParam().batchError), 0);
    jobHandle *handle = reinterpret_cast<jobHandle *>(&grid);
    EXPECT_EQ(grid.start({}, &handle), GetParam().result);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(submitted.size(), 5u);
    EXPECT_EQ(grid.connection->firstJob, nullptr);
    EXPECT_EQ(grid.connection->lastJob, nullptr);
    EXPECT_TRUE(grid.logged(lsfplug::logInfo, "didededa.startJob: submit error lsb:(" +
                                                   std::to_string(GetParam().batchError) + ")"));
    EXPECT_TRUE(grid.logged(lsfplug::logError, "")); // the library error report
}

INSTANTIATE_TEST_SUITE_P(Errors, SubmitFailure,
                         testing::Values(failureCase{LSBE_QUEUE_CLOSED, PROVIDER_E_QUEUE},
                                         failureCase{LSBE_QUEUE_USE, PROVIDER_E_QUEUE},
                                         failureCase{LSBE_BAD_RESREQ, PROVIDER_E_RESOURCE},
                                         failureCase{LSBE_NO_ENOUGH_HOST, PROVIDER_E_SUBMIT},
                                         failureCase{LSBE_PERMISSION, PROVIDER_E_SUBMIT}),
                         [](const testing::TestParamInfo<failureCase> &info) {
                             return "Error" + std::to_string(info.param.batchError);
                         });

TEST(SubmitRetry, SleepsIntoTheNextSecondBetweenAttempts) {
    pluginJobs grid;
    ASSERT_EQ(lsflocal_fail_next("submit", 4, LSBE_QUEUE_CLOSED), 0);
    grid.clock.ms = 1000 * 1000 + 999; // one millisecond before a second begins
    jobHandle *handle = nullptr;
    ASSERT_EQ(grid.start({}, &handle), PROVIDER_OK);
    EXPECT_EQ(submitted.size(), 5u);
    // Four waits, each a sleep to just past the next second: no spinning on the clock.
    EXPECT_EQ(grid.clock.sleeps, 4);
    EXPECT_EQ(grid.clock.ms / 1000, 1004);
    // The submission that succeeded carries the options of the first attempt.
    EXPECT_EQ(submitted.back(), submitted.front());
}

// Every job the service knows, ended or not.
int serviceJobs() {
    jobInfoHeadExt *head = lsb_openjobinfo_a_ext(0, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
    int count = head != nullptr ? head->jobInfoHead->numJobs : 0;
    lsb_closejobinfo();
    return count;
}

TEST(SubmitRetry, ALostAnswerAndAnOutageOfTheServiceMakeOneJob) {
    pluginJobs grid;
    std::string service = std::getenv("LSF_LOCAL_SOCKET");
    int before = serviceJobs();
    int64_t jobId = 0;
    {
        // The service makes the job, its answer is lost, and the service is out of reach for 2.5 seconds (a
        // restart) while the plug-in tries again.
        LsfRelay relay(service, (grid.grid.dir() / "relay").string());
        setenv("LSF_LOCAL_SOCKET", (grid.grid.dir() / "relay").c_str(), 1);
        setenv("LSF_LOCAL_NOSTART", "1", 1);
        relay.drop = 1;
        relay.outageAfterDrop = true;
        int64_t lostAt = -1;
        beforeSubmit = [&] {
            if (lostAt < 0)
                lostAt = grid.clock.ms;
            else if (grid.clock.ms - lostAt >= 2500)
                relay.up();
        };
        jobHandle *handle = grid.started({});
        beforeSubmit = nullptr;
        unsetenv("LSF_LOCAL_NOSTART");
        setenv("LSF_LOCAL_SOCKET", service.c_str(), 1);
        ASSERT_NE(handle, nullptr);
        jobId = grid.connection->lastJob->jobId;
    }
    // The lost one, two in the outage, and the one answered.
    EXPECT_EQ(submitted.size(), 4u);
    EXPECT_EQ(serviceJobs(), before + 1);
    EXPECT_GE(pluginJobs::batchStatus(jobId), 0);
}

TEST(SubmitRetry, EveryAllocationFailureGivesOutOfMemoryAndLeavesNothing) {
    pluginJobs grid;
    jobSpec spec{.command = "/bin/echo",
                 .arguments = {"a"},
                 .hosts = {"hostA", "hostB"},
                 .flags = JOBDESC_MPI,
                 .mpiProcesses = 2,
                 .processesPerHost = 1};
    grid.context->logCallback = nullptr; // log lines allocate too, and a lost line is no failure
    // Keeping the hosts and queue answers for the next start is the one allocation whose failure the start
    // carries on without: then the job starts all the same.
    int startedAnyway = 0;
    long n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 50) << "the start never completed";
        lsfplugFailAllocation(n);
        jobHandle *handle = nullptr;
        int64_t before = grid.jobCount();
        int32_t result = grid.start(spec, &handle);
        bool failed = lsfplugAllocationFailed();
        lsfplugFailAllocation(0);
        if (!failed) {
            EXPECT_EQ(result, PROVIDER_OK);
            break;
        }
        if (result == PROVIDER_OK) {
            ++startedAnyway;
            continue;
        }
        EXPECT_EQ(result, PROVIDER_E_NOMEM) << "allocation " << n;
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(grid.jobCount(), before) << "allocation " << n;
    }
    EXPECT_GT(n, 5); // command line, node, handle, host array and tiling each failed once
    EXPECT_LE(startedAnyway, 4); // the kept record, its hosts, its requirement and its queue
    EXPECT_EQ(grid.jobCount(), startedAnyway + 1);
}

} // namespace

namespace {

TEST(SubmitEsub, GoesWithTheParallelJobOnlyEvenAfterFailedSubmissions) {
    unsetenv("LSB_SUB_ADDITIONAL");
    pluginJobs grid;
    jobSpec parallel{.options = "MPIESUB=mpich", .flags = JOBDESC_MPI, .mpiProcesses = 1};
    grid.started(parallel);
    ASSERT_EQ(lsflocal_fail_next("submit", 5, LSBE_QUEUE_CLOSED), 0);
    jobHandle *handle = nullptr;
    ASSERT_EQ(grid.start(parallel, &handle), PROVIDER_E_QUEUE);
    grid.started({});
    ASSERT_EQ(submitted.size(), 7u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(submitted[i].esub, "mpich") << "submission " << i;
    EXPECT_EQ(submitted[6].esub, "");
    EXPECT_EQ(std::getenv("LSB_SUB_ADDITIONAL"), nullptr);
}

TEST(SubmitEsub, TheCallersOwnValueComesBack) {
    setenv("LSB_SUB_ADDITIONAL", "site", 1);
    pluginJobs grid;
    grid.started({.options = "MPIESUB=mpich", .flags = JOBDESC_MPI, .mpiProcesses = 1});
    grid.started({});
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].esub, "mpich");
    EXPECT_EQ(submitted[1].esub, "site");
    EXPECT_STREQ(std::getenv("LSB_SUB_ADDITIONAL"), "site");
    unsetenv("LSB_SUB_ADDITIONAL");
}

} // namespace
