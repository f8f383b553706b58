// The plug-in's status pass on Slurm: one pass over 200 monitored jobs is one slurm_load_jobs call, and it
// reports what changed (a job killed before the pass) and nothing for the jobs still pending.
#include <ctime>
#include <utility>

#include "plugintable.h"
#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

std::vector<std::pair<std::string, int32_t>> reports;

void report(void *, jobHandle *job, providerText *, int32_t state) {
    reports.emplace_back(std::string(job->text, size_t(job->length)), state);
}

TEST(SlurmStatusPass, OnePassOverTwoHundredJobsIsOneJobQuery) {
    SKIP_WITHOUT_SLURM();
    // Jobs that wait for their begin time stay pending throughout.
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        Request s("true");
        s.cwd = clusterDir();
        s.req.beginTime = time(nullptr) + 3600;
        LS_LONG_INT id = s.send();
        ASSERT_GT(id, 0) << lsb_sysmsg();
        ids.push_back(std::to_string(id));
    }
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0) << plugin.dump();
    plugin.context->statusCallback = report;
    pluginConnectionHandle conn(plugin, "");
    ASSERT_NE(conn.connection, nullptr);
    for (std::string &id : ids) {
        jobHandle handle{id.data(), int32_t(id.size())};
        ASSERT_EQ(plugin.context->addJobToMonitor(plugin.context, conn.connection, &handle), 0);
    }
    ASSERT_EQ(lsb_forcekilljob(std::stoll(ids[7])), 0) << lsb_sysmsg();
    waitJob(std::stoll(ids[7]), ended);

    reports.clear();
    int jobsBefore = loadJobsCalls, jobBefore = loadJobCalls;
    plugin.context->jobStatusCheck(plugin.context, conn.connection);
    EXPECT_EQ(loadJobsCalls - jobsBefore, 1);
    EXPECT_EQ(loadJobCalls - jobBefore, 0);
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, int32_t>>{{ids[7], JOB_STATE_FAILED}}));

    for (const std::string &id : ids) lsb_forcekilljob(std::stoll(id));
}

}  // namespace
