#include "transport.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "../common/settings.h"
#include "lsbatch.h"

extern char **environ;

namespace lsflocal {

namespace {

int64_t monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause10ms() {
    struct timespec ts {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

std::string seconds(int ms) {
    std::string s = std::to_string(ms / 1000);
    if (ms % 1000) s += "." + std::to_string(1000 + ms % 1000).substr(1);
    return s + " s";
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Waits until fd is ready for events or the deadline passes; false on time-out.
bool waitReady(int fd, short events, int64_t deadline) {
    while (true) {
        int64_t left = deadline - monoMs();
        if (left <= 0) return false;
        struct pollfd p {fd, events, 0};
        int n = ::poll(&p, 1, int(std::min<int64_t>(left, INT_MAX)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next call on fd reports the failure
    }
}

// Connects to the socket at path; -1 with errno on failure (ETIMEDOUT: the
// service's queue of waiting connections stayed full until the deadline).
int connectBy(const std::string &path, int64_t deadline) {
    struct sockaddr_un addr {};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    while (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN && monoMs() < deadline) {
            pause10ms();
            continue;
        }
        if (e == EINPROGRESS && waitReady(fd, POLLOUT, deadline)) {
            socklen_t len = sizeof e;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e == 0) return fd;
        }
        ::close(fd);
        errno = e == EAGAIN || e == EINPROGRESS ? ETIMEDOUT : e;
        return -1;
    }
    return fd;
}

// Only root or the user itself may answer: anything else could read the
// request (the user's whole environment goes with a job) and run it as someone else.
bool peerTrusted(int fd, const std::string &path, std::string &why) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        why = "cannot tell who answers at " + path + ": " + std::strerror(errno);
        return false;
    }
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    why = "refused the batch service at " + path + ": it runs as " + describeUser(cred.uid) +
          ", which is neither root nor you; nothing was sent";
    return false;
}

bool isExecutable(const std::string &p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// The service program: LSF_LOCAL_DAEMON, else next to this library or in ../bin relative to it.
std::string daemonPath() {
    const char *v = std::getenv("LSF_LOCAL_DAEMON");
    if (v && *v) return v;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&serviceCall), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        if (self.find('/') == std::string::npos) {
            char buf[PATH_MAX];
            ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
            if (n > 0) self.assign(buf, size_t(n));
        }
        std::string dir = self.substr(0, self.rfind('/'));
        for (const std::string &c : {dir + "/lsfbatchd", dir + "/../bin/lsfbatchd"})
            if (isExecutable(c)) return c;
    }
    return "lsfbatchd";
}

// Starts lsfbatchd with this process's settings and waits until it answers. The service makes its folders itself,
// each once it has found the folders above it sound.
Status startService(const std::string &sock) {
    std::string state = stateDir();
    std::string prog = daemonPath();
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {LSBE_SYS_CALL, 0, std::strerror(errno)};
    // The pipe goes above the standard streams, which a caller that closed its own may have given it: the child's
    // are set up over 0-2 and would take the pipe's place.
    for (int &fd : pipefd)
        if (fd <= 2) {
            int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
            fd = above;
        }
    if (pipefd[0] < 0 || pipefd[1] < 0) {
        int e = errno;
        for (int fd : pipefd)
            if (fd >= 0) ::close(fd);
        return {LSBE_SYS_CALL, 0, std::strerror(e)};
    }
    std::string log = state + "/lsfbatchd.log";
    std::string conf = configPath();
    std::vector<std::string> args{prog, "--detach", "--ready-fd", "3", "--socket", sock, "--statedir", state};
    if (!conf.empty()) {
        args.push_back("--config");
        args.push_back(conf);
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // The service opens its log itself, once it has found its state folder sound: until then it tells on the pipe.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = prog.find('/') == std::string::npos ? posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), environ)
                                                 : posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return {LSBE_CONN_REFUSED, 0, "cannot start the batch service " + prog + ": " + std::strerror(rc)};
    }
    // The service answers on the pipe: "READY", or "ERROR <why>"; EOF when it died.
    std::string answer;
    int64_t deadline = monoMs() + std::max(15000, timeoutMs());
    while (waitReady(pipefd[0], POLLIN, deadline)) {
        char buf[512];
        ssize_t r = ::read(pipefd[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        answer.append(buf, size_t(r));
        if (answer.size() > 4096) break;
    }
    ::close(pipefd[0]);
    int wst = 0;
    while (::waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
    }
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (answer.rfind("READY", 0) == 0 || answer.rfind("RUNNING", 0) == 0) return {};
    if (answer.rfind("ERROR ", 0) == 0)
        return {LSBE_CONN_REFUSED, 0, "the batch service " + prog + " could not start: " + answer.substr(6)};
    if (WIFEXITED(wst) && WEXITSTATUS(wst) == 127) return {LSBE_CONN_REFUSED, 0, "cannot run the batch service program " + prog};
    return {LSBE_CONN_REFUSED, 0, "the batch service " + prog + " did not come up (its log: " + log + ")"};
}

// A connection to the service, its peer checked. errnum: why connecting failed (0: it did not).
struct Connection {
    Fd fd;
    std::string path;
    int errnum = 0;
    bool absent() const { return errnum == ENOENT || errnum == ECONNREFUSED; }
};

// Each thread keeps its connection open from one call to the next, so that a call costs a round trip and not a
// connection too. The service closes a connection idle for 30 seconds; a thread lets go of its own sooner.
constexpr int64_t kKeepIdleMs = 20000;

struct KeptConnection {
    Connection c;
    pid_t pid = 0;          // the process that made it: a child made by fork makes its own
    uid_t euid = 0;         // who the service knows it as: after a change of user a call connects anew
    int64_t lastUsed = 0;
};
thread_local KeptConnection kept;

Status connectTo(Connection &c, const std::string &path, bool start, int64_t &deadline) {
    c.path = path;
    c.errnum = 0;
    int fd = connectBy(path, deadline);
    if (fd < 0) {
        int e = c.errnum = errno;
        if (e == ETIMEDOUT)
            return {LSBE_TIME_OUT, 0,
                    "the batch service at " + path + " took no connection within " + seconds(timeoutMs())};
        if (!start || noAutoStart() || !c.absent())
            return {LSBE_CONN_REFUSED, 0, "cannot connect to the batch service at " + path + ": " + std::strerror(e)};
        Status st = startService(path);
        if (!st.ok()) return st;
        // Starting is not waiting for an answer: the time-out begins again.
        deadline = monoMs() + timeoutMs();
        fd = connectBy(path, deadline);
        if (fd < 0) {
            c.errnum = errno;
            return {LSBE_CONN_REFUSED, 0, "cannot connect to the batch service at " + path + ": " + std::strerror(errno)};
        }
    }
    c.fd.reset(fd);
    std::string why;
    if (!peerTrusted(fd, path, why)) {
        c.fd.reset();
        return {LSBE_UNTRUSTED, 0, why};
    }
    return {};
}

// The service a process chose for a user who names no socket and is not root: the machine's root service when one
// answered its first call, else the user's own. The process keeps it for its life (for each effective user, while
// the settings that led to it stay), so its calls never move from one service to another: a root service that is
// away is not answering, and one that comes back takes no call that the user's own service was taking.
struct Choice {
    uid_t euid;
    std::string root, own;  // the settings it was made under
    std::string socket;     // the service chosen
};
std::mutex choiceMutex;
std::vector<Choice> choices;

// The choice made for the effective user under the present settings, or null; choiceMutex held.
const Choice *presentChoice() {
    for (const Choice &c : choices)
        if (c.euid == geteuid() && c.root == rootSocket() && c.own == socketPath()) return &c;
    return nullptr;
}

// The socket chosen for the effective user under the present settings; empty while none is.
std::string chosenSocket() {
    std::lock_guard<std::mutex> g(choiceMutex);
    const Choice *c = presentChoice();
    return c ? c->socket : std::string();
}

void choose(const std::string &socket) {
    std::lock_guard<std::mutex> g(choiceMutex);
    if (presentChoice() == nullptr)  // else another thread chose first
        choices.push_back({geteuid(), rootSocket(), socketPath(), socket});
}

// The user's own service, in a folder only the user can change.
Status connectOwn(Connection &c, bool start, int64_t &deadline) {
    std::string own = ownFolder(), why;
    struct stat sb;
    if (::lstat(own.c_str(), &sb) == 0 && !ownedFolder(own, why))
        return {LSBE_UNTRUSTED, 0, "refused the folder of your batch service: " + why};
    return connectTo(c, socketPath(), start, deadline);
}

// The socket of the settings, or for a user who names none: the service the process chose, else the root service
// when one answers, else the user's own.
Status connectService(Connection &c, bool start, int64_t &deadline) {
    if (socketIsSet() || geteuid() == 0) return connectTo(c, socketPath(), start, deadline);
    std::string chosen = chosenSocket();
    if (chosen == socketPath()) return connectOwn(c, start, deadline);
    if (!chosen.empty()) {
        Status st = connectTo(c, chosen, false, deadline);
        if (st.lsberr == LSBE_CONN_REFUSED) st.detail += " (this process keeps to the root service it chose first)";
        return st;
    }
    Status st = connectTo(c, rootSocket(), false, deadline);
    if (st.ok()) choose(rootSocket());
    // A root service that is there but flooded, or that is not root, gives its error; one that is not there, none.
    if (st.ok() || c.errnum == 0 || c.errnum == ETIMEDOUT) return st;
    st = connectOwn(c, start, deadline);
    if (st.ok()) choose(socketPath());
    return st;
}

// The service that may have taken an earlier try of a request: a retry goes there alone, and never starts a
// service (one started anywhere would not know the request, and would make its job again).
Status connectOnly(Connection &c, const std::string &path, int64_t &deadline) {
    Status st = connectTo(c, path, false, deadline);
    if (st.lsberr == LSBE_CONN_REFUSED)
        st.detail = "the batch service at " + path + ", which may have taken an earlier try of this request, is not "
                    "answering: " + std::strerror(c.errnum) + "; the request was not sent elsewhere";
    return st;
}

enum class Io { Ok, Closed, TimedOut };

Io writeBy(int fd, const std::string &data, int64_t deadline, bool &anySent) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += size_t(w);
            anySent = true;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            if (!waitReady(fd, POLLOUT, deadline)) return Io::TimedOut;
            continue;
        }
        return Io::Closed;
    }
    return Io::Ok;
}

Io readBy(int fd, char *p, size_t n, int64_t deadline) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r > 0) {
            p += r;
            n -= size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) {
            if (!waitReady(fd, POLLIN, deadline)) return Io::TimedOut;
            continue;
        }
        return Io::Closed;
    }
    return Io::Ok;
}

