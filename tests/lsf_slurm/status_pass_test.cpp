// The plug-in's status pass on Slurm: a pass over 200 monitored jobs of this user is one query of this user's
// jobs, and reads no job of another user in the cluster; it reports what changed (a job killed before the pass)
// and nothing for the jobs still pending; a job of another user that the connection follows (as a job runner's
// job is) is read by its ID, and many of them by their user, however many users they are of; no pass, pending
// reasons included, reads every user's jobs, nor this user's twice, however long it takes; a pass over a cluster in
// which nothing changed is answered "no change", every time; the kept answer of a user's jobs serves that user
// alone, and a caller that never closes its query still sees changes; a followed job that Slurm lets go of ends for
// its host.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include "jobs.h"
#include "plugintable.h"
#include "slurm_cluster.h"
#include "unix_user.h"

using namespace slurmtest;

namespace {

std::vector<std::pair<std::string, int32_t>> reports;

void report(void *, jobHandle *job, providerText *, int32_t state) {
    reports.emplace_back(std::string(job->text, size_t(job->length)), state);
}

// Jobs of this user that wait for their begin time, so that they stay pending throughout.
std::vector<std::string> pendingJobs(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        Request s("true");
        s.cwd = clusterDir();
        s.req.beginTime = time(nullptr) + 3600;
        LS_LONG_INT id = s.send();
        EXPECT_GT(id, 0) << lsb_sysmsg();
        ids.push_back(std::to_string(id));
    }
    return ids;
}

// What a pass asked of libslurm.
struct Calls {
    int everyJob, oneJob, usersJobs, stepQueries, noChange, federation;
    long othersRecords;
    static Calls now() {
        return {loadJobsCalls,   loadJobCalls,    loadJobUserCalls,
                jobStepCalls,    noChangeAnswers, federationCalls,
                slurmtest::othersRecords};
    }
    Calls operator-(const Calls &o) const {
        return {everyJob - o.everyJob,       oneJob - o.oneJob,     usersJobs - o.usersJobs,
                stepQueries - o.stepQueries, noChange - o.noChange, federation - o.federation,
                othersRecords - o.othersRecords};
    }
};

// lsfplug9 and a connection of it that reports into reports.
struct Monitor {
    loadedPlugin plugin{"lsfplug9"};
    std::unique_ptr<pluginConnectionHandle> conn;
    Monitor() {
        EXPECT_EQ(plugin.initResult, 0) << plugin.dump();
        if (plugin.initResult != 0) return;
        plugin.context->statusCallback = report;
        conn = std::make_unique<pluginConnectionHandle>(plugin, "");
    }
    bool ready() const { return conn != nullptr && conn->connection != nullptr; }
    void follow(std::vector<std::string> &ids) {
        for (std::string &id : ids) {
            jobHandle handle{id.data(), int32_t(id.size())};
            ASSERT_EQ(plugin.context->addJobToMonitor(plugin.context, conn->connection, &handle), 0);
        }
    }
    // What one status pass asked of libslurm.
    Calls pass() {
        Calls before = Calls::now();
        plugin.context->jobStatusCheck(plugin.context, conn->connection);
        return Calls::now() - before;
    }
};

TEST(SlurmStatusPass, OnePassReadsOnlyTheUsersJobs) {
    SKIP_WITHOUT_SLURM();
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to own another user's job";
    int64_t others = submitFor(nobody->pw_uid, nobody->pw_gid, time(nullptr) + 3600);
    ASSERT_GT(others, 0) << "cannot submit a job for nobody";
    std::vector<std::string> ids = pendingJobs(200);
    Monitor monitor;
    ASSERT_TRUE(monitor.ready());
    monitor.follow(ids);
    ASSERT_EQ(lsb_forcekilljob(std::stoll(ids[7])), 0) << lsb_sysmsg();
    waitJob(std::stoll(ids[7]), ended);

    reports.clear();
    Calls calls = monitor.pass();
    EXPECT_EQ(calls.usersJobs, 1);
    EXPECT_EQ(calls.everyJob, 0);
    EXPECT_EQ(calls.oneJob, 0);
    EXPECT_EQ(calls.othersRecords, 0) << "a job of another user was read";
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, int32_t>>{{ids[7], JOB_STATE_FAILED}}));

    // Another user's job that the connection follows is read by its ID, and no other job of theirs.
    std::vector<std::string> theirs{std::to_string(others)};
    monitor.follow(theirs);
    ASSERT_EQ(lsb_forcekilljob(others), 0) << lsb_sysmsg();
    waitJob(others, ended);
    reports.clear();
    calls = monitor.pass();
    EXPECT_EQ(calls.everyJob, 0);
    EXPECT_EQ(calls.oneJob, 1);
    EXPECT_EQ(calls.othersRecords, 1);
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, int32_t>>{{theirs[0], JOB_STATE_FAILED}}));

    for (const std::string &id : ids) lsb_forcekilljob(std::stoll(id));
}

