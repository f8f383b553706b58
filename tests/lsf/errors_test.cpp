// Batch errors the plug-in relies on, from real causes and from the controls;
// malformed requests and answers; who may do what; a service that cannot start.
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/records.h"
#include "common/wire.h"
#include "lsftest.h"

namespace {

// Two hosts with three slots in all, of which only hostA's two carry gpu. The submission cases
// size their requests against these counts: 4 slots exceed the 3 in the cluster, gpu with 3
// exceeds hostA's 2, and span[hosts=1] with 3 exceeds the largest host.
const char *kCluster =
    "host hostA slots=2 resources=gpu\n"
    "host hostB slots=1\n"
    "queue normal\n"
    "queue closedq closed\n"
    "queue staff users=nosuchperson\n";

// Each test gets a fresh grid built from kCluster before SetUp runs. A failing lsb_init stops the
// test with the library's message.
class LsfErrors : public ::testing::Test {
protected:
    LsfTestGrid grid{kCluster};
    void SetUp() override { ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg(); }
    // Every job runs in the grid's folder, so a job's files stay inside the grid.
    Request job(const std::string &cmd = "true") {
        Request r(cmd);
        r.cwd = grid.dir().string();
        return r;
    }
    // The query is closed at once, since only the count is wanted. An empty answer reported as
    // LSBE_NO_JOB counts as zero, while any other failure passes through as a negative count and
    // fails the caller's comparison.
    int jobCount() {
        int n = lsb_openjobinfo(0, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
        lsb_closejobinfo();
        return n < 0 && lsberrno == LSBE_NO_JOB ? 0 : n;
    }
};

// The slots value sets both the minimum and the maximum of processors. beginTime defaults to 0, so
// only the last case sets a begin time.
struct SubmitCase {
    const char *what;
    const char *queue;
    const char *resReq;
    int slots;
    int lsberr;
    time_t beginTime = 0;
};

TEST_F(LsfErrors, SubmissionsFailWithTheBatchErrorOfTheirCause) {
    const SubmitCase cases[] = {
        {"closed queue", "closedq", "", 1, LSBE_QUEUE_CLOSED},
        {"queue the user may not use", "staff", "", 1, LSBE_QUEUE_USE},
        {"unknown queue", "nosuchqueue", "", 1, LSBE_QUEUE_USE},
        {"requirement that cannot be read", "", "select[mem>", 1, LSBE_BAD_RESREQ},
        {"operator without operand", "", "gpu &&", 1, LSBE_BAD_RESREQ},
        {"unknown resource", "", "select[nosuchres]", 1, LSBE_BAD_RESREQ},
        {"bad span", "", "span[ptile=x]", 1, LSBE_BAD_RESREQ},
        {"no host satisfies the requirement", "", "select[ncpus>1000]", 1, LSBE_NO_ENOUGH_HOST},
        {"more slots than the cluster has", "", "", 4, LSBE_NO_ENOUGH_HOST},
        {"more slots than the hosts with gpu have", "", "gpu", 3, LSBE_NO_ENOUGH_HOST},
        {"more slots on one host than any host has", "", "span[hosts=1]", 3, LSBE_NO_ENOUGH_HOST},
        {"negative begin time", "", "", 1, LSBE_BAD_TIME, -5},
    };
    for (const auto &c : cases) {
        Request r = job();
        r.queue = c.queue;
        r.resReq = c.resReq;
        // Setting both bounds makes the request exactly c.slots, so the host-count checks see one
        // fixed size.
        r.req.numProcessors = r.req.maxNumProcessors = c.slots;
        r.req.beginTime = c.beginTime;
        // Every case must be refused before a job exists; the label names the case in a failure.
        EXPECT_EQ(r.send(), -1) << c.what;
        EXPECT_EQ(lsberrno, c.lsberr) << c.what << ": " << lsb_sysmsg();
    }
    // Proves that no refused submission left a job behind.
    EXPECT_EQ(jobCount(), 0);
    // The same requirements are accepted when they can be met.
    const std::pair<const char *, int> fine[] = {
        {"gpu", 1}, {"select[gpu && ncpus>=2] order[r15s] rusage[mem=10]", 1}, {"type==X86_64 span[ptile=1]", 2},
        {"select[hname==hostB]", 1}, {"!gpu || mem>0", 1}, {"span[hosts=1]", 2}};
    // These fit the cluster: span[hosts=1] with 2 fills hostA's 2 slots, and span[ptile=1] with 2
    // puts one slot on each host.
    for (const auto &[ok, slots] : fine) {
        Request r = job();
        r.resReq = ok;
        r.req.numProcessors = r.req.maxNumProcessors = slots;
        EXPECT_GT(r.send(), 0) << ok << ": " << lsb_sysmsg();
    }
}

TEST_F(LsfErrors, BatchHostQueryFailsWith95And96) {
    int n = 0;
    // An unbalanced parenthesis is a syntax error, while the next call is well formed but matches
    // no host; the two must get different batch errors.
    EXPECT_EQ(lsb_hostinfo_ex(nullptr, &n, const_cast<char *>("select[(gpu]"), 0), nullptr);
    EXPECT_EQ(lsberrno, LSBE_BAD_RESREQ);
    EXPECT_EQ(lsb_hostinfo_ex(nullptr, &n, const_cast<char *>("select[ncpus>64] same[type]"), 0), nullptr);
    EXPECT_EQ(lsberrno, LSBE_NO_ENOUGH_HOST);
    // Only hostA has gpu, so exactly one entry comes back and n is set to 1.
    hostInfoEnt *h = lsb_hostinfo_ex(nullptr, &n, const_cast<char *>("gpu"), 0);
    ASSERT_NE(h, nullptr) << lsb_sysmsg();
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(h[0].host, "hostA");
    // The base calls answer with LIM numbers.
    n = 0;
    // The same bad expression given to the base call reports its error in lserrno with a LIM code,
    // not in lsberrno.
    EXPECT_EQ(ls_loadinfo(const_cast<char *>("select[(gpu]"), &n, OK_ONLY, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(lserrno, LSE_BAD_EXP);
    EXPECT_EQ(ls_gethostinfo(const_cast<char *>("nosuchres"), &n, nullptr, 0, 0), nullptr);
    EXPECT_EQ(lserrno, LSE_UNKWN_RESNAME);
}

TEST_F(LsfErrors, ReservationBeginningNowFailsWith247) {
    char host[] = "hostA";
    char *hosts[] = {host};
    char user[] = "DOMAIN\\root";
    char window[64];
    char rsvId[80];
    // Zero-initialised, so every field the test does not set is null or 0.
    addRsvRequest rq{};
    rq.options = RSV_OPTION_USER | RSV_OPTION_HOST;
    // The reservation is made for the effective user, prefixed with the domain part.
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string who = std::string("DOMAIN\\") + pw->pw_name;
    // rq.name points into who's buffer, so who must live as long as rq is used.
    rq.name = who.data();
    (void)user;
    rq.procRange = {1, 1};
    rq.numAskedHosts = 1;
    rq.askedHosts = hosts;
    rq.timeWindow = window;
    // The first window starts one second in the past and lasts a week (604800 seconds). A begin
    // time that is not in the future must be refused.
    long now = long(time(nullptr));
    snprintf(window, sizeof window, "%ld-%ld", now - 1, now + 604800);
    EXPECT_EQ(lsb_addreservation(&rq, rsvId), -1);
    EXPECT_EQ(lsberrno, LSBE_BEGIN_TIME_INVALID);
    // The message text must state the reason, not only carry the code.
    EXPECT_NE(std::string(lsb_sysmsg()).find("not later than"), std::string::npos);
    // Starting an hour ahead is accepted, and the returned ID is expected to contain the user's
    // name.
    snprintf(window, sizeof window, "%ld-%ld", now + 3600, now + 604800);
    ASSERT_EQ(lsb_addreservation(&rq, rsvId), 0) << lsb_sysmsg();
    EXPECT_NE(std::string(rsvId).find(pw->pw_name), std::string::npos);
    EXPECT_EQ(lsb_removereservation(rsvId), 0) << lsb_sysmsg();
    // A second removal of the same ID finds nothing and is refused as a bad reservation ID.
    EXPECT_EQ(lsb_removereservation(rsvId), -1);
    EXPECT_EQ(lsberrno, LSBE_BAD_RSVID);
    // Refused 19 times by a control, then made: the plug-in's retry loop.
    ASSERT_EQ(lsflocal_fail_next("reserve", 19, LSBE_BEGIN_TIME_INVALID), 0);
    // The control fails exactly 19 calls, so each of these must fail with the injected code, and
    // the 20th call below succeeds.
    for (int i = 0; i < 19; ++i) {
        ASSERT_EQ(lsb_addreservation(&rq, rsvId), -1);
        ASSERT_EQ(lsberrno, LSBE_BEGIN_TIME_INVALID);
    }
    EXPECT_EQ(lsb_addreservation(&rq, rsvId), 0) << lsb_sysmsg();
}

TEST_F(LsfErrors, InjectedFailuresHitTheNextCallsOnly) {
    // op is the operation name given to lsflocal_fail_next, and error is the code it injects.
    struct Case {
        const char *op;
        int error;
        std::function<bool()> call;  // true when the call failed
    };
    // Shared by reference with the lambdas, which reset it before each call because the calls use
    // it as an in/out count.
    int n = 0;
    const Case cases[] = {
        {"submit", LSBE_QUEUE_CLOSED, [&] { return job().send() < 0; }},
        {"submit", LSBE_QUEUE_USE, [&] { return job().send() < 0; }},
        {"submit", LSBE_BAD_RESREQ, [&] { return job().send() < 0; }},
        {"submit", LSBE_NO_ENOUGH_HOST, [&] { return job().send() < 0; }},
        {"hostinfo", LSBE_NO_ENOUGH_HOST, [&] { n = 0; return lsb_hostinfo_ex(nullptr, &n, nullptr, 0) == nullptr; }},
        {"hostinfo", LSBE_BAD_RESREQ, [&] { n = 0; return lsb_hostinfo_ex(nullptr, &n, nullptr, 0) == nullptr; }},
        {"queueinfo", LSBE_BAD_QUEUE, [&] {
             // Asks for one named queue, so n goes in as 1.
             char q[] = "normal";
             char *qs[] = {q};
             n = 1;
             return lsb_queueinfo(qs, &n, nullptr, nullptr, 0) == nullptr;
         }},
        {"jobinfo", LSBE_PROTOCOL, [&] {
             // The handle is closed before the result is judged, so a successful third call leaves
             // no query open.
             jobInfoHeadExt *head = lsb_openjobinfo_a_ext(0, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
             lsb_closejobinfo();
             return head == nullptr;
         }},
    };
    // Each case arms two failures for its operation. Both calls must fail with that code, and the
    // third succeeds, which shows the count is used up one call at a time and then the control is
    // cleared.
    for (const auto &c : cases) {
        ASSERT_EQ(lsflocal_fail_next(c.op, 2, c.error), 0) << lsb_sysmsg();
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(c.call()) << c.op << " " << c.error;
            EXPECT_EQ(lsberrno, c.error) << c.op;
        }
        EXPECT_FALSE(c.call()) << c.op << " failed a third time: " << lsb_sysmsg();
    }
    // A LIM error for the base calls.
    ASSERT_EQ(lsflocal_fail_next("loadinfo", 1, LSE_LIM_DOWN), 0);
    // One injected LIM failure: the first load query fails with LSE_LIM_DOWN and the very next one
    // answers.
    n = 0;
    EXPECT_EQ(ls_loadinfo(nullptr, &n, OK_ONLY, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(lserrno, LSE_LIM_DOWN);
    EXPECT_NE(ls_loadinfo(nullptr, &n, OK_ONLY, nullptr, nullptr, 0, nullptr), nullptr);
    // Clearing with a count of 0.
    ASSERT_EQ(lsflocal_fail_next("submit", 5, LSBE_QUEUE_CLOSED), 0);
    // A count of 0 clears the five pending submit failures, so the next submission gets a job ID.
    ASSERT_EQ(lsflocal_fail_next("submit", 0, 0), 0);
    EXPECT_GT(job().send(), 0);
    // An operation the control does not know is refused.
    EXPECT_EQ(lsflocal_fail_next("nosuchop", 1, 1), -1);
}

// Sends raw frames and reads the answer; empty when the service closed without one.
lsflocal::Message rawCall(const std::string &bytes) {
    // Connects straight to the service's socket, bypassing the library, so bytes the library would
    // never send reach the service.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = getenv("LSF_LOCAL_SOCKET");
    // Copies the path together with its terminating null.
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    lsflocal::Message reply;
    // The answer is read only if the connection succeeded and the whole request went out in one
    // send. MSG_NOSIGNAL turns a peer that already closed into an error return instead of SIGPIPE.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()))
        lsflocal::readFrame(fd, reply);
    // The descriptor is closed on every path; a failed connect or send leaves reply empty.
    close(fd);
    return reply;
}

// Prefixes body with its length as four little-endian bytes; an 11-byte body gets the header 0B 00
// 00 00.
std::string frame(const std::string &body) {
    uint32_t n = uint32_t(body.size());
    std::string h{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
    return h + body;
}

TEST_F(LsfErrors, MalformedRequestsGetAnErrorAndChangeNothing) {
    // Snapshot of the service's state, compared at the end to show that no malformed request
    // changed anything.
    std::string before = lsflocal_dump();
    using lsflocal::encodeMessage;
    // encodeMessage returns a whole frame, length header included. The fourth case strips that
    // header with substr(4), appends a byte and frames it again, so the declared length covers the
    // extra byte.
    const std::string cases[] = {
        frame(""),                                                // no field count
        frame(std::string("\x05\0\0\0", 4)),                       // five fields promised, none there
        frame(std::string("\x01\0\0\0\x09\0\0\0sub", 11)),        // field longer than the body
        frame(encodeMessage({"submit", "command"}).substr(4) + "x"),  // bytes after the last field
        encodeMessage({}),                                        // no operation
        encodeMessage({"nosuchop"}),
        encodeMessage({"submit", "command"}),                     // a key without its value
        encodeMessage({"submit", "command", "true", "cwd", "/tmp", "nproc", "abc"}),
        encodeMessage({"submit", "command", "true", "cwd", "/tmp", "nproc", "-1"}),
        encodeMessage({"submit", "command", "true", "cwd", "relative"}),
        encodeMessage({"submit", "command", "true", "cwd", "/tmp", "colour", "red"}),
        encodeMessage({"submit", "command", "", "cwd", "/tmp"}),
        encodeMessage({"submit", "command", "true", "cwd", "/tmp", "env", "=x"}),
        encodeMessage({"submit", "command", "true", "cwd", "/tmp", "host", "nosuchhost"}),
        encodeMessage({"jobs", "x", "0", "", "", "", ""}),
        encodeMessage({"jobs", "1", "0", "", "", "", "", "12a"}),
        encodeMessage({"kill", "abc"}),
        encodeMessage({"rsvadd", "1", "root", "", "1", "1", "x", "y"}),
        encodeMessage({"ctl.hoststatus", "hostA"}),
        encodeMessage({"ctl.queue", "q", "1", "1", "1"}),
        std::string("\xff\xff\xff\xff", 4),                       // longer than any frame may be
    };
    // Each request must get an answer of at least three fields whose first is not "0"; field 2 is
    // shown as the error text when that check fails.
    for (const auto &c : cases) {
        lsflocal::Message reply = rawCall(c);
        ASSERT_GE(reply.size(), 3u) << "no error answer";
        EXPECT_NE(reply[0], "0") << reply[2];
    }
    EXPECT_EQ(lsflocal_dump(), before);
    EXPECT_EQ(jobCount(), 0);
    // The service must still answer after all of these, including the oversized length header.
    EXPECT_EQ(lsflocal_ping(), 1);
}

// The text carries both the cause and the queue's name.
TEST_F(LsfErrors, ErrorTextsNameTheCause) {
    Request r = job();
    r.queue = "closedq";
    ASSERT_EQ(r.send(), -1);
    std::string t = lsb_sysmsg();
    EXPECT_NE(t.find("Queue is closed"), std::string::npos) << t;
    EXPECT_NE(t.find("closedq"), std::string::npos) << t;
    // lsb_sysmsg derives its text from lsberrno alone, so setting the code directly is enough to
    // check the wording.
    lsberrno = LSBE_NO_ENOUGH_HOST;
    EXPECT_NE(std::string(lsb_sysmsg()).find("Not enough eligible hosts"), std::string::npos);
}

// The grid is built without a configuration text, and the library is pointed at a daemon path that
// does not exist. Start-up must fail as a refused connection, with the path in the message.
TEST(LsfStart, ALibraryThatCannotStartTheServiceSaysWhy) {
    LsfTestGrid grid;
    setenv("LSF_LOCAL_DAEMON", "/nonexistent/lsfbatchd", 1);
    EXPECT_EQ(lsb_init(const_cast<char *>("ZOL")), -1);
    EXPECT_EQ(lsberrno, LSBE_CONN_REFUSED);
    std::string t = lsb_sysmsg();
    EXPECT_NE(t.find("/nonexistent/lsfbatchd"), std::string::npos) << t;
    // Unset so the next case and later tests use the normal daemon.
    unsetenv("LSF_LOCAL_DAEMON");

    // With starting forbidden, the expected answer is the same refused connection.
    setenv("LSF_LOCAL_NOSTART", "1", 1);
    EXPECT_EQ(lsb_init(const_cast<char *>("ZOL")), -1);
    EXPECT_EQ(lsberrno, LSBE_CONN_REFUSED);
    unsetenv("LSF_LOCAL_NOSTART");
}

TEST(LsfStart, ABadConfigurationIsReportedWithItsLine) {
    // The second configuration line has a slot count that is not a number; the message must give
    // the line number as :2: and quote the line.
    LsfTestGrid grid("host hostA slots=2\nhost hostB slots=many\n");
    EXPECT_EQ(lsb_init(const_cast<char *>("ZOL")), -1);
    EXPECT_EQ(lsberrno, LSBE_CONN_REFUSED);
    std::string t = lsb_sysmsg();
    EXPECT_NE(t.find(":2:"), std::string::npos) << t;
    EXPECT_NE(t.find("slots=many"), std::string::npos) << t;
}

// What a command gave on its standard output and error, as out=$(command 2>&1) takes it: the pipe also stays open
// in one more descriptor of the command, as a caller's descriptors do. ended: the pipe ended (every process that
// held it let go) within the limit; after the limit the command is killed.
struct Captured {
    // Everything the command wrote on standard output and error, in order.
    std::string text;
    // Stays -1 when the command did not exit normally, for example after the kill.
    int exitCode = -1;
    bool ended = false;
};

// The pipe ends are close-on-exec, so the child's copies of p[0] and p[1] vanish at exec. dup2
// does not carry that flag, so descriptors 1, 2 and 9 stay open in the command. A pipe failure
// returns c with ended false and exitCode -1.
Captured capture(const std::string &command, int limitSeconds) {
    Captured c;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return c;
    pid_t pid = fork();
    if (pid == 0) {
        // Exit code 126 means the redirections failed; 127 means /bin/sh could not be executed.
        if (dup2(p[1], 1) < 0 || dup2(p[1], 2) < 0 || dup2(p[1], 9) < 0) _exit(126);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent drops its write end, so end-of-file comes only when every process holding 1, 2 or
    // 9 has let go.
    close(p[1]);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    // Polls in steps of 100 ms so the deadline is checked even while nothing arrives.
    while (!c.ended && std::chrono::steady_clock::now() < limit) {
        struct pollfd pf {p[0], POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        char buf[4096];
        // A read of 0 is end-of-file. A read error other than EINTR also ends the loop, while
        // EINTR retries.
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0) c.text.append(buf, size_t(n));
        else c.ended = n == 0 || errno != EINTR;
    }
    close(p[0]);
    int st = 0;
    // The command is killed only if the pipe is still open at the deadline; the wait always reaps
    // the shell.
    if (!c.ended) kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    c.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return c;
}

// The descriptor's target, as /proc shows it.
std::string fdTarget(pid_t pid, int fd) {
    // With the error_code overload, a missing process or descriptor yields an empty path, so the
    // string is empty.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Started with any standard streams, closed ones too, the service listens before its caller returns 0, or the
// caller returns 1 with the reason; the service's standard streams are /dev/null and its log, whoever it serves.
// Whatever signals it was started with ignoring, it collects its jobs' ends.
TEST(LsfStart, DetachReturnsOnceTheServiceListensOrFailsWithTheReason) {
    // The good configuration has one slot on one host; the bad one fails on slots=many, which the
    // failing cases look for in the text they get.
    const char *good = "host hostA slots=1\n", *bad = "host hostA slots=many\n";
    enum How {
        Shell,     // lsfbatchd --detach STREAMS, in the grid's folder
        Capture,   // out=$(lsfbatchd --detach ... 2>&1)
        Library,   // the library starts it for a caller whose standard input and error are closed
        Ignoring,  // as Shell, from bash with SIGCHLD ignored (an ignored signal outlives exec)
    };
    const struct {
        const char *config;
        How how;
        const char *streams;  // the shell's redirections; the reason is read from the file "said"
        int exitCode;
        int answers;  // lsflocal_ping right after
    } cases[] = {
        {good, Shell, "2>said", 0, 1},
        {bad, Shell, "2>said", 1, 0},
        {good, Capture, "", 0, 1},
        {good, Shell, "<&- 2>said", 0, 1},
        {good, Shell, ">&- 2>said", 0, 1},
        {good, Shell, "2>&-", 0, 1},
        {good, Shell, "<&- >&- 2>&-", 0, 1},
        {bad, Shell, "<&- >&- 2>said", 1, 0},
        {good, Library, "", 0, 1},
        {bad, Library, "", 1, 0},
        {good, Ignoring, "2>said", 0, 1},
    };
    for (const auto &c : cases) {
        // A short label for the trace, so a failure shows how the service was started.
        const char *how = c.how == Capture   ? "captured"
                          : c.how == Library  ? "library"
                          : c.how == Ignoring ? "SIGCHLD ignored "
                                              : "";
        SCOPED_TRACE(std::string(c.config) + " " + how + c.streams);
        // Each case has its own grid. The command reads the socket, state folder and configuration
        // path from the environment after the grid is made.
        LsfTestGrid grid(c.config);
        std::filesystem::path said = grid.dir() / "said";
        std::string command = std::string(LSFBATCHD_PATH) + " --detach --socket " + std::getenv("LSF_LOCAL_SOCKET") +
                              " --statedir " + std::getenv("LSF_LOCAL_STATEDIR") + " --config " +
                              std::getenv("LSF_LOCAL_CONF");
        int exitCode = -1;
        if (c.how == Capture) {
            // The capture ends once the service listens: the service holds nothing of its caller's.
            Captured got = capture(command, 60);
            ASSERT_TRUE(got.ended) << "the service holds the caller's output; it gave: " << got.text;
            exitCode = got.exitCode;
            std::ofstream(said) << got.text;
        } else if (c.how == Library) {
            exitCode = inChild(
                [&] {
                    // The caller runs with standard input and error closed, so the service started
                    // by lsb_init is started from closed descriptors.
                    close(0);
                    close(2);
                    int rc = lsb_init(const_cast<char *>("ZOL"));
                    // The message is written even on success; only failing cases check it.
                    std::ofstream(said) << lsb_sysmsg();
                    return rc == 0 ? 0 : 1;
                },
                60);
        } else {
            std::string line = command + " " + c.streams;
            // bash ignores SIGCHLD and then execs the service, which therefore starts with that
            // signal ignored.
            if (c.how == Ignoring) line = "bash -c \"trap '' CHLD; exec " + line + "\"";
            // Runs in the grid's folder, so the relative name said in the redirections lands in
            // grid.dir().
            int st = std::system(("cd " + grid.dir().string() + " && " + line).c_str());
            ASSERT_TRUE(WIFEXITED(st));
            exitCode = WEXITSTATUS(st);
        }
        EXPECT_EQ(exitCode, c.exitCode);
        // With starting forbidden, a ping can only reach a service that already listens, which
        // shows the caller returned no earlier than that.
        setenv("LSF_LOCAL_NOSTART", "1", 1);
        EXPECT_EQ(lsflocal_ping(), c.answers) << "a client at once";
        unsetenv("LSF_LOCAL_NOSTART");
        std::string text;
        // Only the first line of the saved text is checked.
        std::getline(std::ifstream(said), text);
        if (c.exitCode != 0) {
            EXPECT_NE(text.find("slots=many"), std::string::npos) << text;
        }
        // Failed starts leave no service to inspect.
        if (c.answers == 0) continue;
        pid_t service = servicePid(std::getenv("LSF_LOCAL_STATEDIR"));
        ASSERT_GT(service, 0);
        // A process whose session ID equals its own PID leads its session.
        EXPECT_EQ(getsid(service), service) << "the service leads a session of its own";
        // While it serves the client's kept connection.
        EXPECT_EQ(fdTarget(service, 0), "/dev/null");
        EXPECT_EQ(fdTarget(service, 1), "/dev/null");
        EXPECT_EQ(fdTarget(service, 2), std::string(std::getenv("LSF_LOCAL_STATEDIR")) + "/lsfbatchd.log");
        // A job that exits with 3 checks that job ends are collected even when SIGCHLD was ignored
        // at start-up.
        Request r("exit 3");
        r.cwd = grid.dir().string();
        LS_LONG_INT id = r.send();
        ASSERT_GT(id, 0) << lsb_sysmsg();
        JobView ended3 = waitJob(id, ended);
        EXPECT_EQ(ended3.status, JOB_STAT_EXIT);
        // exitStatus holds a wait status, so the code sits in the second byte: a status of 768
        // gives 3.
        EXPECT_EQ((ended3.exitStatus >> 8) & 0xff, 3) << "the job's end was collected";
    }
}

// lsfctl shutdown, with the socket of a private service in its settings and the state folder of another one that
// runs on: it stops the service its socket names and waits for that one alone.
TEST(LsfStart, ShutdownStopsAndWaitsForTheServiceItsSocketNames) {
    LsfTestGrid grid;
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    // The grid's own service, started by lsb_init, holds its state folder.
    ASSERT_GT(servicePid(grid.dir() / "state"), 0);
    std::filesystem::path other = grid.dir() / "other";
    // A second service with its own socket and state folder, in a subfolder of the grid.
    Captured started = capture(std::string(LSFBATCHD_PATH) + " --detach --socket " + (other / "sock").string() +
                                   " --statedir " + (other / "state").string(),
                               60);
    ASSERT_EQ(started.exitCode, 0) << started.text;
    // The state folder names the other service while the socket in the environment is still the
    // grid's; the one to stop is the grid's.
    Captured stopped = capture("LSF_LOCAL_STATEDIR=" + (other / "state").string() + " " + LSFCTL_PATH + " shutdown", 60);
    ASSERT_TRUE(stopped.ended);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.text;
    EXPECT_EQ(servicePid(grid.dir() / "state"), 0) << "the service it stopped is gone";
    pid_t runsOn = servicePid(other / "state");
    EXPECT_GT(runsOn, 0) << "the other service runs on";
    // Cleanup: SIGTERM, then up to 3000 polls of 10 ms (30 seconds) until the other service is
    // gone.
    if (runsOn > 0) kill(runsOn, SIGTERM);
    for (int i = 0; i < 3000 && servicePid(other / "state") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Runs fn in a child process as the user "nobody"; its exit code.
int asNobody(const std::function<int()> &fn) {
    // Returns -1 without forking if the system has no user nobody.
    struct passwd *pw = getpwnam("nobody");
    if (!pw) return -1;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        // The child must not start a service of its own as nobody, so only the running service is
        // reached.
        setenv("LSF_LOCAL_NOSTART", "1", 1);
        // Supplementary groups and the group go first, because once setuid drops root they can no
        // longer be changed. Exit 100 reports that the switch failed.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // -1 when the child did not exit normally.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(LsfErrors, OtherUsersRunAsThemselvesAndMayNotControlOrKill) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    uid_t nobody = pw->pw_uid;
    // The grid folder is opened for traversal so nobody can reach shared, which anyone may write,
    // so nobody's job can create who.txt there.
    chmod(grid.dir().c_str(), 0755);
    std::filesystem::path shared = grid.dir() / "shared";
    std::filesystem::create_directories(shared);
    chmod(shared.c_str(), 0777);
    // A long job owned by the test's user, which nobody must not be able to kill.
    LS_LONG_INT mine = job("sleep 300").send();
    ASSERT_GT(mine, 0);
    std::string sharedDir = shared.string();
    // Each failed step returns its own code from 1 to 5, so the failing check can be told from the
    // exit code.
    int rc = asNobody([&] {
        if (lsflocal_set_host_status("hostA", 4) != -1 || lsberrno != LSBE_PERMISSION) return 1;
        if (lsb_forcekilljob(mine) != -1 || lsberrno != LSBE_PERMISSION) return 2;
        Request r("id -u > who.txt");
        r.cwd = sharedDir;
        LS_LONG_INT id = r.send();
        if (id <= 0) return 3;
        JobView v = waitJob(id, ended);
        if (v.status != JOB_STAT_DONE) return 4;
        // Killing a job that has already finished is refused with LSBE_JOB_FINISH, not with a
        // permission error.
        if (lsb_forcekilljob(id) != -1 || lsberrno != LSBE_JOB_FINISH) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    struct stat st{};
    // The file belongs to whoever ran the job, so owner nobody shows the job ran as the submitting
    // user.
    ASSERT_EQ(stat((shared / "who.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    // The owner kills its own job.
    EXPECT_EQ(lsb_forcekilljob(mine), 0) << lsb_sysmsg();
}

}  // namespace

namespace {

// Opens the service's lock file read-only; a missing file counts as not locked.
bool stateLocked(const std::filesystem::path &state) {
    int fd = open((state / "lsfbatchd.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK asks whether a read lock over the whole file would conflict. l_type stays F_UNLCK
    // when no other process holds a write lock, so a held write lock is seen.
    bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

// A stand-in for the service on a socket of its own: it answers each connection's request with the next body.
class ScriptedService {
public:
    // Serves from a fresh temporary folder with its own socket, and points the library there
    // through the environment with starting forbidden.
    explicit ScriptedService(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {
        dir_ = (std::filesystem::temp_directory_path() / "lsfscript.XXXXXX").string();
        if (!mkdtemp(dir_.data())) std::abort();
        std::string path = dir_ + "/sock";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0)
            std::abort();
        setenv("LSF_LOCAL_SOCKET", path.c_str(), 1);
        setenv("LSF_LOCAL_NOSTART", "1", 1);
        // One connection per body, in order. Each body is sent, framed, only after a whole request
        // frame was read, and a failed read uses up its body with no answer.
        thread_ = std::thread([this] {
            for (const std::string &body : bodies_) {
                int fd = accept(listener_, nullptr, nullptr);
                lsflocal::Message request;
                std::string bytes = frame(body);
                if (fd >= 0 && lsflocal::readFrame(fd, request)) (void)!write(fd, bytes.data(), bytes.size());
                if (fd >= 0) close(fd);
            }
        });
    }
    // join waits until every body has been used, so a test must make exactly as many connections
    // as there are bodies. LSF_LOCAL_SOCKET is left as set.
    ~ScriptedService() {
        thread_.join();
        close(listener_);
        unsetenv("LSF_LOCAL_NOSTART");
        std::filesystem::remove_all(dir_);
    }

private:
    std::vector<std::string> bodies_;
    std::string dir_;
    int listener_ = -1;
    std::thread thread_;
};

// The reply to a job query: no errors, the count, and the records' fields as one body.
std::string jobsReply(const std::vector<lsflocal::Message> &records, int32_t count) {
    std::string fields;
    for (const lsflocal::Message &r : records) fields += lsflocal::encodeMessage(r).substr(8);
    // The records of a query of the job ID and status columns: those two fields each.
    lsflocal::Message reply{"0", "0", std::to_string(count), lsflocal::bodyOf(fields, size_t(count) * 2)};
    // The frame header is dropped because ScriptedService frames each body itself.
    return lsflocal::encodeMessage(reply).substr(4);
}

TEST(LsfAnswers, MalformedJobAnswersAreProtocolErrors) {
    auto record = [](const char *id, const char *status) { return lsflocal::Message{id, status}; };
    // An answer whose records are not what it says, and one whose second record has a status that is no number.
    ScriptedService service({jobsReply({record("7", "1")}, 2), jobsReply({record("7", "1"), record("8", "x")}, 2)});
    long columns[] = {0, 1};
    char query[] = "jobIds=(7,8)";
    // The first answer promises two records but carries one, so the query fails as a protocol
    // error.
    EXPECT_EQ(lsb_queryjobinfo_ext(2, columns, query), nullptr);
    EXPECT_EQ(lsberrno, LSBE_PROTOCOL);
    // The second answer's header is sound, so the query opens with two jobs.
    jobInfoHeadExt *head = lsb_queryjobinfo_ext(2, columns, query);
    ASSERT_NE(head, nullptr) << lsb_sysmsg();
    EXPECT_EQ(head->jobInfoHead->numJobs, 2);
    jobInfoEnt *first = lsb_fetchjobinfo_ext(nullptr, 2, columns, query, head);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->jobId, 7);
    // The second record's status is not a number, so fetching it is a protocol error, and no
    // record follows it.
    EXPECT_EQ(lsb_fetchjobinfo_ext(nullptr, 2, columns, query, head), nullptr);
    EXPECT_EQ(lsberrno, LSBE_PROTOCOL);
    EXPECT_EQ(lsb_fetchjobinfo_ext(nullptr, 2, columns, query, head), nullptr) << "the answer ends there";
    lsb_closejobinfo();
}

TEST(LsfStart, AServiceWhoseSocketIsRemovedStopsByItself) {
    LsfTestGrid grid;
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    // The running service holds the lock on its state folder.
    ASSERT_TRUE(stateLocked(grid.dir() / "state"));
    // After its socket file is removed the service must stop by itself. The loop waits up to 6000
    // polls of 10 ms (60 seconds) for the lock to be released.
    std::filesystem::remove(grid.dir() / "sock");
    for (int i = 0; i < 6000 && stateLocked(grid.dir() / "state"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stateLocked(grid.dir() / "state"));
}

}  // namespace
