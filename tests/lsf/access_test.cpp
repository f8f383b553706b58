// Who a client talks to: a socket another user planted gets nothing, and the
// machine's root service serves every user, who use it before a service of
// their own.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "lsftest.h"
#include "unix_user.h"

namespace {

// Settings of a user who names no socket of its own; the root service is looked for at rootSocket.
void defaultSettings(const std::string &rootSocket) {
    for (const char *v : {"LSF_LOCAL_SOCKET", "LSF_LOCAL_STATEDIR", "LSF_LOCAL_CONF"}) unsetenv(v);
    setenv("LSF_LOCAL_ROOT_SOCKET", rootSocket.c_str(), 1);
    setenv("LSF_LOCAL_TIMEOUT", "10", 1);
}

// A listening socket that user b plants at path (making the folder when asked),
// in a child process that counts what it receives: its exit code is 1 when
// anything came, 0 otherwise. Stops when the gate closes.
class Plant {
public:
    Plant(const UnixUser &b, const std::string &path, bool makeFolder) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(gate_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(gate_[1]);
            if (setgroups(0, nullptr) != 0 || setgid(b.gid()) != 0 || setuid(b.uid()) != 0) _exit(100);
            std::string folder = path.substr(0, path.rfind('/'));
            if (makeFolder && mkdir(folder.c_str(), 0755) != 0) _exit(101);
            int l = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 16) != 0) _exit(102);
            chmod(path.c_str(), 0666);
            if (write(ready[1], "r", 1) != 1) _exit(103);
            bool got = false;
            while (true) {
                pollfd fds[2] = {{l, POLLIN, 0}, {gate_[0], POLLIN, 0}};
                poll(fds, 2, -1);
                if (fds[1].revents) _exit(got ? 1 : 0);
                int c = accept(l, nullptr, nullptr);
                char buf[4096];
                timeval t{1, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
                if (c >= 0 && read(c, buf, sizeof buf) > 0) got = true;
                close(c);
            }
        }
        close(ready[1]);
        close(gate_[0]);
        char c;
        ready_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    bool ready() const { return ready_; }
    // Whether anything reached the planted socket.
    bool received() {
        close(gate_[1]);
        int st = 0;
        waitpid(pid_, &st, 0);
        return !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }

private:
    pid_t pid_ = -1;
    int gate_[2] = {-1, -1};
    bool ready_ = false;
};