// The plug-in's code with a clock the test moves (its allocation hook included), and a connection that reports
// into reports and notes the pending-reason lines.
struct ClockedMonitor {
    int64_t ms = int64_t(time(nullptr)) * 1000;
    plugClock clock{[](void *self) { return static_cast<ClockedMonitor *>(self)->ms; },
                    [](void *self, int32_t sleep) { static_cast<ClockedMonitor *>(self)->ms += sleep; }, this};
    providerContext *context = nullptr;
    pluginConnection *conn = nullptr;
    static inline int reasonLines = 0;
    static inline std::function<void(const std::string &)> onLine;  // sees each log line the plug-in writes
    ClockedMonitor() {
        setPlugClock(&clock);
        auto log = [](void *, int32_t, const providerText *m) {
            std::string line(m->text, size_t(m->length));
            reasonLines += line.starts_with("didededa.jobStatusCheck: Getting info for pending job");
            if (onLine) onLine(line);
        };
        if (initGrid(nullptr, log, report, &context) != PROVIDER_OK) return;
        connectParms parms{};
        parms.size = sizeof parms;
        char none[] = "";
        parms.options = providerText{none, 0};
        if (context->connectGrid(context, nullptr, &parms, &conn) != PROVIDER_OK) conn = nullptr;
    }
    ~ClockedMonitor() {
        if (conn) context->disconnectGrid(context, conn);
        if (context) context->termGrid(context);
        setPlugClock(nullptr);
    }
    void follow(std::vector<std::string> &ids) {
        for (std::string &id : ids) {
            jobHandle handle{id.data(), int32_t(id.size())};
            ASSERT_EQ(context->addJobToMonitor(context, conn, &handle), 0);
        }
    }
};

// 40 passes a second apart over jobs that pend (this user's, and one of another user's that the connection follows,
// as a job runner's is), with more of the other user's jobs in the cluster: the pending reasons are read in some of
// them, and no pass reads every user's jobs, yet the other user's job is answered to its end.
TEST(SlurmStatusPass, NoPassReadsEveryUsersJobs) {
    SKIP_WITHOUT_SLURM();
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to own another user's job";
    std::vector<std::string> ids = pendingJobs(20);
    std::vector<int64_t> others;
    for (int i = 0; i < 20; ++i) {
        others.push_back(submitFor(nobody->pw_uid, nobody->pw_gid, time(nullptr) + 3600));
        ASSERT_GT(others.back(), 0) << "cannot submit a job for nobody";
    }
    ids.push_back(std::to_string(others[0]));
    ClockedMonitor monitor;
    ASSERT_NE(monitor.conn, nullptr);
    monitor.follow(ids);
    ClockedMonitor::reasonLines = 0;
    reports.clear();
    Calls before = Calls::now();
    for (int pass = 0; pass < 40; ++pass) {
        monitor.ms += 1000;
        monitor.context->jobStatusCheck(monitor.context, monitor.conn);
    }
    EXPECT_EQ(ClockedMonitor::reasonLines, int(ids.size())) << "one look at each job's pending reasons";
    EXPECT_TRUE(reports.empty());
    ASSERT_EQ(lsb_forcekilljob(others[0]), 0) << lsb_sysmsg();
    waitJob(others[0], ended);
    monitor.ms += 1000;
    monitor.context->jobStatusCheck(monitor.context, monitor.conn);
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, int32_t>>{{ids.back(), JOB_STATE_FAILED}}));
    Calls calls = Calls::now() - before;
    EXPECT_EQ(calls.everyJob, 0) << "a pass read every user's jobs";
    for (const std::string &id : ids) lsb_forcekilljob(std::stoll(id));
    for (int64_t id : others) lsb_forcekilljob(id);
}

