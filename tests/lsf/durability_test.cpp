// A job the service has acknowledged exists, once: a full disk loses none and
// hands no number out twice, and a lost answer makes no second job.
#include <set>
#include <sys/mount.h>

#include "lsf_relay.h"
#include "lsftest.h"
#include "unix_user.h"

namespace {

int jobCount() {
    int n = lsb_openjobinfo(0, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
    lsb_closejobinfo();
    return n < 0 && lsberrno == LSBE_NO_JOB ? 0 : n;
}

// A small tmpfs over a folder, for as long as it lives.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path &at, const char *size) : at_(at) {
        std::filesystem::create_directories(at);
        std::string opts = std::string("size=") + size + ",mode=0700";
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

// Fills the disk of the folder up to room bytes.
void fillDiskLeaving(const std::filesystem::path &filler, std::uintmax_t room) {
    {
        std::ofstream f(filler, std::ios::binary);
        std::string block(65536, 'f');
        while (f.write(block.data(), block.size())) {
        }
    }
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - room);
}

TEST(LsfDurability, AFullDiskLosesNoAcknowledgedJobAndGivesNoNumberTwice) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs under the state folder";
    LsfTestGrid grid("host hostA slots=1\nqueue normal\n");
    SmallDisk disk(grid.dir() / "state", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    // Nothing runs: every job stays pending, and each carries a large environment.
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_UNAVAIL), 0) << lsb_sysmsg();
    setenv("LB22_BULK", std::string(16384, 'b').c_str(), 1);
    // The disk is filled up to a little room for jobs.
    std::filesystem::path filler = grid.dir() / "state" / "filler";
    fillDiskLeaving(filler, 256 * 1024);

    std::vector<LS_LONG_INT> acknowledged;
    int refused = 0;
    for (int i = 0; i < 400 && refused < 10; ++i) {
        Request r("true");
        r.cwd = grid.dir().string();
        LS_LONG_INT id = r.send();
        if (id > 0) {
            acknowledged.push_back(id);
        } else {
            ++refused;
            EXPECT_EQ(lsberrno, LSBE_SYS_CALL) << lsb_sysmsg();
        }
    }
    unsetenv("LB22_BULK");
    ASSERT_GT(refused, 0) << "every submission was acknowledged: the disk never filled";
    ASSERT_FALSE(acknowledged.empty());
    EXPECT_EQ(std::set<LS_LONG_INT>(acknowledged.begin(), acknowledged.end()).size(), acknowledged.size());

    std::filesystem::remove(filler);
    grid.restart();
    EXPECT_EQ(jobCount(), int(acknowledged.size())) << "refused submissions made no job";
    for (LS_LONG_INT id : acknowledged) EXPECT_TRUE(readJob(id).has_value()) << "job " << id << " was lost";
    Request r("true");
    r.cwd = grid.dir().string();
    LS_LONG_INT next = r.send();
    EXPECT_GT(next, acknowledged.back()) << "a number given before came again";
    lsflocal_shutdown();
}

// Submissions from several processes at once, each process's in turn: the IDs answered, and the batch errors of
// the refused ones.
struct Submitted {
    std::vector<LS_LONG_INT> acknowledged;
    std::vector<int> refusals;
};

Submitted submitAtOnce(const LsfTestGrid &grid, int processes, int each) {
    std::vector<std::pair<pid_t, int>> children;
    for (int p = 0; p < processes; ++p) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // Each result: the job's ID, or minus the batch error.
            for (int i = 0; i < each; ++i) {
                Request r("true");
                r.cwd = grid.dir().string();
                LS_LONG_INT id = r.send();
                LS_LONG_INT result = id > 0 ? id : -LS_LONG_INT(lsberrno);
                if (write(fds[1], &result, sizeof result) != ssize_t(sizeof result)) _exit(1);
            }
            _exit(0);
        }
        close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    Submitted s;
    for (auto [pid, fd] : children) {
        LS_LONG_INT result;
        while (read(fd, &result, sizeof result) == ssize_t(sizeof result)) {
            if (result > 0) s.acknowledged.push_back(result);
            else s.refusals.push_back(int(-result));
        }
        close(fd);
        waitpid(pid, nullptr, 0);
    }
    return s;
}