TEST(LsfAccess, ASocketAnotherUserPlantedGetsNothing) {
    UnixUser a('a', "lb22-password", "lb22"), b('b', "lb22-password", "lb22");
    REQUIRE_USER(a);
    REQUIRE_USER(b);
    LsfTestGrid grid;
    chmod(grid.dir().c_str(), 0755);
    std::string noRoot = (grid.dir() / "no-root-service.sock").string();
    std::string ownFolder = "/tmp/lsflocal-" + std::to_string(a.uid());
    std::string bFolder = (grid.dir() / "b").string();
    mkdir(bFolder.c_str(), 0755);
    chown(bFolder.c_str(), b.uid(), b.gid());
    struct Case {
        const char *what;
        std::string socket;           // where b plants its socket
        bool bMakesFolder;            // b makes a's folder before a's service starts
        bool aMakesOpenFolder;        // a's own folder exists and anybody may write in it
        std::string named;            // the socket a names in LSF_LOCAL_SOCKET; empty: none
    };
    const Case cases[] = {
        {"b made a's folder", ownFolder + "/lsfbatchd.sock", true, false, ""},
        {"a's folder is open to all", ownFolder + "/lsfbatchd.sock", false, true, ""},
        {"a names b's socket", bFolder + "/sock", false, false, bFolder + "/sock"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(ownFolder);
        if (c.aMakesOpenFolder) {
            mkdir(ownFolder.c_str(), 0777);
            chmod(ownFolder.c_str(), 01777);
            chown(ownFolder.c_str(), a.uid(), a.gid());
        }
        Plant plant(b, c.socket, c.bMakesFolder);
        ASSERT_TRUE(plant.ready());
        int rc = inChild(
            [&] {
                defaultSettings(noRoot);
                if (!c.named.empty()) setenv("LSF_LOCAL_SOCKET", c.named.c_str(), 1);
                setenv("LB22_SECRET", "must-not-reach-b", 1);
                if (lsb_init(const_cast<char *>("ZOL")) != -1 || lsberrno != LSBE_UNTRUSTED) return 1;
                std::string why = lsb_sysmsg();
                bool named = why.find(b.name()) != std::string::npos || why.find("written by other") != std::string::npos;
                return named ? 0 : 2;
            },
            60, a.uid(), a.gid());
        EXPECT_EQ(rc, 0) << "a was not refused with the reason";
        EXPECT_FALSE(plant.received()) << "a's request reached b";
        std::filesystem::remove(c.socket);
    }
    // With nothing planted, a starts a service of its own, and its job runs as a.
    std::filesystem::remove_all(ownFolder);
    std::filesystem::path shared = grid.dir() / "shared";
    std::filesystem::create_directories(shared);
    chmod(shared.c_str(), 0777);
    int rc = inChild(
        [&] {
            defaultSettings(noRoot);
            Request r("id -u > who.txt");
            r.cwd = shared.string();
            LS_LONG_INT id = r.send();
            int result = id > 0 && waitJob(id, ended).status == JOB_STAT_DONE ? 0 : 1;
            lsflocal_shutdown();
            return result;
        },
        60, a.uid(), a.gid());
    EXPECT_EQ(rc, 0);
    struct stat st {};
    EXPECT_EQ(stat((shared / "who.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, a.uid());
    std::filesystem::remove_all(ownFolder);
}

// The service uses only folders that no other user may have written in, on a path no other user can change, and
// only files of its own there: a job another user could have planted in its state never runs, and no status another
// could have left is read as its job's.
TEST(LsfAccess, TheServiceRefusesFoldersAndFilesOthersCouldHaveWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders and files to another user";
    const struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    uid_t other = pw->pw_uid;
    const struct group *users = getgrnam("users");
    gid_t group = users ? users->gr_gid : pw->pw_gid;  // a group of others
    namespace fs = std::filesystem;
    struct stat tmp {};
    ASSERT_EQ(stat("/tmp", &tmp), 0);
    ASSERT_TRUE(tmp.st_mode & S_ISVTX) << "/tmp is not sticky here";
    // A state whose pending job notes that it ran, once the queue has slots.
    LsfTestGrid grid("host hostA slots=1\nqueue normal slots=0\n");
    Request job("touch ran");
    job.cwd = grid.dir().string();
    ASSERT_EQ(job.send(), 1) << lsb_sysmsg();
    grid.restart();
    std::ofstream(grid.dir() / "cluster.conf") << "host hostA slots=1\nqueue normal\n";
    fs::path db = grid.dir() / "state" / "state.db";
    ASSERT_FALSE(fs::exists(grid.dir() / "state" / "state.db-wal"));
    struct Case {
        const char *what;
        std::function<void(const fs::path &state, const fs::path &socketFolder)> arrange;
        const char *kind;    // of the folder refused: "state", "socket"; empty: none
        const char *folder;  // the folder refused, under the case's own
        const char *reason;  // {} stands for the case's own folder
        const char *state = "state";  // the state folder, under the case's own; "/tmp": a folder right in /tmp
        const char *run = "run";      // the socket folder, under the case's own; "/tmp": /tmp itself
        std::function<void(const fs::path &own)> meanwhile = nullptr;  // while the accepted service runs
    };
    auto planted = [](const fs::path &file, bool link = false) {
        std::ofstream(file.parent_path() / "elsewhere") << "";
        if (link) fs::create_symlink(file.parent_path() / "elsewhere", file);
        else mkfifo(file.c_str(), 0666);
    };
    // The folder that holds dir given to another user; or root's, with mode and group; or put aside for a link to
    // it, given to another user.
    auto theirs = [&](const fs::path &dir) {
        chown(dir.parent_path().c_str(), other, 0);
        chmod(dir.parent_path().c_str(), 0755);
    };
    auto opened = [](const fs::path &dir, mode_t mode, gid_t gid) {
        chown(dir.parent_path().c_str(), 0, gid);
        chmod(dir.parent_path().c_str(), mode);
    };
    // (dir itself is not there: the service would make it through the link.)
    auto throughLink = [&](const fs::path &dir) {
        fs::path link = dir.parent_path(), real = link.parent_path() / "theirs";
        fs::rename(link, real);
        fs::create_symlink("theirs", link);
        theirs(real / dir.filename());
        fs::remove_all(real / dir.filename());
    };
    // The state folder's parent goes aside while a job runs, and another with a status file for the job takes its
    // place; a FIFO lies where the job's supervisor writes its status first. The job's end is what its supervisor
    // recorded, and so is that of a job that starts after the rename.
    auto renamedWhileRunning = [&](const fs::path &own) {
        Request before("while [ ! -e go ]; do sleep 0.05; done; exit 3"), after("exit 4");
        before.cwd = after.cwd = grid.dir().string();
        LS_LONG_INT first = before.send();
        ASSERT_GT(first, 0) << lsb_sysmsg();
        waitJob(first, running);
        fs::rename(own / "parent", own / "aside");
        fs::create_directories(own / "parent" / "state" / "exits");
        std::ofstream(own / "parent" / "state" / "exits" / std::to_string(first)) << "0\n";
        mkfifo((own / "aside" / "state" / "exits" / (std::to_string(first) + ".tmp")).c_str(), 0600);
        LS_LONG_INT second = after.send();
        ASSERT_GT(second, 0) << lsb_sysmsg();
        std::ofstream(grid.dir() / "go") << "";
        EXPECT_EQ((waitJob(first, ended).exitStatus >> 8) & 0xff, 3) << "not the status its supervisor left";
        JobView v = waitJob(second, ended);
        EXPECT_EQ(v.exitInfo, TERM_UNKNOWN) << "the status of the job started after the rename was lost";
        EXPECT_EQ((v.exitStatus >> 8) & 0xff, 4);
        fs::remove(grid.dir() / "go");
    };
    const char *othersWrite = "which other users may write in and which is not sticky";
    const Case cases[] = {
        {"a state folder of root's that anybody may write in", [](auto s, auto) { chmod(s.c_str(), 0777); },
         "state", "state", ": other users may write in it"},
        {"a sticky state folder", [](auto s, auto) { chmod(s.c_str(), 01777); }, "state", "state",
         ": other users may write in it"},
        {"a state folder in a folder of another user that anybody may write in",
         [&](auto s, auto) {
             chown(s.parent_path().c_str(), other, 0);
             chmod(s.parent_path().c_str(), 0777);
         },
         "state", "open/state", "it lies in {}/open, which belongs to nobody", "open/state"},
        {"a state folder in a folder of another user", [&](auto s, auto) { theirs(s); }, "state", "theirs/state",
         "it lies in {}/theirs, which belongs to nobody", "theirs/state"},
        {"a socket folder in a folder of another user", [&](auto, auto r) { theirs(r); }, "socket", "theirs/run",
         "it lies in {}/theirs, which belongs to nobody", "state", "theirs/run"},
        {"a state folder in a folder of root's that anybody may write in",
         [&](auto s, auto) { opened(s, 0777, 0); }, "state", "open/state", othersWrite, "open/state"},
        {"a socket folder in a folder of root's that anybody may write in",
         [&](auto, auto r) { opened(r, 0777, 0); }, "socket", "open/run", othersWrite, "state", "open/run"},
        {"a state folder in a folder of root's that another group may write in",
         [&](auto s, auto) { opened(s, 0775, group); }, "state", "group/state", othersWrite, "group/state"},
        {"a socket folder in a folder of root's that another group may write in",
         [&](auto, auto r) { opened(r, 0775, group); }, "socket", "group/run", othersWrite, "state", "group/run"},
        {"a state folder through a link to a folder of another user", [&](auto s, auto) { throughLink(s); },
         "state", "link/state", "it lies in {}/theirs, which belongs to nobody", "link/state"},
        {"a socket folder through a link to a folder of another user", [&](auto, auto r) { throughLink(r); },
         "socket", "link/run", "it lies in {}/theirs, which belongs to nobody", "state", "link/run"},
        {"a socket folder anybody may write in, not sticky", [](auto, auto r) { chmod(r.c_str(), 0777); },
         "socket", "run", ": other users may write in it and it is not sticky"},
        {"a state database of another user", [&](auto s, auto) { chown((s / "state.db").c_str(), other, 0); },
         "state", "state", "state.db belongs to nobody"},
        {"a write-ahead log of another user",
         [&](auto s, auto) {
             std::ofstream(s / "state.db-wal") << "";
             chown((s / "state.db-wal").c_str(), other, 0);
         },
         "state", "state", "state.db-wal belongs to nobody"},
        {"a rollback journal of another user",
         [&](auto s, auto) {
             std::ofstream(s / "state.db-journal") << "";
             chown((s / "state.db-journal").c_str(), other, 0);
         },
         "state", "state", "state.db-journal belongs to nobody"},
        {"a FIFO as the log", [&](auto s, auto) { planted(s / "lsfbatchd.log"); }, "state", "state",
         "lsfbatchd.log is not a regular file"},
        {"a link as the log", [&](auto s, auto) { planted(s / "lsfbatchd.log", true); }, "state", "state",
         "lsfbatchd.log is a link"},
        {"an exits folder of another user",
         [&](auto s, auto) {
             fs::create_directory(s / "exits");
             chown((s / "exits").c_str(), other, 0);
         },
         "state", "state", "exits: it belongs to nobody"},
        {"a link as the lock", [&](auto s, auto) { planted(s / "lsfbatchd.lock", true); }, "state", "state",
         "lsfbatchd.lock is a link"},
        {"a cluster configuration of another user in the state folder",
         [&](auto s, auto) {
             std::ofstream(s / "cluster.conf") << "host hostA slots=1\nqueue normal\nadministrators nobody\n";
             chown((s / "cluster.conf").c_str(), other, 0);
             unsetenv("LSF_LOCAL_CONF");   // the service then reads the state folder's own
         },
         "state", "state", "cluster.conf belongs to nobody"},
        {"a private state folder and a sticky socket folder", [](auto, auto r) { chmod(r.c_str(), 01777); },
         "", "", ""},
        {"a state folder right in /tmp, and /tmp the socket folder", [](auto, auto) {}, "", "", "", "/tmp", "/tmp"},
        {"the state folder's parent renamed while a job runs", [](auto, auto) {}, "", "", "", "parent/state", "run",
         renamedWhileRunning},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path own = grid.dir() / ("case" + std::to_string(++row));
        std::string inTmp = grid.dir().filename().string() + "-case" + std::to_string(row);
        fs::path state = std::string(c.state) == "/tmp" ? fs::path("/tmp") / inTmp : own / c.state;
        fs::path run = std::string(c.run) == "/tmp" ? fs::path("/tmp") : own / c.run;
        fs::path sock = run / (std::string(c.run) == "/tmp" ? inTmp + ".sock" : "sock");
        fs::create_directories(state);
        fs::create_directories(run);
        chmod(state.c_str(), 0700);
        fs::copy_file(db, state / "state.db");
        c.arrange(state, run);
        bool stateThere = fs::exists(state), runThere = fs::exists(run);
        setenv("LSF_LOCAL_STATEDIR", state.c_str(), 1);
        setenv("LSF_LOCAL_SOCKET", sock.c_str(), 1);
        bool refused = *c.kind;
        std::string told = std::string("refused the ") + c.kind + " folder " + (own / c.folder).string() + ": ";
        std::string reason = c.reason;
        if (std::size_t at = reason.find("{}"); at != std::string::npos) reason.replace(at, 2, own.string());
        int rc = inChild(
            [&] {
                if (lsb_init(const_cast<char *>("ZOL")) == 0) return refused ? 1 : 0;
                std::string why = lsb_sysmsg();
                if (refused && why.find(told) != std::string::npos && why.find(reason) != std::string::npos) return 0;
                std::fprintf(stderr, "%s\n", why.c_str());
                return 2;
            },
            30);
        EXPECT_EQ(rc, 0) << (refused ? "not refused with its reason" : "refused");
        if (refused) {
            EXPECT_EQ(fs::exists(state), stateThere) << "the service made its state folder where it refused it";
            EXPECT_EQ(fs::exists(run), runThere) << "the service made its socket folder where it refused it";
        }
        if (!refused) {
            EXPECT_EQ(waitJob(1, ended).status, JOB_STAT_DONE);
            if (c.meanwhile) c.meanwhile(own);
        }
        lsflocal_shutdown();
        EXPECT_EQ(fs::exists(grid.dir() / "ran"), !refused) << "whether the planted job ran";
        fs::remove(grid.dir() / "ran");
        setenv("LSF_LOCAL_CONF", (grid.dir() / "cluster.conf").c_str(), 1);
        if (std::string(c.state) == "/tmp") fs::remove_all(state);
    }
    setenv("LSF_LOCAL_STATEDIR", (grid.dir() / "state").c_str(), 1);
    setenv("LSF_LOCAL_SOCKET", (grid.dir() / "sock").c_str(), 1);
}

TEST(LsfAccess, TheRootServiceServesOtherUsersBeforeServicesOfTheirOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the root service and make a user";
    UnixUser c('c', "lb22-password", "lb22");
    REQUIRE_USER(c);
    LsfTestGrid grid("host hostA slots=1\nqueue normal\n");
    chmod(grid.dir().c_str(), 0755);
    // The service makes the socket's folder itself.
    std::string sock = (grid.dir() / "run" / "lsfbatchd.sock").string();
    setenv("LSF_LOCAL_SOCKET", sock.c_str(), 1);
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    struct stat st {};
    ASSERT_EQ(stat((grid.dir() / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::filesystem::path shared = grid.dir() / "shared";
    std::filesystem::create_directories(shared);
    chmod(shared.c_str(), 0777);
    std::string ownFolder = "/tmp/lsflocal-" + std::to_string(c.uid());
    std::filesystem::remove_all(ownFolder);
    // First naming the socket, then with no socket named: the root service answers at the root socket.
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "socket named" : "root socket");
        int rc = inChild(
            [&] {
                defaultSettings(sock);
                if (named) setenv("LSF_LOCAL_SOCKET", sock.c_str(), 1);
                Request r("id -u > who.txt");
                r.cwd = shared.string();
                LS_LONG_INT id = r.send();
                return id > 0 && waitJob(id, ended).status == JOB_STAT_DONE ? 0 : 1;
            },
            60, c.uid(), c.gid());
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(stat((shared / "who.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid());
        std::filesystem::remove(shared / "who.txt");
    }
    EXPECT_FALSE(std::filesystem::exists(ownFolder)) << "c started a service of its own";
    // With no root service to answer, c's own service takes c's job. Once the root service answers again, that job's
    // ID names no job of the root service's; c reaches it by naming its own service's socket.
    std::string noRoot = (grid.dir() / "no-root-service.sock").string();
    std::filesystem::path idFile = shared / "own-job";
    int rc = inChild(
        [&] {
            defaultSettings(noRoot);
            Request r("true");
            r.cwd = shared.string();
            LS_LONG_INT id = r.send();
            std::ofstream(idFile) << id;
            return id > 0 ? 0 : 1;
        },
        60, c.uid(), c.gid());
    ASSERT_EQ(rc, 0);
    LS_LONG_INT ownJob = 0;
    std::ifstream(idFile) >> ownJob;
    rc = inChild(
        [&] {
            defaultSettings(sock);
            bool rootKnowsIt = readJob(ownJob).has_value();
            setenv("LSF_LOCAL_SOCKET", (ownFolder + "/lsfbatchd.sock").c_str(), 1);
            std::optional<JobView> mine = readJob(ownJob);
            lsflocal_shutdown();
            return rootKnowsIt ? 1 : mine && mine->user == c.name() ? 0 : 2;
        },
        60, c.uid(), c.gid());
    EXPECT_EQ(rc, 0) << (rc == 1 ? "the root service answered for the job of c's own service"
                                 : "c's own service does not answer for its job");
    std::filesystem::remove_all(ownFolder);
    setenv("LSF_LOCAL_SOCKET", sock.c_str(), 1);
    lsflocal_shutdown();
}

}  // namespace