// 1,000 jobs of another user that the connection follows (as a job runner's are) cost requests per user, not per
// job: the pass that first meets them reads one by its ID, which tells whose they are, and then that user's jobs;
// a pass after a change reads that user's jobs again, once, and does not ask slurmctld for the federation.
TEST(SlurmStatusPass, ManyJobsOfAnotherUserAreReadByTheirUser) {
    SKIP_WITHOUT_SLURM();
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to own another user's job";
    std::vector<std::string> theirs;
    for (int i = 0; i < 1000; ++i) {
        int64_t id = submitFor(nobody->pw_uid, nobody->pw_gid, time(nullptr) + 3600);
        ASSERT_GT(id, 0) << "cannot submit a job for nobody";
        theirs.push_back(std::to_string(id));
    }
    Monitor monitor;
    ASSERT_TRUE(monitor.ready());
    monitor.follow(theirs);
    Calls first = monitor.pass();
    EXPECT_LE(first.usersJobs + first.oneJob, 3) << "the pass that first met them";

    ASSERT_EQ(lsb_forcekilljob(std::stoll(theirs[500])), 0) << lsb_sysmsg();
    waitJob(std::stoll(theirs[500]), ended);
    reports.clear();
    Calls calls = monitor.pass();
    EXPECT_EQ(calls.everyJob, 0);
    EXPECT_LE(calls.usersJobs + calls.oneJob, 2) << "a pass after a change";
    EXPECT_EQ(calls.federation, 0);
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, int32_t>>{{theirs[500], JOB_STATE_FAILED}}));
    for (const std::string &id : theirs) lsb_forcekilljob(std::stoll(id));
}

// Jobs of 40 other users, 5 each, that the connection follows: the pass that first meets them reads at most two
// requests per user (a job by its ID, which tells whose it is, then that user's jobs), and a pass after a change
// one per user, each user's jobs once, however few of them are followed.
TEST(SlurmStatusPass, JobsOfManyOtherUsersCostARequestPerUser) {
    SKIP_WITHOUT_SLURM();
    constexpr int kUsers = 40, kEach = 5;
    std::vector<std::unique_ptr<UnixUser>> users;
    std::vector<std::string> theirs;
    for (int i = 0; i < kUsers; ++i) {
        users.push_back(std::make_unique<UnixUser>('u', "Slm-many-pw", "slm" + std::to_string(i) + "x"));
        REQUIRE_USER(*users.back());
    }
    for (int k = 0; k < kEach; ++k)
        for (const auto &user : users) {
            int64_t id = submitFor(user->uid(), user->gid(), time(nullptr) + 3600);
            ASSERT_GT(id, 0) << "cannot submit a job for " << user->name();
            theirs.push_back(std::to_string(id));
        }
    Monitor monitor;
    ASSERT_TRUE(monitor.ready());
    monitor.follow(theirs);
    Calls first = monitor.pass();
    EXPECT_LE(first.usersJobs + first.oneJob, 2 * kUsers + 1) << "the pass that first met them";

    ASSERT_EQ(lsb_forcekilljob(std::stoll(theirs[17])), 0) << lsb_sysmsg();
    waitJob(std::stoll(theirs[17]), ended);
    reports.clear();
    Calls calls = monitor.pass();
    EXPECT_EQ(calls.everyJob, 0);
    EXPECT_LE(calls.usersJobs + calls.oneJob, kUsers + 1) << "a pass after a change: this user's jobs and theirs";
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, int32_t>>{{theirs[17], JOB_STATE_FAILED}}));
    for (const std::string &id : theirs) lsb_forcekilljob(std::stoll(id));
}