// After a restart: every acknowledged job is there, under the number it was given alone, and nothing else.
void expectStoredOnce(LsfTestGrid &grid, const Submitted &s, int attempts) {
    EXPECT_EQ(int(s.acknowledged.size() + s.refusals.size()), attempts) << "every submission was answered";
    EXPECT_EQ(std::set<LS_LONG_INT>(s.acknowledged.begin(), s.acknowledged.end()).size(), s.acknowledged.size())
        << "a number was given twice";
    for (int e : s.refusals) EXPECT_EQ(e, LSBE_SYS_CALL);
    grid.restart();
    EXPECT_EQ(jobCount(), int(s.acknowledged.size())) << "refused submissions made no job";
    for (LS_LONG_INT id : s.acknowledged) EXPECT_TRUE(readJob(id).has_value()) << "job " << id << " was lost";
}

TEST(LsfDurability, SubmissionsFromManyProcessesAtOnceAreEachStoredOnce) {
    // A queue without slots: the jobs stay pending, also after the restart.
    LsfTestGrid grid("host hostA slots=1\nqueue normal slots=0\n");
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    Submitted s = submitAtOnce(grid, 8, 40);
    EXPECT_TRUE(s.refusals.empty());
    expectStoredOnce(grid, s, 8 * 40);
    grid.restart();
}

TEST(LsfDurability, AFullDiskUnderSubmissionsAtOnceLosesNoAcknowledgedJob) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs under the state folder";
    // Jobs that stay pending, and jobs that start while the submissions still come.
    for (const char *config : {"host hostA slots=1\nqueue normal slots=0\n", "host hostA slots=4\nqueue normal\n"}) {
        SCOPED_TRACE(config);
        LsfTestGrid grid(config);
        SmallDisk disk(grid.dir() / "state", "1m");
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
        ASSERT_EQ(lsflocal_ping(), 1);
        setenv("LB22_BULK", std::string(16384, 'b').c_str(), 1);
        std::filesystem::path filler = grid.dir() / "state" / "filler";
        fillDiskLeaving(filler, 256 * 1024);
        // The service runs throughout: one that died would not be started again, and its refusals would show.
        setenv("LSF_LOCAL_NOSTART", "1", 1);
        Submitted s = submitAtOnce(grid, 8, 20);
        unsetenv("LSF_LOCAL_NOSTART");
        unsetenv("LB22_BULK");
        ASSERT_FALSE(s.refusals.empty()) << "every submission was acknowledged: the disk never filled";
        std::filesystem::remove(filler);
        expectStoredOnce(grid, s, 8 * 20);
        lsflocal_shutdown();
    }
}

struct LostCase {
    const char *what;
    int drop;          // answers the relay drops
    bool outage;       // the first dropped answer puts the service out of reach
    int failedCalls;   // calls that fail before the caller's next try is answered
    int laterSeconds;  // how long after the failed calls that try comes
    bool otherUser;    // before it, another user of the same process sends the identical request
    int jobs;          // jobs made
    bool rootSocket = false;  // sent by a user who names no socket, to the machine's root service
    bool mayStart = false;    // the library may start a service (with a state of its own) where the relay was
};

// A case sent by the user u, who names no socket, in a process of its own, to the root service at service (behind a
// relay in folder, which u owns, as the root socket). Afterwards, with the root service away again, a new request of
// the same process fails too: the process keeps to the service it chose. 0 when every call went as it should and
// the library started no service of u's own that made a job; else the first that went wrong.
int lostOnTheWayToTheRootService(const UnixUser &u, const std::string &service, const std::filesystem::path &folder,
                                 const LostCase &c) {
    return inChild(
        [&] {
            for (const char *v : {"LSF_LOCAL_SOCKET", "LSF_LOCAL_STATEDIR", "LSF_LOCAL_CONF", "LSF_LOCAL_NOSTART"})
                unsetenv(v);
            LsfRelay relay(service, (folder / "relay").string());
            setenv("LSF_LOCAL_ROOT_SOCKET", (folder / "relay").c_str(), 1);
            relay.drop = c.drop;
            relay.outageAfterDrop = c.outage;
            Request r("true"), other("false");
            r.cwd = other.cwd = "/";
            int wrong = 0;
            for (int i = 0; i < c.failedCalls; ++i)
                if (r.send() != -1 && !wrong) wrong = 10 + i;
            relay.drop = 0;
            relay.up();
            if (r.send() <= 0 && !wrong) wrong = 20;
            relay.down();
            if (other.send() != -1 && !wrong) wrong = 30;
            std::string own = "/tmp/lsflocal-" + std::to_string(u.uid()) + "/lsfbatchd.sock";
            if (!std::filesystem::exists(own)) return wrong;
            setenv("LSF_LOCAL_SOCKET", own.c_str(), 1);
            setenv("LSF_LOCAL_NOSTART", "1", 1);
            int made = jobCount();
            lsflocal_shutdown();
            return wrong ? wrong : made > 0 ? 40 + made : 0;
        },
        90, u.uid(), u.gid());
}

