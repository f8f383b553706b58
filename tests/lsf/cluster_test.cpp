// Hosts, loads, queues and reservations as the service shows and enforces them.
#include <algorithm>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#include "lsftest.h"

namespace {

// Runs a local batch service built from kCluster, a two-host, two-queue setup, and checks what
// host, load, queue and reservation queries report and which pending reasons the service gives.
// Each test gets a fresh fixture: the grid, then lsb_init in SetUp, then jobs submitted through
// Request. Controls such as lsflocal_set_host_status and lsflocal_set_queue change state partway
// through a test, so later assertions depend on that order. The cluster has 3 slots in all: 2 on
// hostA and 1 on hostB.
const char *kCluster =
    "host hostA slots=2 ncpus=4 resources=gpu\n"
    "host hostB slots=1 ncpus=2\n"
    "queue normal\n"
    "queue small userlimit=1 hostlimit=1 slots=3\n";

class LsfCluster : public ::testing::Test {
protected:
    // A member initialiser, so the grid is built before SetUp calls lsb_init.
    LsfTestGrid grid{kCluster};
    void SetUp() override { ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg(); }
    Request job(const std::string &cmd) {
        Request r(cmd);
        r.cwd = grid.dir().string();
        return r;
    }
    // Copies the name into a writable buffer because lsb_hostinfo_ex takes char**. On failure it
    // records a non-fatal error and returns a zero-initialised entry, so the caller's next check
    // fails instead of dereferencing null.
    hostInfoEnt host(const char *name) {
        char n[64];
        snprintf(n, sizeof n, "%s", name);
        char *names[] = {n};
        int count = 1;
        hostInfoEnt *h = lsb_hostinfo_ex(names, &count, nullptr, 0);
        EXPECT_NE(h, nullptr) << lsb_sysmsg();
        return h ? h[0] : hostInfoEnt{};
    }
};

TEST_F(LsfCluster, HostsShowTheirSlotsStatusBitsAndUse) {
    int n = 0;
    hostInfoEnt *all = lsb_hostinfo_ex(nullptr, &n, nullptr, 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(all[0].host, "hostA");
    EXPECT_EQ(all[0].maxJobs, 2);
    EXPECT_EQ(all[0].hStatus, HOST_STAT_OK);
    EXPECT_EQ(all[1].userJobLimit, INFINIT_INT);
    // Bits from the controls show as set; the service adds "full" itself.
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_DISABLED | HOST_CLOSED_BY_ADMIN), 0);
    EXPECT_EQ(host("hostA").hStatus, HOST_STAT_DISABLED | HOST_CLOSED_BY_ADMIN);
    // Sets hostB's per-user job limit to 7, as the next line checks.
    ASSERT_EQ(lsflocal_set_host_limits("hostB", -1, 7), 0);
    EXPECT_EQ(host("hostB").userJobLimit, 7);
    Request r = job("sleep 300");
    r.hosts = {"hostB"};
    LS_LONG_INT id = r.send();
    JobView v = waitJob(id, running);
    EXPECT_EQ(v.hosts, std::vector<std::string>{"hostB"});
    hostInfoEnt b = host("hostB");
    // hostB has one slot, so one running job fills it. The status is exactly FULL because no
    // control bits were set on hostB.
    EXPECT_EQ(b.hStatus, HOST_STAT_FULL);
    EXPECT_EQ(b.numRUN, 1);
    // Unknown names are left out; only unknown names fail.
    char a[] = "hostA", x[] = "nosuch";
    char *names[] = {x, a};
    n = 2;
    // n is in/out: two names go in, and it comes back as 1 because only hostA is known.
    hostInfoEnt *some = lsb_hostinfo_ex(names, &n, nullptr, 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(some[0].host, "hostA");
    char *unknown[] = {x};
    n = 1;
    // With every name unknown, the call returns null and sets LSBE_BAD_HOST.
    EXPECT_EQ(lsb_hostinfo_ex(unknown, &n, nullptr, 0), nullptr);
    EXPECT_EQ(lsberrno, LSBE_BAD_HOST);
    lsb_forcekilljob(id);
}

TEST_F(LsfCluster, BaseHostAndLoadInformation) {
    int n = 0;
    hostInfo *hi = ls_gethostinfo(nullptr, &n, nullptr, 0, 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(hi[0].hostName, "hostA");
    EXPECT_EQ(hi[0].maxCpus, 4);
    EXPECT_EQ(hi[1].maxCpus, 2);
    char a[] = "hostA", b[] = "hostB";
    char *names[] = {b, a, b};
    n = 0;
    // Duplicate names collapse: b, a, b gives two entries in the order each name first appears.
    hostLoad *ld = ls_loadinfo(nullptr, &n, OK_ONLY, nullptr, names, 3, nullptr);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(ld[0].hostName, "hostB");
    EXPECT_STREQ(ld[1].hostName, "hostA");
    EXPECT_EQ(ld[0].status[0], 0);
    // A wanted count keeps the first hosts; OK_ONLY leaves unavailable ones out.
    n = 1;
    ld = ls_loadinfo(nullptr, &n, OK_ONLY, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_UNAVAIL), 0);
    n = 0;
    // Both hosts match ncpus>=2 (4 and 2 CPUs), but OK_ONLY drops the now unavailable hostA,
    // leaving only hostB.
    ld = ls_loadinfo(const_cast<char *>("select[ncpus>=2]"), &n, OK_ONLY, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(ld[0].hostName, "hostB");
    n = 0;
    // Without OK_ONLY, the unavailable hostA is reported again, so n is 2.
    EXPECT_NE(ls_loadinfo(nullptr, &n, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(n, 2);
}

TEST_F(LsfCluster, QueuesShowAndEnforceTheirLimits) {
    char small[] = "small", none[] = "nosuchqueue";
    char *qs[] = {small};
    int n = 1;
    queueInfoEnt *q = lsb_queueinfo(qs, &n, nullptr, nullptr, 0);
    ASSERT_NE(q, nullptr) << lsb_sysmsg();
    EXPECT_EQ(q->userJobLimit, 1);
    EXPECT_EQ(q->hostJobLimit, 1);
    EXPECT_EQ(q->maxJobs, 3);
    // A share that was never configured shows as INFINIT_INT.
    EXPECT_EQ(q->slotShare, INFINIT_INT);
    char *missing[] = {none};
    n = 1;
    EXPECT_EQ(lsb_queueinfo(missing, &n, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(lsberrno, LSBE_BAD_QUEUE);
    // The user's one slot in the queue holds the second job back.
    Request r1 = job("sleep 300");
    r1.queue = "small";
    LS_LONG_INT first = r1.send();
    waitJob(first, running);
    Request r2 = job("true");
    r2.queue = "small";
    LS_LONG_INT second = r2.send();
    JobView p = waitJob(second, [](const JobView &v) { return !v.reasons.empty(); });
    EXPECT_EQ(p.status, JOB_STAT_PEND);
    EXPECT_EQ(p.reasons, std::vector<int>{PEND_QUE_USR_JLIMIT});
    // Raising the limit by control lets it run.
    ASSERT_EQ(lsflocal_set_queue("small", -1, 5, -1, -1), 0) << lsb_sysmsg();
    EXPECT_EQ(waitJob(second, ended).status, JOB_STAT_DONE);
    // A share of the cluster's 3 slots: 50% leaves one, which the first job holds.
    ASSERT_EQ(lsflocal_set_queue("small", -1, -1, -1, 50), 0) << lsb_sysmsg();
    n = 1;
    q = lsb_queueinfo(qs, &n, nullptr, nullptr, 0);
    EXPECT_EQ(q->userJobLimit, 5);
    EXPECT_EQ(q->slotShare, 50);
    Request r3 = job("true");
    r3.queue = "small";
    LS_LONG_INT third = r3.send();
    JobView p3 = waitJob(third, [](const JobView &v) { return !v.reasons.empty(); });
    // The reason is the queue's job limit, not the user's, because the user limit is now 5.
    EXPECT_EQ(p3.reasons, std::vector<int>{PEND_QUE_JOB_LIMIT});
    // A removed queue has no record; a made one has.
    ASSERT_EQ(lsflocal_remove_queue("small"), 0);
    n = 1;
    EXPECT_EQ(lsb_queueinfo(qs, &n, nullptr, nullptr, 0), nullptr);
    ASSERT_EQ(lsflocal_set_queue("night", 2, -1, -1, -1), 0);
    char night[] = "night";
    char *nq[] = {night};
    n = 1;
    q = lsb_queueinfo(nq, &n, nullptr, nullptr, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->hostJobLimit, 2);
    EXPECT_EQ(q->userJobLimit, INFINIT_INT);
    lsb_forcekilljob(first);
}

TEST_F(LsfCluster, AskedHostsPlaceTheJob) {
    // The first execution host comes first; others fill up; ptile spreads.
    Request r = job("sleep 300");
    // hostB has one slot, so the other two of the 3 processors go on hostA's two slots.
    r.hosts = {"hostB!", "others"};
    r.req.numProcessors = r.req.maxNumProcessors = 3;
    LS_LONG_INT id = r.send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    JobView v = waitJob(id, running);
    EXPECT_EQ(v.hosts, (std::vector<std::string>{"hostB", "hostA", "hostA"}));
    lsb_forcekilljob(id);
    // Waits for the kill to finish so that hostA's slots are free for the ptile job.
    waitJob(id, ended);
    Request t = job("true");
    // ptile=1 allows one processor per host, so 2 processors need both hosts, listed hostA first.
    t.resReq = "span[ptile=1]";
    t.req.numProcessors = t.req.maxNumProcessors = 2;
    LS_LONG_INT tid = t.send();
    ASSERT_GT(tid, 0) << lsb_sysmsg();
    JobView tv = waitJob(tid, ended);
    EXPECT_EQ(tv.hosts, (std::vector<std::string>{"hostA", "hostB"}));
}

TEST_F(LsfCluster, AReservationHoldsItsSlotForItsUser) {
    struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to reserve for another user";
    char hostB[] = "hostB";
    char *hosts[] = {hostB};
    std::string who = "nobody";
    char window[64];
    addRsvRequest rq{};
    rq.options = RSV_OPTION_USER | RSV_OPTION_HOST;
    rq.name = who.data();
    // One processor, on hostB only, for the user nobody.
    rq.procRange = {1, 1};
    rq.numAskedHosts = 1;
    rq.askedHosts = hosts;
    rq.timeWindow = window;
    char rsvId[80];
    // The window must begin after the service's now: a slow machine may need another try.
    long now = 0;
    int rc = -1;
    // Retries only while the service rejects the begin time; any other error fails at once.
    for (int attempt = 0; attempt < 10 && rc != 0; ++attempt) {
        now = long(time(nullptr));
        // The window opens 2 seconds after now and lasts about an hour.
        snprintf(window, sizeof window, "%ld-%ld", now + 2, now + 3600);
        rc = lsb_addreservation(&rq, rsvId);
        if (rc != 0) {
            ASSERT_EQ(lsberrno, LSBE_BEGIN_TIME_INVALID) << lsb_sysmsg();
        }
    }
    ASSERT_EQ(rc, 0) << lsb_sysmsg();
    // A second one in the same window finds no free slot on the one-slot host.
    char other[80];
    // The first reservation holds hostB's only slot, so none is left for this one.
    EXPECT_EQ(lsb_addreservation(&rq, other), -1);
    EXPECT_EQ(lsberrno, LSBE_FEWER_PROCS);
    waitJob(job("true").send(), ended);  // gives the window time to open
    while (time(nullptr) <= now + 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host("hostB").numRESERVE, 1);
    Request r = job("true");
    r.hosts = {"hostB"};
    LS_LONG_INT id = r.send();
    // Also stops on an ended job, so the wait ends even if the job ran instead of pending.
    JobView p = waitJob(id, [](const JobView &v) { return !v.reasons.empty() || ended(v); });
    EXPECT_EQ(p.status, JOB_STAT_PEND);
    EXPECT_EQ(p.reasons, std::vector<int>{PEND_HOST_ADRSV_ACTIVE});
    // Removing the reservation frees hostB's slot, so the pending job runs to DONE.
    ASSERT_EQ(lsb_removereservation(rsvId), 0) << lsb_sysmsg();
    EXPECT_EQ(waitJob(id, ended).status, JOB_STAT_DONE);
}

}  // namespace