// A pass whose pending reasons are due reads this user's jobs, and those of another user it follows, once: the
// reasons step takes them from the pass's own reads, in the same second as a change of the cluster (which
// slurmctld's change time, in whole seconds, cannot tell from the pass's own read), and in a pass that takes longer
// than two seconds while the cluster changes.
TEST(SlurmStatusPass, APassWithPendingReasonsReadsTheUsersJobsOnce) {
    SKIP_WITHOUT_SLURM();
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to own another user's job";
    const struct {
        const char *name;
        bool slow;
    } cases[] = {{"in the same second as a change", false}, {"a slow pass, the cluster changing meanwhile", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids = pendingJobs(5);
        for (int i = 0; i < 2; ++i) {
            int64_t id = submitFor(nobody->pw_uid, nobody->pw_gid, time(nullptr) + 3600);
            ASSERT_GT(id, 0) << "cannot submit a job for nobody";
            ids.push_back(std::to_string(id));
        }
        ClockedMonitor monitor;
        ASSERT_NE(monitor.conn, nullptr);
        monitor.follow(ids);
        monitor.context->jobStatusCheck(monitor.context, monitor.conn);  // the pending reasons' wait begins
        monitor.ms += 31000;                                               // and they are due at the next pass
        std::vector<std::string> more;
        if (!c.slow) {
            // A job more changes the cluster early in a second; the pass follows at once.
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            usleep(useconds_t((1000000000L - ts.tv_nsec) / 1000 + 20000));
            more = pendingJobs(1);
        } else {
            // The pass is held up for more than two seconds once it has read the jobs, and a job more changes
            // the cluster meanwhile.
            ClockedMonitor::onLine = [&](const std::string &line) {
                if (!more.empty() || !line.starts_with("didededa.jobStatusCheck: Job #")) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                more = pendingJobs(1);
            };
        }
        ClockedMonitor::reasonLines = 0;
        Calls before = Calls::now();
        monitor.context->jobStatusCheck(monitor.context, monitor.conn);
        Calls calls = Calls::now() - before;
        ClockedMonitor::onLine = nullptr;
        EXPECT_EQ(ClockedMonitor::reasonLines, int(ids.size()));
        EXPECT_EQ(calls.usersJobs, 2) << "the pass read this user's or nobody's jobs again for their pending reasons";
        EXPECT_EQ(calls.oneJob, 0);
        for (const std::string &id : ids) lsb_forcekilljob(std::stoll(id));
        for (const std::string &id : more) lsb_forcekilljob(std::stoll(id));
    }
}

TEST(SlurmStatusPass, AnUnchangedClusterIsAnsweredNoChangeEveryPass) {
    SKIP_WITHOUT_SLURM();
    std::vector<std::string> ids = pendingJobs(20);
    Monitor monitor;
    ASSERT_TRUE(monitor.ready());
    monitor.follow(ids);
    ASSERT_TRUE(waitUntilStill()) << "slurmctld kept changing jobs";
    reports.clear();
    monitor.pass();  // reads the jobs as they stay
    for (int i = 0; i < 5; ++i) {
        Calls calls = monitor.pass();
        EXPECT_EQ(calls.usersJobs + calls.everyJob + calls.oneJob, 0) << "pass " << i << " read jobs";
        EXPECT_EQ(calls.noChange, 1) << "pass " << i;
    }
    EXPECT_TRUE(reports.empty());
    for (const std::string &id : ids) lsb_forcekilljob(std::stoll(id));
}

// A caller that reads the user's jobs and never closes its job information still sees a change, a few seconds on.
TEST(SlurmStatusPass, AQueryNeverClosedStillSeesAChange) {
    SKIP_WITHOUT_SLURM();
    std::vector<std::string> ids = pendingJobs(1);
    int64_t id = std::stoll(ids[0]);
    struct passwd *self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    auto statusOf = [&] {
        int status = -1;
        if (lsb_openjobinfo(0, nullptr, self->pw_name, nullptr, nullptr, ALL_JOB) > 0)
            while (jobInfoEnt *j = lsb_readjobinfo(nullptr))
                if (j->jobId == id) status = j->status;
        return status;  // the job information stays open
    };
    ASSERT_EQ(statusOf(), JOB_STAT_PEND);
    ASSERT_EQ(lsb_forcekilljob(id), 0) << lsb_sysmsg();
    int status = JOB_STAT_PEND;
    for (time_t until = time(nullptr) + 10; status == JOB_STAT_PEND && time(nullptr) < until; usleep(200000))
        status = statusOf();
    EXPECT_NE(status, JOB_STAT_PEND) << "the killed job still reads pending";
    lsb_closejobinfo();
}

// The kept answer of a user's jobs is that user's: a process that changes its user after a query (a forked child
// here) reads the jobs of its new user, though no job of the cluster changed since.
TEST(SlurmStatusPass, AKeptAnswerServesOnlyItsOwnUser) {
    SKIP_WITHOUT_SLURM();
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to own another user's job";
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    int64_t theirs = submitFor(uid, gid, time(nullptr) + 3600);
    ASSERT_GT(theirs, 0) << "cannot submit a job for nobody";
    std::vector<std::string> mine = pendingJobs(1);
    ASSERT_TRUE(waitUntilStill()) << "slurmctld kept changing jobs";
    struct passwd *self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    ASSERT_NE(lsb_openjobinfo(0, nullptr, self->pw_name, nullptr, nullptr, CUR_JOB), -1) << lsb_sysmsg();
    lsb_closejobinfo();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The child's answer: the ID of each job it read as nobody, then 0.
        std::vector<LS_LONG_INT> seen;
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
            lsb_openjobinfo(0, nullptr, const_cast<char *>("nobody"), nullptr, nullptr, CUR_JOB) > 0) {
            while (jobInfoEnt *j = lsb_readjobinfo(nullptr)) seen.push_back(j->jobId);
            lsb_closejobinfo();
        }
        seen.push_back(0);
        size_t bytes = seen.size() * sizeof(LS_LONG_INT);
        _exit(write(fds[1], seen.data(), bytes) == ssize_t(bytes) ? 0 : 1);
    }
    close(fds[1]);
    std::vector<LS_LONG_INT> seen;
    LS_LONG_INT id;
    while (read(fds[0], &id, sizeof id) == ssize_t(sizeof id) && id != 0) seen.push_back(id);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(seen, std::vector<LS_LONG_INT>{theirs}) << "the jobs read as nobody";

    lsb_forcekilljob(theirs);
    lsb_forcekilljob(std::stoll(mine[0]));
}

