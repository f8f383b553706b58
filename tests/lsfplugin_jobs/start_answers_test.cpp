// Starts on one connection: they talk to the service over one connection, and a start counts slots from the
// hosts and queue answers an earlier start got (for the same requirement and queue) until the connection's next
// status pass, and for a second at most.
#include "jobs_fixture.h"

namespace {

TEST(StartAnswers, StartsReuseOneConnection) {
    pluginJobs grid;
    grid.started({});
    long before = serviceConnections;
    for (int i = 0; i < 10; ++i)
        grid.started({});
    grid.context->jobStatusCheck(grid.context, grid.connection);
    grid.started({});
    EXPECT_EQ(serviceConnections - before, 0);
}

TEST(StartAnswers, AreKeptUntilTheNextPassAndForASecondAtMost) {
    pluginJobs grid;
    auto pass = [&] { grid.context->jobStatusCheck(grid.context, grid.connection); };
    const struct {
        const char *what;
        int64_t advanceMs;
        bool passFirst;
        jobSpec job;
        long asked; // host queries, and as many queue queries
    } steps[] = {
        {"the first start", 0, false, {}, 1},
        {"the same job", 0, false, {}, 0},
        {"the same job 999 ms on", 999, false, {}, 0},
        {"another queue", 0, false, {.options = "QUEUE=night"}, 1},
        {"the first queue again", 0, false, {}, 1},
        {"a requirement", 0, false, {.resources = {"mem>100"}}, 1},
        {"the same requirement", 0, false, {.resources = {"mem>100"}}, 0},
        {"after a status pass", 0, true, {.resources = {"mem>100"}}, 1},
        {"a second on", 1000, false, {.resources = {"mem>100"}}, 1},
        {"the same second", 0, false, {.resources = {"mem>100"}}, 0},
    };
    for (const auto &step : steps) {
        grid.clock.ms += step.advanceMs;
        if (step.passFirst)
            pass();
        hostQueries = queueQueries = 0;
        grid.started(step.job);
        EXPECT_EQ(hostQueries, step.asked) << step.what;
        EXPECT_EQ(queueQueries, step.asked) << step.what;
    }

    // What changed on the cluster shows at the first start after a pass: no host has a slot for the job.
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_LOCKED), 0);
    ASSERT_EQ(lsflocal_set_host_status("hostB", HOST_STAT_LOCKED), 0);
    pass();
    jobHandle *handle = nullptr;
    EXPECT_EQ(grid.start({}, &handle), PROVIDER_E_RESOURCE);

    // A host answer that failed is not kept: the next start asks again.
    ASSERT_EQ(lsflocal_set_host_status("hostA", 0), 0);
    pass();
    ASSERT_EQ(lsflocal_fail_next("hostinfo", 1, LSBE_SYS_CALL), 0);
    EXPECT_EQ(grid.start({}, &handle), PROVIDER_E_RESOURCE);
    hostQueries = 0;
    grid.started({});
    EXPECT_EQ(hostQueries, 1);
}

} // namespace
