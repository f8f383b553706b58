// A pending job: Slurm's reason shows as its pending reason and in lsb_pendreason's text, Slurm's expected
// start does not pass for a start, and a kill ends it without running.
#include <slurm/slurm.h>

#include <ctime>

#include "lsfslurm.h"
#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

TEST(SlurmPending, SlurmsReasonShowsAndAKillEndsItUnrun) {
    SKIP_WITHOUT_SLURM();
    Request s("true");
    s.cwd = clusterDir();
    s.req.beginTime = time(nullptr) + 3600;
    LS_LONG_INT id = s.send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    EXPECT_EQ(slurmJob(id).eligibleTime, int64_t(s.req.beginTime));

    const int beginTime = LSFSLURM_PEND_REASON + WAIT_TIME;
    JobView pending = waitJob(id, [](const JobView &j) { return !j.reasons.empty(); });
    EXPECT_EQ(pending.status, JOB_STAT_PEND);
    EXPECT_EQ(pending.reasons, std::vector<int>{beginTime});
    EXPECT_EQ(pending.startTime, 0);
    EXPECT_TRUE(pending.hosts.empty());
    int reasons[] = {beginTime};
    EXPECT_STREQ(lsb_pendreason(1, reasons, nullptr, nullptr, -1), " Slurm: BeginTime;\n");

    // The pending-job query of the plug-in's reasons step finds it.
    jobInfoHeadExt *head = lsb_openjobinfo_a_ext(id, nullptr, nullptr, nullptr, nullptr, PEND_JOB);
    ASSERT_NE(head, nullptr) << lsb_sysmsg();
    EXPECT_EQ(head->jobInfoHead->numJobs, 1);
    lsb_closejobinfo();

    ASSERT_EQ(lsb_forcekilljob(id), 0) << lsb_sysmsg();
    JobView killed = waitJob(id, ended);
    EXPECT_EQ(killed.status, JOB_STAT_EXIT);
    EXPECT_EQ(killed.exitInfo, TERM_FORCE_OWNER);
    EXPECT_EQ(killed.startTime, 0);
    EXPECT_TRUE(killed.hosts.empty());
    EXPECT_EQ(lsb_openjobinfo_a_ext(id, nullptr, nullptr, nullptr, nullptr, PEND_JOB), nullptr);
    EXPECT_EQ(lsberrno, LSBE_NO_JOB);
    lsb_closejobinfo();
    EXPECT_EQ(lsb_forcekilljob(id), -1);
    EXPECT_EQ(lsberrno, LSBE_JOB_FINISH) << lsb_sysmsg();
    EXPECT_EQ(lsb_forcekilljob(id + 1000000), -1);
    EXPECT_EQ(lsberrno, LSBE_NO_JOB) << lsb_sysmsg();
}

}  // namespace
