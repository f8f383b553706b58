// A restart of the service loses no job: finished, pending and running jobs
// are all there afterwards, and a job that ran across the restart has its end
// recorded.
#include <csignal>
#include <filesystem>
#include <fstream>

#include "lsftest.h"

namespace {

bool processGone(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(LsfRestart, FinishedPendingAndRunningJobsSurviveARestart) {
    LsfTestGrid grid("host hostA slots=2\nqueue normal\n");
    std::filesystem::path work = grid.dir() / "work";
    std::filesystem::create_directories(work);
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    auto job = [&](const std::string &cmd) {
        Request r(cmd);
        r.cwd = work.string();
        return r.send();
    };
    LS_LONG_INT finished = job("exit 4");
    ASSERT_GT(finished, 0) << lsb_sysmsg();
    JobView f = waitJob(finished, ended);
    LS_LONG_INT endsWhileDown = job("while [ ! -e go1 ]; do sleep 0.05; done");
    LS_LONG_INT endsAfter = job("while [ ! -e go2 ]; do sleep 0.05; done");
    JobView r1 = waitJob(endsWhileDown, running);
    JobView r2 = waitJob(endsAfter, running);
    LS_LONG_INT pending = job("echo pending ran > p.out");
    ASSERT_EQ(readJob(pending)->status, JOB_STAT_PEND);

    grid.restart();
    EXPECT_EQ(lsflocal_ping(), 0);
    std::ofstream(work / "go1") << "";
    for (int i = 0; i < 3000 && !processGone(r1.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(processGone(r1.pid));

    // The next call starts the service again on the same state.
    JobView f2 = readJob(finished).value();
    EXPECT_EQ(f2.status, JOB_STAT_EXIT);
    EXPECT_EQ((f2.exitStatus >> 8) & 0xff, 4);
    EXPECT_EQ(f2.endTime, f.endTime);
    JobView gone = waitJob(endsWhileDown, ended);
    EXPECT_EQ(gone.status, JOB_STAT_EXIT);
    EXPECT_EQ(gone.exitInfo, TERM_ZOMBIE);
    EXPECT_EQ(gone.startTime, r1.startTime);
    EXPECT_EQ(readJob(endsAfter)->status, JOB_STAT_RUN);
    // The slot of the job that ended while the service was down goes to the pending job.
    EXPECT_EQ(waitJob(pending, ended).status, JOB_STAT_DONE);
    EXPECT_TRUE(std::filesystem::exists(work / "p.out"));
    // The job that runs on is followed until it ends, then recorded.
    std::ofstream(work / "go2") << "";
    JobView after = waitJob(endsAfter, ended);
    EXPECT_EQ(after.status, JOB_STAT_EXIT);
    EXPECT_EQ(after.exitInfo, TERM_ZOMBIE);
    EXPECT_EQ(after.hosts, r2.hosts);
    // Job numbers go on after the old ones.
    EXPECT_GT(job("true"), pending);
}

TEST(LsfRestart, ARunningJobCanStillBeKilledAfterARestart) {
    LsfTestGrid grid("host hostA slots=1\n");
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    Request r("sleep 300");
    r.cwd = grid.dir().string();
    LS_LONG_INT id = r.send();
    JobView v = waitJob(id, running);
    grid.restart();
    ASSERT_EQ(lsb_forcekilljob(id), 0) << lsb_sysmsg();
    JobView k = waitJob(id, ended);
    EXPECT_EQ(k.status, JOB_STAT_EXIT);
    EXPECT_EQ(k.exitInfo, TERM_FORCE_OWNER);
    for (int i = 0; i < 3000 && !processGone(v.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(processGone(v.pid));
}

}  // namespace
