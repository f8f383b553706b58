// A restart of the service loses no job: finished, pending and running jobs
// are all there afterwards, and a job that ran across the restart, or that
// ended while the service was down or killed, keeps its exit status.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>

#include "lsftest.h"

namespace {

// A grid of two slots, and jobs that run in a folder of their own.
class LsfRestart : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(work);
        ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    }
    LS_LONG_INT job(const std::string &cmd) {
        Request r(cmd);
        r.cwd = work.string();
        return r.send();
    }
    LsfTestGrid grid{"host hostA slots=2\nqueue normal\n"};
    std::filesystem::path work = grid.dir() / "work";
};

TEST_F(LsfRestart, FinishedPendingAndRunningJobsSurviveARestart) {
    LS_LONG_INT finished = job("exit 4");
    ASSERT_GT(finished, 0) << lsb_sysmsg();
    JobView f = waitJob(finished, ended);
    LS_LONG_INT endsWhileDown = job("while [ ! -e go1 ]; do sleep 0.05; done; exit 5");
    LS_LONG_INT endsAfter = job("while [ ! -e go2 ]; do sleep 0.05; done; exit 6");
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
    EXPECT_EQ((gone.exitStatus >> 8) & 0xff, 5);
    EXPECT_EQ(gone.exitInfo, TERM_UNKNOWN);
    EXPECT_EQ(gone.startTime, r1.startTime);
    EXPECT_EQ(readJob(endsAfter)->status, JOB_STAT_RUN);
    // The slot of the job that ended while the service was down goes to the pending job.
    EXPECT_EQ(waitJob(pending, ended).status, JOB_STAT_DONE);
    EXPECT_TRUE(std::filesystem::exists(work / "p.out"));
    // The job that runs on is followed until it ends, then recorded.
    std::ofstream(work / "go2") << "";
    JobView after = waitJob(endsAfter, ended);
    EXPECT_EQ(after.status, JOB_STAT_EXIT);
    EXPECT_EQ((after.exitStatus >> 8) & 0xff, 6);
    EXPECT_EQ(after.exitInfo, TERM_UNKNOWN);
    EXPECT_EQ(after.hosts, r2.hosts);
    // Job numbers go on after the old ones.
    EXPECT_GT(job("true"), pending);
}

// The parent of a job's process is its supervisor.
pid_t parentOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