// A lost answer makes no second job, across the library's own tries and the caller's, and whatever service the
// caller could reach instead; but the same request of another user, or of the same caller after the span of its
// tries, is a submission of its own.
TEST(LsfDurability, ALostAnswerMakesNoSecondJob) {
    LsfTestGrid grid("host hostA slots=1\nqueue normal\n");
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_UNAVAIL), 0) << lsb_sysmsg();
    std::string service = getenv("LSF_LOCAL_SOCKET");
    for (const LostCase &c :
         {LostCase{"one answer lost", 1, false, 0, 0, false, 1},
          LostCase{"every answer of a call lost", 1000, false, 1, 0, false, 1},
          LostCase{"an answer lost, then the service out of reach for two calls", 1, true, 2, 0, false, 1},
          LostCase{"an answer lost, then the service out of reach where the library could start another", 1, true, 2,
                   0, false, 1, false, true},
          LostCase{"the request again after the span of its tries", 1000, false, 1, 6, false, 2},
          LostCase{"another user's identical request in between", 1000, false, 1, 0, true, 2},
          LostCase{"a user who names no socket: the root service away after the lost answer", 1, true, 2, 0, false, 1,
                   true}}) {
        SCOPED_TRACE(c.what);
        if ((c.otherUser || c.rootSocket) && geteuid() != 0)
            GTEST_SKIP() << "the last cases need root to take on another user";
        int before = jobCount();
        if (c.rootSocket) {
            UnixUser u('d', "lb22-password", "lb22");
            REQUIRE_USER(u);
            // The root service takes requests from every user; the relay lies in a folder of u's.
            chmod(grid.dir().c_str(), 0755);
            std::filesystem::path folder = grid.dir() / "d";
            std::filesystem::create_directories(folder);
            ASSERT_EQ(chown(folder.c_str(), u.uid(), u.gid()), 0);
            EXPECT_EQ(lostOnTheWayToTheRootService(u, service, folder, c), 0);
            std::filesystem::remove_all("/tmp/lsflocal-" + std::to_string(u.uid()));
            EXPECT_EQ(jobCount(), before + c.jobs);
            continue;
        }
        {
            LsfRelay relay(service, (grid.dir() / "relay").string());
            setenv("LSF_LOCAL_SOCKET", (grid.dir() / "relay").c_str(), 1);
            // The service behind the relay runs: the library must not start one of its own at the relay's path. Where
            // it may, one it started would not know the first try.
            if (c.mayStart) setenv("LSF_LOCAL_STATEDIR", (grid.dir() / "another").c_str(), 1);
            else setenv("LSF_LOCAL_NOSTART", "1", 1);
            relay.drop = c.drop;
            relay.outageAfterDrop = c.outage;
            Request r("true");
            r.cwd = grid.dir().string();
            // As the plug-in does: the same request again after each failure.
            for (int i = 0; i < c.failedCalls; ++i) EXPECT_EQ(r.send(), -1) << "call " << i + 1;
            relay.drop = 0;
            relay.up();
            std::this_thread::sleep_for(std::chrono::seconds(c.laterSeconds));
            if (c.otherUser) {
                // The service and the relay take requests from every user (the relay connects as the process's
                // user of the moment).
                chmod(grid.dir().c_str(), 0755);
                chmod((grid.dir() / "relay.relay").c_str(), 0666);
                ASSERT_EQ(seteuid(65534), 0);
                EXPECT_GT(r.send(), 0) << lsb_sysmsg();
                ASSERT_EQ(seteuid(0), 0);
            }
            EXPECT_GT(r.send(), 0) << lsb_sysmsg();
            unsetenv("LSF_LOCAL_NOSTART");
            setenv("LSF_LOCAL_STATEDIR", (grid.dir() / "state").c_str(), 1);
            setenv("LSF_LOCAL_SOCKET", service.c_str(), 1);
        }
        EXPECT_EQ(jobCount(), before + c.jobs);
    }
}

}  // namespace