// A followed job that Slurm lets go of (it purges a job's record MinJobAge seconds after its end; 2 here) ends for
// its host at the first pass after: as its end was last seen (here by a status query), else (last seen pending)
// failed with no exit code of its own, this user's job as another user's; its status and kill say it ended. A job
// never seen stays unknown.
TEST(SlurmStatusPass, AFollowedJobThatSlurmLetsGoOfEndsForItsHost) {
    SKIP_WITHOUT_SLURM();
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to own another user's job";
    ScopedClusterSetting shortLived("MinJobAge", "2");
    ASSERT_TRUE(shortLived.ok()) << "slurmctld did not take MinJobAge=2";
    Monitor monitor;
    ASSERT_TRUE(monitor.ready());
    providerContext *context = monitor.plugin.context;
    pluginConnection *conn = monitor.conn->connection;
    std::string mine = pendingJobs(1)[0], theirs = std::to_string(submitFor(nobody->pw_uid, nobody->pw_gid,
                                                                             time(nullptr) + 3600));
    ASSERT_NE(theirs, "-1") << "cannot submit a job for nobody";
    std::vector<std::string> pending{mine, theirs};
    monitor.follow(pending);
    reports.clear();
    monitor.pass();  // sees them pending
    EXPECT_TRUE(reports.empty());
    // Killed, and not read again here before Slurm lets go of them: the last this process saw of them is pending.
    for (const std::string &id : pending)
        ASSERT_EQ(lsb_forcekilljob(std::stoll(id)), 0) << lsb_sysmsg();
    // A job that exits 3, whose end a status query sees before the connection follows it.
    Request exits("exit 3");
    exits.cwd = clusterDir();
    std::string exited = std::to_string(exits.send());
    ASSERT_NE(exited, "-1") << lsb_sysmsg();
    waitJob(std::stoll(exited), ended);
    auto statusOf = [&](std::string id) {
        jobHandle handle{id.data(), int32_t(id.size())};
        jobStatusInfo info{};
        info.size = sizeof info;
        int32_t rc = context->getJobStatus(context, conn, &handle, &info);
        context->freeHostList(context, conn, &info.hosts);
        return std::make_tuple(rc, info.state, info.exitCode);
    };
    EXPECT_EQ(statusOf(exited), std::make_tuple(PROVIDER_OK, JOB_STATE_FAILED, 3));
    std::vector<std::string> later{exited};
    monitor.follow(later);

    std::vector<std::string> followed{mine, theirs, exited};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto purged = [&] {
        for (const std::string &id : followed)
            if (slurmJob(std::stoll(id)).found) return false;
        return true;
    };
    while (!purged() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(purged()) << "Slurm kept the jobs' records";
    reports.clear();
    monitor.pass();
    std::map<std::string, std::vector<int32_t>> heard;
    for (const auto &[id, state] : reports) heard[id].push_back(state);
    EXPECT_EQ(heard, (std::map<std::string, std::vector<int32_t>>{{mine, {JOB_STATE_FAILED}},
                                                                   {theirs, {JOB_STATE_FAILED}},
                                                                   {exited, {JOB_STATE_RUNNING, JOB_STATE_FAILED}}}));
    EXPECT_EQ(statusOf(mine), std::make_tuple(PROVIDER_OK, JOB_STATE_FAILED, -1));
    EXPECT_EQ(statusOf(exited), std::make_tuple(PROVIDER_OK, JOB_STATE_FAILED, 3));
    EXPECT_EQ(lsb_forcekilljob(std::stoll(theirs)), -1);
    EXPECT_EQ(lsberrno, LSBE_JOB_FINISH) << lsb_sysmsg();
    jobHandle handle{mine.data(), int32_t(mine.size())};
    EXPECT_EQ(context->destroyJob(context, conn, &handle), PROVIDER_OK) << "the kill of an ended job";
    EXPECT_EQ(std::get<0>(statusOf("99999999")), PROVIDER_E_ARGUMENT) << "a job that never was";
}

}  // namespace