// One answer frame's body, read into body's storage; malformed is set for an answer longer than a client takes.
Io readAnswer(int fd, std::string &body, int64_t deadline, bool &malformed) {
    char head[4];
    Io r = readBy(fd, head, 4, deadline);
    if (r != Io::Ok) return r;
    uint32_t len = getU32(head);
    if (len > kMaxAnswer) {
        malformed = true;
        return Io::Ok;
    }
    body.resize(len);
    return readBy(fd, body.data(), len, deadline);
}

// Whether an answer says success: its first two fields (the error numbers) are "0".
bool answeredOk(const std::string &body) {
    return body.size() >= 14 && getU32(body.data()) >= 2 && getU32(body.data() + 4) == 1 && body[8] == '0' &&
           getU32(body.data() + 9) == 1 && body[13] == '0';
}

// Sends the request and reads the answer's body on a checked connection; only a failure to talk fails here.
// lost: sent (at least in part) without an answer; unsent: nothing of it was taken. The connection stays open
// after a successful answer (a service closes the connections it refuses or cannot read).
Status exchange(Connection &c, const std::string &data, std::string &body, int64_t deadline, bool &lost,
                bool *unsent = nullptr) {
    bool anySent = false, malformed = false;
    Io w = writeBy(c.fd.get(), data, deadline, anySent);
    // A service that refuses the connection answers before it closes: read that answer even when sending failed.
    Io r = w == Io::TimedOut ? Io::TimedOut : readAnswer(c.fd.get(), body, deadline, malformed);
    if (r != Io::Ok || malformed || !answeredOk(body)) c.fd.reset();
    lost = anySent && r != Io::Ok;
    if (unsent) *unsent = !anySent && r == Io::Closed;
    if (r == Io::Ok) return malformed ? protocolError() : Status();
    if (r == Io::TimedOut)
        return {LSBE_TIME_OUT, 0, "the batch service at " + c.path + " did not answer within " + seconds(timeoutMs())};
    return {LSBE_PROTOCOL, 0, "the batch service at " + c.path + " closed the connection before it answered"};
}