TEST_F(LsfRestart, AJobThatEndsAfterTheServiceWasKilledKeepsItsExitStatus) {
    LS_LONG_INT exits2 = job("while [ ! -e go1 ]; do sleep 0.05; done; exit 2");
    LS_LONG_INT orphaned = job("while [ ! -e go2 ]; do sleep 0.05; done; exit 0");
    JobView r = waitJob(exits2, running);
    JobView o = waitJob(orphaned, running);

    pid_t service = servicePid(grid.dir() / "state");
    ASSERT_GT(service, 0);
    ASSERT_EQ(kill(service, SIGKILL), 0);
    for (int i = 0; i < 3000 && servicePid(grid.dir() / "state") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();  // a new service on the same state
    EXPECT_EQ(readJob(exits2)->status, JOB_STAT_RUN);
    std::ofstream(work / "go1") << "";
    JobView e = waitJob(exits2, ended);
    EXPECT_EQ(e.status, JOB_STAT_EXIT);
    EXPECT_EQ((e.exitStatus >> 8) & 0xff, 2);
    EXPECT_EQ(e.exitInfo, TERM_UNKNOWN);
    EXPECT_EQ(e.startTime, r.startTime);

    // Only a job whose supervisor is killed has no status to give; what lies where its status would be then (a FIFO
    // for a supervisor from before the restart, a file of another user's for one the service started) neither
    // holds the service up nor passes for its status.
    std::filesystem::path exits = grid.dir() / "state" / "exits";
    LS_LONG_INT child = job("while [ ! -e go3 ]; do sleep 0.05; done; exit 0");
    JobView c = waitJob(child, running);
    ASSERT_EQ(mkfifo((exits / std::to_string(orphaned)).c_str(), 0600), 0);
    const struct passwd *other = getpwnam("nobody");
    if (geteuid() == 0 && other) {
        std::ofstream(exits / std::to_string(child)) << "0\n";
        ASSERT_EQ(chown((exits / std::to_string(child)).c_str(), other->pw_uid, other->pw_gid), 0);
    }
    for (const JobView *v : {&o, &c}) {
        pid_t supervisor = parentOf(v->pid);
        ASSERT_GT(supervisor, 1) << "the job has no supervisor";
        ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    }
    for (LS_LONG_INT id : {orphaned, child}) {
        JobView u = waitJob(id, ended);
        EXPECT_EQ(u.status, JOB_STAT_EXIT) << "job " << id;
        EXPECT_EQ(u.exitInfo, TERM_ZOMBIE) << "job " << id;
    }
    std::ofstream(work / "go2") << "";
    std::ofstream(work / "go3") << "";
    for (const JobView *v : {&o, &c})
        for (int i = 0; i < 3000 && !processGone(v->pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(LsfRestart, ARunningJobCanStillBeKilledAfterARestart) {
    LS_LONG_INT id = job("sleep 300");
    JobView v = waitJob(id, running);
    grid.restart();
    ASSERT_EQ(lsb_forcekilljob(id), 0) << lsb_sysmsg();
    JobView k = waitJob(id, ended);
    EXPECT_EQ(k.status, JOB_STAT_EXIT);
    EXPECT_EQ(k.exitInfo, TERM_FORCE_OWNER);
    for (int i = 0; i < 3000 && !processGone(v.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(processGone(v.pid));
}

// A state database that an earlier version of the service made, without the columns added since, is taken up:
// its finished job keeps its end, its pending job runs.
TEST(LsfStore, AStoreOfAnEarlierVersionIsTakenUp) {
    LsfTestGrid grid("host hostA slots=1\nqueue normal\n");
    std::filesystem::path state = grid.dir() / "state", work = grid.dir() / "work";
    std::filesystem::create_directories(work);
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    const struct passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    std::string user = me->pw_name, uid = std::to_string(me->pw_uid), gid = std::to_string(me->pw_gid);
    std::string sql =
        "CREATE TABLE jobs (id INTEGER PRIMARY KEY, uid INTEGER, gid INTEGER, user TEXT, status INTEGER, queue TEXT,"
        " name TEXT, command TEXT, cwd TEXT, infile TEXT, outfile TEXT, errfile TEXT, fromhost TEXT, project TEXT,"
        " usergroup TEXT, jobgroup TEXT, sla TEXT, app TEXT, subadd TEXT, resreq TEXT, askedhosts BLOB,"
        " environment BLOB, exhosts BLOB, nproc INTEGER, maxproc INTEGER, priority INTEGER, runlimit INTEGER,"
        " exclusive INTEGER, rerunnable INTEGER, submit INTEGER, start INTEGER, end INTEGER, exitstatus INTEGER,"
        " exitinfo INTEGER, pid INTEGER, pidstart INTEGER, ctlreasons TEXT);"
        "CREATE TABLE reservations (id TEXT PRIMARY KEY, user TEXT, uid INTEGER, host TEXT, slots INTEGER,"
        " begin INTEGER, end INTEGER);"
        "INSERT INTO jobs (id, uid, gid, user, status, queue, command, cwd, nproc, maxproc, submit, start, end,"
        " exitstatus) VALUES (1, " + uid + ", " + gid + ", '" + user + "', " + std::to_string(JOB_STAT_EXIT) +
        ", 'normal', 'exit 4', '" + work.string() + "', 1, 1, 1000, 1001, 1002, 1024);"
        "INSERT INTO jobs (id, uid, gid, user, status, queue, command, cwd, nproc, maxproc, submit) VALUES (2, " +
        uid + ", " + gid + ", '" + user + "', " + std::to_string(JOB_STAT_PEND) + ", 'normal', 'touch ran', '" +
        work.string() + "', 1, 1, 1003);";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((state / "state.db").c_str(), &db), SQLITE_OK);
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);

    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    JobView finished = readJob(1).value();
    EXPECT_EQ(finished.status, JOB_STAT_EXIT);
    EXPECT_EQ((finished.exitStatus >> 8) & 0xff, 4);
    EXPECT_EQ(finished.endTime, 1002);
    EXPECT_EQ(waitJob(2, ended).status, JOB_STAT_DONE);
    EXPECT_TRUE(std::filesystem::exists(work / "ran"));
    Request r("true");
    r.cwd = work.string();
    EXPECT_GT(r.send(), 2);
}

}  // namespace
