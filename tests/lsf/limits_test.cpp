// One user cannot take the service from the others: requirements nested too
// deep, reservations beyond the user's share, floods of slow connections, large
// and unfinished frames; and a client never hangs on a service that does not
// answer.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "common/wire.h"
#include "lsftest.h"
#include "unix_user.h"

namespace {

class LsfLimits : public ::testing::Test {
protected:
    LsfTestGrid grid{"host hostA slots=2 userlimit=1\nhost hostB slots=1\nqueue normal\n"};
    void SetUp() override { ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg(); }
    Request job(const std::string &cmd = "true") {
        Request r(cmd);
        r.cwd = grid.dir().string();
        return r;
    }
    pid_t service() { return servicePid(grid.dir() / "state"); }
};

std::string repeat(const std::string &s, int n) {
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(LsfLimits, RequirementsNestedTooDeepGet95AndTheServiceStaysUp) {
    const std::string deep[] = {
        std::string(50000, '!') + "ncpus",
        std::string(10000, '(') + "ncpus>0" + std::string(10000, ')'),
        "ncpus>0" + repeat(" && ncpus>0", 100000),
        repeat("select[ncpus>0] ", 100000),
    };
    for (const auto &d : deep) {
        SCOPED_TRACE(d.substr(0, 20));
        Request r = job();
        r.resReq = d;
        EXPECT_EQ(r.send(), -1);
        EXPECT_EQ(lsberrno, LSBE_BAD_RESREQ) << lsb_sysmsg();
        int n = 0;
        EXPECT_EQ(lsb_hostinfo_ex(nullptr, &n, const_cast<char *>(d.c_str()), 0), nullptr);
        EXPECT_EQ(lsberrno, LSBE_BAD_RESREQ) << lsb_sysmsg();
        n = 0;
        EXPECT_EQ(ls_loadinfo(const_cast<char *>(d.c_str()), &n, OK_ONLY, nullptr, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(lserrno, LSE_BAD_EXP) << ls_sysmsg();
        EXPECT_EQ(lsflocal_ping(), 1) << "the service went down";
    }
    // Nesting within the limit is read as before.
    Request r = job();
    r.resReq = std::string(50, '(') + "!!ncpus>0 && ncpus>0" + std::string(50, ')');
    EXPECT_GT(r.send(), 0) << lsb_sysmsg();
}

TEST_F(LsfLimits, ReservationsCountAgainstTheUserSlotLimitAndEndAfterADay) {
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string user = pw->pw_name;
    long now = long(time(nullptr));
    char window[64];
    snprintf(window, sizeof window, "%ld-%ld", now + 60, now + 10L * 365 * 86400);
    auto reserve = [&](const char *hostName, char *id) {
        char host[16];
        snprintf(host, sizeof host, "%s", hostName);
        char *hosts[] = {host};
        addRsvRequest rq{};
        rq.options = RSV_OPTION_USER | RSV_OPTION_HOST;
        rq.name = user.data();
        rq.procRange = {1, 1};
        rq.numAskedHosts = 1;
        rq.askedHosts = hosts;
        rq.timeWindow = window;
        return lsb_addreservation(&rq, id);
    };
    char first[80], second[80];
    ASSERT_EQ(reserve("hostA", first), 0) << lsb_sysmsg();
    // Ten years asked, one day held.
    std::string dump = lsflocal_dump();
    std::size_t at = dump.find(std::string(first) + " host=hostA");
    ASSERT_NE(at, std::string::npos) << dump;
    long begin = 0, end = 0;
    ASSERT_EQ(sscanf(dump.c_str() + dump.find("window=", at), "window=%ld-%ld", &begin, &end), 2) << dump;
    EXPECT_EQ(begin, now + 60);
    EXPECT_EQ(end - begin, 86400);
    // hostA has a free slot, but the user may hold one slot there at a time.
    EXPECT_EQ(reserve("hostA", second), -1);
    EXPECT_EQ(lsberrno, LSBE_FEWER_PROCS) << lsb_sysmsg();
    EXPECT_EQ(reserve("hostB", second), 0) << lsb_sysmsg();
}

// A client call with a short time-out, in a child process: 0 when it answered
// (with success, or, when that is allowed, with the error of a service that
// timed out or refused it), 1 for any other outcome, -1 when it hung.
int clientCall(bool mayFail) {
    return inChild(
        [&] {
            setenv("LSF_LOCAL_TIMEOUT", "2", 1);
            setenv("LSF_LOCAL_NOSTART", "1", 1);
            if (lsb_init(const_cast<char *>("ZOL")) == 0) return 0;
            return mayFail && (lsberrno == LSBE_TIME_OUT || lsberrno == LSBE_CONN_REFUSED) ? 0 : 1;
        },
        20);
}

TEST_F(LsfLimits, AStoppedOrFloodedServiceGivesAnErrorWithinTheTimeOut) {
    pid_t svc = service();
    ASSERT_GT(svc, 0);
    {
        ASSERT_EQ(kill(svc, SIGSTOP), 0);
        struct Resume {
            pid_t pid;
            ~Resume() { kill(pid, SIGCONT); }
        } resume{svc};
        EXPECT_EQ(clientCall(true), 0) << "a stopped service";
    }
    // 640 connections that each send a byte now and then, from another user when the test may make one.
    std::optional<UnixUser> flooder;
    if (geteuid() == 0) {
        flooder.emplace('d', "lb22-password", "lb22");
        REQUIRE_USER(*flooder);
        chmod(grid.dir().c_str(), 0755);
    }
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::string sock = getenv("LSF_LOCAL_SOCKET");
    pid_t flood = fork();
    if (flood == 0) {
        close(gate[0]);
        if (flooder && (setgroups(0, nullptr) != 0 || setgid(flooder->gid()) != 0 || setuid(flooder->uid()) != 0))
            _exit(100);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        std::vector<int> fds;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int i = 0; i < 640; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // A full queue of waiting connections is waited out for a while: the flood takes all it can.
            int rc;
            while ((rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr)) != 0 && errno == EAGAIN &&
                   std::chrono::steady_clock::now() < until)
                usleep(1000);
            if (rc == 0) fds.push_back(fd);
            else close(fd);
        }
        if (write(gate[1], "r", 1) != 1) _exit(101);
        // On each connection a byte every few seconds of a frame of a MiB, so that none of them is ever idle.
        const char head[4] = {0, 0, 0x10, 0};
        for (int k = 0;; ++k) {
            for (int fd : fds) send(fd, k < 4 ? &head[k] : "x", 1, MSG_NOSIGNAL);
            sleep(3);
        }
    }
    close(gate[1]);
    char c = 0;
    ASSERT_EQ(read(gate[0], &c, 1), 1);
    // Another user is answered as always; the flooding user itself at least hears why not.
    EXPECT_EQ(clientCall(!flooder), 0) << "a flood of slow connections";
    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
    close(gate[0]);
}

int rawConnect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a frame header promising len bytes, then all but the last of them.
void sendUnfinished(int fd, uint32_t len) {
    char head[4] = {char(len & 0xff), char((len >> 8) & 0xff), char((len >> 16) & 0xff), char((len >> 24) & 0xff)};
    if (send(fd, head, 4, MSG_NOSIGNAL) != 4) return;
    std::string chunk(1 << 20, 'x');
    for (uint32_t sent = 0; sent + 1 < len;) {
        ssize_t w = send(fd, chunk.data(), std::min<size_t>(chunk.size(), len - 1 - sent), MSG_NOSIGNAL);
        if (w <= 0) return;  // the service has refused it
        sent += uint32_t(w);
    }
}

long rssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(LsfLimits, LargeAndUnfinishedFramesHoldLittleOfTheService) {
    std::string sock = getenv("LSF_LOCAL_SOCKET");
    long before = rssKb(service());
    ASSERT_GT(before, 0);
    std::vector<int> open;
    // A frame longer than any request may be is refused at its header.
    for (int i = 0; i < 10; ++i) {
        int fd = rawConnect(sock);
        ASSERT_GE(fd, 0);
        open.push_back(fd);
        sendUnfinished(fd, 31u << 20);
        lsflocal::Message reply;
        ASSERT_TRUE(lsflocal::readFrame(fd, reply)) << "no answer to a frame of 31 MiB";
        ASSERT_GE(reply.size(), 3u);
        EXPECT_EQ(reply[0], std::to_string(LSBE_PROTOCOL)) << reply[2];
    }
    // Unfinished frames of the largest size a request may have: the service holds a few of them only.
    for (int i = 0; i < 16; ++i) {
        int fd = rawConnect(sock);
        ASSERT_GE(fd, 0);
        open.push_back(fd);
        sendUnfinished(fd, lsflocal::kMaxRequest);
    }
    long during = rssKb(service());
    EXPECT_LT(during - before, 32 * 1024) << "KiB held for unfinished frames";
    EXPECT_EQ(lsflocal_ping(), 1);
    for (int fd : open) close(fd);
}

}  // namespace