// The answer's fields and what it says.
Status decodeAnswer(const std::string &body, Message &reply) {
    auto decoded = decodeBody(body);
    if (!decoded) return protocolError();
    reply = std::move(*decoded);
    return statusOf(reply);
}

// The process that answers on a connection, to wait for its end: a descriptor of it (pidfd) where the system
// gives one, else its number alone. Taken before the process is asked to stop, so that the number cannot have
// passed to another process yet.
struct ServiceProcess {
    pid_t pid = 0;
    Fd process;
    explicit ServiceProcess(int fd) {
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return;
        pid = cred.pid;
        process.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
    }
    bool gone() const {
        if (pid <= 0) return true;  // not a process this one can see
        if (process.get() >= 0) {
            struct pollfd p {process.get(), POLLIN, 0};
            return ::poll(&p, 1, 0) > 0;
        }
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    // Until it has ended (and let go of its state folder's lock with it), for 10 seconds at most.
    Status waitGone() const {
        int64_t deadline = monoMs() + 10000;
        while (!gone()) {
            if (monoMs() >= deadline) return {LSBE_SYS_CALL, 0, "the batch service did not stop within 10 seconds"};
            if (process.get() >= 0) waitReady(process.get(), POLLIN, deadline);
            else pause10ms();
        }
        return {};
    }
};

// Whether the kept connection still leads where a new one would: to only when given, else to the socket the
// settings name, or for a user who names none, to the service the process chose.
bool keptStillFits(const std::string &path, const std::string &only) {
    if (!only.empty()) return path == only;
    if (socketIsSet() || geteuid() == 0) return path == socketPath();
    return path == chosenSocket();
}

// The thread's kept connection when it can carry one more request: made by this process, used within the idle
// limit, leading where the request goes, and with nothing from the service waiting on it (a service that
// stopped or closed it has left its end of file there).
bool takeKept(Connection &c, const std::string &only) {
    if (kept.c.fd.get() < 0) return false;
    Connection mine = std::move(kept.c);
    kept.c = Connection();
    if (kept.pid != ::getpid()) return false;  // the parent's connection: this copy closes, the parent's stays
    if (kept.euid != ::geteuid()) return false;
    if (monoMs() - kept.lastUsed >= kKeepIdleMs || !keptStillFits(mine.path, only)) return false;
    struct pollfd p {mine.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;
    c = std::move(mine);
    return true;
}

void keep(Connection &c) {
    if (c.fd.get() < 0) return;
    kept.c = std::move(c);
    kept.pid = ::getpid();
    kept.euid = ::geteuid();
    kept.lastUsed = monoMs();
}

}  // namespace

Status protocolError() { return {LSBE_PROTOCOL, 0, "malformed answer from the batch service"}; }

Status serviceExchange(const Message &req, std::string &body, const CallMode &mode, Delivery *delivery,
                       std::string *reached) {
    if (delivery) *delivery = Delivery::Unsent;
    std::string data = encodeMessage(req);
    if (data.size() - 4 > kMaxRequest)
        return {LSBE_BAD_ARG, 0, "the request is larger than the " + std::to_string(kMaxRequest >> 20) + " MiB a service takes"};
    int64_t deadline = monoMs() + timeoutMs();
    std::string only = mode.only;
    // A lost answer is asked for again, a few times within the time-out, where that makes nothing twice.
    for (int attempt = 1;; ++attempt) {
        Connection c;
        bool reused = takeKept(c, only), lostNow = false, unsent = false;
        if (!reused) {
            Status st = only.empty() ? connectService(c, mode.start, deadline) : connectOnly(c, only, deadline);
            if (!st.ok()) return st;
        }
        std::string path = c.path;
        Status st = exchange(c, data, body, deadline, lostNow, &unsent);
        // A kept connection that the service had closed took nothing: the request goes on a new one.
        if (reused && unsent) {
            --attempt;
            continue;
        }
        keep(c);
        // A try that reached nothing leaves what the tries before it left: a request lost stays lost. The tries
        // after one that reached a service go to that service alone.
        if (st.ok() || lostNow) {
            if (delivery) *delivery = st.ok() ? Delivery::Answered : Delivery::Lost;
            if (reached) *reached = path;
            only = path;
        }
        if (!lostNow || !mode.retryLost || st.lsberr != LSBE_PROTOCOL || attempt == 3 || monoMs() >= deadline) return st;
    }
}

Status serviceCall(const Message &req, Message &reply, const CallMode &mode, Delivery *delivery, std::string *reached) {
    std::string body;
    Status st = serviceExchange(req, body, mode, delivery, reached);
    return st.ok() ? decodeAnswer(body, reply) : st;
}

Status stopService() {
    int64_t deadline = monoMs() + timeoutMs();
    Connection c;
    Status st = connectService(c, false, deadline);
    if (!st.ok()) return c.absent() ? Status() : st;
    // The service that answers here is the one to wait for, whatever state folder the settings name.
    ServiceProcess service(c.fd.get());
    std::string body;
    Message reply;
    bool lost = false;
    st = exchange(c, encodeMessage({"ctl.shutdown"}), body, deadline, lost);
    if (st.ok()) st = decodeAnswer(body, reply);
    if (!st.ok()) return st;
    // It has let go of its socket before it answered.
    return service.waitGone();
}

}  // namespace lsflocal
