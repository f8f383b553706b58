// Who may hold slots in reservations: root and the administrators the configuration names; any other user
// only within the reserved slots the configuration grants users, so that the others' jobs still find slots.
#include <sys/stat.h>

#include <memory>

#include "lsftest.h"
#include "unix_user.h"

namespace {

// Reserves one slot on hostA for `forUser` (empty: the caller), in a window that begins a moment from now and
// lasts an hour. 0, or lsberrno.
int reserve(const std::string &forUser) {
    std::string who = forUser;
    char hostA[] = "hostA";
    char *hosts[] = {hostA};
    char window[64], id[80];
    addRsvRequest rq{};
    rq.options = RSV_OPTION_USER | RSV_OPTION_HOST;
    rq.name = who.empty() ? nullptr : who.data();
    rq.procRange = {1, 1};
    rq.numAskedHosts = 1;
    rq.askedHosts = hosts;
    rq.timeWindow = window;
    // The window must begin after the service's now: a slow machine may need another try.
    for (int attempt = 0; attempt < 10; ++attempt) {
        long now = long(time(nullptr));
        snprintf(window, sizeof window, "%ld-%ld", now + 2, now + 3600);
        if (lsb_addreservation(&rq, id) == 0) return 0;
        if (lsberrno != LSBE_BEGIN_TIME_INVALID) return lsberrno;
    }
    return LSBE_BEGIN_TIME_INVALID;
}

class LsfReserveRights : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service for other users and make them";
        REQUIRE_USER(m);
    }

    // A grid of its own with this configuration, open to other users.
    void start(const std::string &conf) {
        grid.reset();
        grid = std::make_unique<LsfTestGrid>("queue normal\n" + conf);
        chmod(grid->dir().c_str(), 0755);
        ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    }

    // reserve() in a child process that runs as m: its answer, or -1 when the child hung or could not become m.
    int reserveAsM(const std::string &forUser = "") {
        int rc = inChild(
            [&] {
                setenv("LSF_LOCAL_NOSTART", "1", 1);
                return reserve(forUser);
            },
            60, m.uid(), m.gid());
        return rc == 100 ? -1 : rc;
    }

    UnixUser m{'m', "mq29-password", "mq29"};
    std::unique_ptr<LsfTestGrid> grid;
};

TEST_F(LsfReserveRights, AnOrdinaryUsersReservationNeedsAGrantOrTheAdministratorsRole) {
    struct Case {
        const char *what;
        std::string conf;
        int forRoot;                // m's reservation for root, first
        std::vector<int> answers;   // then m's for itself, one after the other
        int root;                   // then root's own
    } cases[] = {
        {"the default", "host hostA slots=2\n", LSBE_PERMISSION, {LSBE_PERMISSION}, 0},
        {"a window setting alone", "host hostA slots=2\nreservations maxhours=2\n", LSBE_PERMISSION,
         {LSBE_PERMISSION}, 0},
        {"users granted a slot", "host hostA slots=2\nreservations userslots=1\n", LSBE_PERMISSION,
         {0, LSBE_PERMISSION}, 0},
        {"users granted three slots on a host that allows a user two", "host hostA slots=3 userlimit=2\n"
         "reservations userslots=3\n", LSBE_PERMISSION, {0, 0, LSBE_FEWER_PROCS}, 0},
        {"m an administrator", "host hostA slots=2\nadministrators someone," + m.name() + "\n", 0,
         {0, LSBE_FEWER_PROCS}, LSBE_FEWER_PROCS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start(c.conf);
        EXPECT_EQ(reserveAsM("root"), c.forRoot);
        for (size_t i = 0; i < c.answers.size(); ++i) EXPECT_EQ(reserveAsM(), c.answers[i]) << "reservation " << i;
        EXPECT_EQ(reserve(""), c.root);
    }
}

TEST_F(LsfReserveRights, AnotherUsersJobStartsWhileAUserHoldsItsGrant) {
    start("host hostA slots=2\nreservations userslots=1\n");
    ASSERT_EQ(reserveAsM(), 0);
    ASSERT_EQ(reserveAsM(), LSBE_PERMISSION);
    // Once the window is open, one of hostA's two slots is reserved for m and the other takes root's job.
    char hostA[] = "hostA";
    char *names[] = {hostA};
    int reserved = 0;
    for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         reserved == 0 && std::chrono::steady_clock::now() < limit;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        int n = 1;
        hostInfoEnt *h = lsb_hostinfo_ex(names, &n, nullptr, 0);
        ASSERT_NE(h, nullptr) << lsb_sysmsg();
        reserved = h->numRESERVE;
    }
    ASSERT_EQ(reserved, 1);
    Request r("true");
    r.cwd = grid->dir().string();
    r.hosts = {"hostA"};
    LS_LONG_INT id = r.send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    EXPECT_EQ(waitJob(id, ended).status, JOB_STAT_DONE);
}

}  // namespace
