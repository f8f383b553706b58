// lsfbatchd: the local batch service. One per state folder; listens on a Unix
// socket, knows each caller by the socket's peer credentials, keeps its state
// in SQLite and runs jobs as the users who submit them.
//
//   lsfbatchd [--socket PATH] [--statedir DIR] [--config FILE] [--detach] [--ready-fd N]
//   lsfbatchd --supervise EXITDIR JOBID     (the supervisor of one job: supervise.h)
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <set>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "../common/settings.h"
#include "../common/wire.h"
#include "lsbatch.h"
#include "service.h"
#include "supervise.h"
#include "trust.h"

using namespace lsflocal;

namespace {

// Who waits to hear that the service listens (or why it cannot): the starter's --ready-fd, and with --detach
// the process the caller started, until it has heard.
int readyFd = -1;
int detachFd = -1;

void tell(const std::string &line) {
    std::string l = line + "\n";
    for (int *fd : {&readyFd, &detachFd}) {
        if (*fd < 0) continue;
        ssize_t w = ::write(*fd, l.data(), l.size());
        (void)w;
        ::close(*fd);
        *fd = -1;
    }
}

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "lsfbatchd: %s\n", why.c_str());
    tell("ERROR " + why);
    std::exit(1);
}

// Closes every descriptor from 3 on but those in keep.
void closeAllBut(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < int(from)) continue;
        if (unsigned(fd) > from) ::syscall(SYS_close_range, from, unsigned(fd) - 1, 0u);
        from = unsigned(fd) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0u);
}

// With --detach the service goes on in a child of a session of its own that holds nothing of the caller's: its
// standard streams are /dev/null (standard error becomes its log once the state folder is known), and no other
// descriptor stays open but the pipes on which it tells that it listens. The caller's process returns once the
// child listens, or fails with the child's reason; so a caller that reads the output (out=$(lsfbatchd
// --detach)) gets it back at once.
void detachService() {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) die(std::string("cannot make a pipe: ") + std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t p = ::fork();
    if (p < 0) die(std::string("cannot fork: ") + std::strerror(errno));
    if (p == 0) {
        ::close(pipefd[0]);
        detachFd = pipefd[1];
        ::setsid();
        int null = ::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (null < 0) die(std::string("cannot open /dev/null: ") + std::strerror(errno));
        for (int fd = 0; fd <= 2; ++fd)
            if (::dup2(null, fd) < 0) die(std::string("cannot set up the standard streams: ") + std::strerror(errno));
        if (null > 2) ::close(null);
        std::vector<int> keep{detachFd};
        if (readyFd >= 0) keep.push_back(readyFd);
        closeAllBut(keep);
        return;
    }
    ::close(pipefd[1]);
    if (readyFd >= 0) ::close(readyFd);  // the child tells the starter itself
    std::string answer;
    char buf[512];
    ssize_t r;
    while ((r = ::read(pipefd[0], buf, sizeof buf)) != 0) {
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        answer.append(buf, size_t(r));
    }
    if (answer.rfind("READY", 0) == 0 || answer.rfind("RUNNING", 0) == 0) _exit(0);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    // The child's standard error is not the caller's: its reason is told here.
    if (answer.rfind("ERROR ", 0) == 0) std::fprintf(stderr, "lsfbatchd: %s\n", answer.c_str() + 6);
    else std::fprintf(stderr, "lsfbatchd: the service ended before it listened\n");
    _exit(1);
}

// A detached service writes its log in its state folder (stateFd), as a file of its own.
void openLog(const std::string &state, int stateFd) {
    std::string why;
    int fd = openOwnFileAt(stateFd, "lsfbatchd.log", state + "/lsfbatchd.log", O_WRONLY | O_CREAT | O_APPEND, why);
    if (fd < 0) die("refused the state folder " + state + ": " + why);
    if (::dup2(fd, 2) < 0) die("cannot write the log in " + state + ": " + std::strerror(errno));
    ::close(fd);
}

int64_t monoUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monoMs() { return monoUs() / 1000; }

bool answers(const std::string &path) {
    struct sockaddr_un addr {};
    if (path.size() >= sizeof addr.sun_path) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

struct Client {
    int fd = -1;
    Peer peer;
    std::string in, out;
    bool closeAfter = false;
    bool awaitingCommit = false;  // its answer waits for the batch of submissions to be stored
    int64_t expectedUntil = 0;    // answered a submission lately and not heard from since: may come back by then
    int64_t lastActive = 0;
    int64_t frameStart = 0;  // when the first byte of the unfinished frame in `in` came; 0: none
    std::size_t claim = 0;   // bytes of the user's share that the unfinished frame takes (its whole size)
};

// How long an open batch of submissions waits for clients that a commit answered within the last millisecond
// and that have not sent their next request yet: clients that submit one job after another come back within it.
constexpr int64_t kGatherUs = 250;
constexpr int64_t kExpectUs = 1000;

// Limits that keep one user from holding the service for the others.
constexpr int64_t kIdleMs = 30000;           // a connection that neither sends nor reads for this long is closed
constexpr int64_t kFrameMs = 10000;          // a request must arrive whole within this long of its first byte
constexpr std::size_t kConnections = 1024;   // connections in all
constexpr int kUserConnections = 64;         // connections of one user
// Bytes of unfinished requests the service holds for one user: four requests of the largest size.
constexpr std::size_t kUserInput = 4 * (std::size_t(kMaxRequest) + 4);

// What each user holds of the service.
struct UserShare {
    int connections = 0;
    std::size_t input = 0;  // the claims of the user's unfinished requests
};

// Answers a connection the service will not serve, without waiting for it, and closes it.
void refuse(int fd, const std::string &why) {
    std::string frame = encodeMessage({std::to_string(LSBE_CONN_REFUSED), "0", why});
    ssize_t w = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;
    ::close(fd);
}

// Enough descriptors for every connection and the jobs' pipes.
void raiseFileLimit() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t want = std::min<rlim_t>(rl.rlim_max, kConnections + 256);
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// The signals the service relies on act as it expects, whatever it was started with: an ignored disposition
// outlives exec, and an ignored SIGCHLD would have the kernel reap the jobs' supervisors before the service collects
// their ends, an ignored SIGTERM or SIGUSR1 would be dropped before the service or a supervisor could take it.
void defaultSignals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::sigaction(s, &sa, nullptr);
}

// Descriptors 0-2 are open before the service opens anything: a caller may have started it with a standard
// stream closed, and the next pipe, file or socket would take its place. Those missing are /dev/null.
void openStandardStreams() {
    int fd;
    while ((fd = ::open("/dev/null", O_RDWR | O_NOCTTY)) >= 0 && fd <= 2) {
    }
    if (fd < 0) _exit(1);
    ::close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    defaultSignals();
    openStandardStreams();
    if (argc > 1 && std::strcmp(argv[1], "--supervise") == 0) return superviseMain(argc, argv);
    std::string sock = socketPath(), state = stateDir(), config;
    bool configSet = false, detach = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--socket") sock = value();
        else if (a == "--statedir") state = value();
        else if (a == "--config") { config = value(); configSet = true; }
        else if (a == "--detach") detach = true;
        else if (a == "--ready-fd") {
            int32_t fd;
            if (!parseInt32(value(), fd) || fd < 3) die("bad --ready-fd");
            readyFd = fd;
            ::fcntl(readyFd, F_SETFD, FD_CLOEXEC);
        } else if (a == "--help") {
            std::printf("usage: lsfbatchd [--socket PATH] [--statedir DIR] [--config FILE] [--detach]\n");
            return 0;
        } else {
            die("unknown argument " + a);
        }
    }
    if (!configSet) config = configPath();
    for (const std::string *p : {&sock, &state, &config})
        if (!p->empty() && p->front() != '/') die("paths must be absolute: " + *p);
    // Large answers (a batched query of many jobs) reuse the heap instead of fresh pages each time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    if (detach) detachService();
    ::umask(077);
    raiseFileLimit();
    if (::chdir("/") != 0) die("cannot enter /");
    std::string why;
    int stateFd = openStateFolder(state, why);
    if (stateFd < 0) die("refused the state folder " + state + ": " + why);
    // The cluster's configuration kept in the state folder (who administers it) is read only as the service's own.
    if (config == state + "/cluster.conf" && !ownFileOrAbsent(config, why))
        die("refused the state folder " + state + ": " + why);
    if (detach) openLog(state, stateFd);
    // One service per state folder.
    std::string lockPath = state + "/lsfbatchd.lock";
    int lockFd = openOwnFileAt(stateFd, "lsfbatchd.lock", lockPath, O_RDWR | O_CREAT, why);
    if (lockFd < 0) die("refused the state folder " + state + ": " + why);
    ::close(stateFd);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int64_t deadline = monoMs() + 10000;
    while (::fcntl(lockFd, F_SETLK, &fl) != 0) {
        if (answers(sock)) {
            tell("RUNNING");
            return 0;
        }
        if (monoMs() > deadline) die("another batch service holds " + lockPath);
        struct timespec ts {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    std::size_t slash = sock.rfind('/');
    std::string sockDir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string(1, '/') : sock.substr(0, slash);
    int sockDirFd = openSocketFolder(sockDir, why);
    if (sockDirFd < 0) die("refused the socket folder " + sockDir + ": " + why);
    ::close(sockDirFd);
    if (answers(sock)) {
        tell("RUNNING");
        return 0;
    }
    ::unlink(sock.c_str());

    Service service(state, config);
    if (!service.start(why)) die(why);

    struct sockaddr_un addr {};
    if (sock.size() >= sizeof addr.sun_path) die("socket path too long: " + sock);
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0) die(std::string("socket: ") + std::strerror(errno));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    // The socket gets its mode as bind makes it, never by its path again: as root every user may submit (the peer
    // credentials say who); otherwise only this user.
    mode_t umaskBefore = ::umask(geteuid() == 0 ? 0111 : 0177);
    int bindRc = ::bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    int bindErr = errno;
    ::umask(umaskBefore);
    if (bindRc != 0) die("cannot bind " + sock + ": " + std::strerror(bindErr));
    if (::listen(lfd, 128) != 0) die(std::string("listen: ") + std::strerror(errno));
    // The service stops by itself when its socket is removed or taken over (say, a test's folder is deleted).
    struct stat bound {};
    if (::stat(sock.c_str(), &bound) != 0) die("cannot stat " + sock);
    auto socketStillOurs = [&] {
        struct stat now {};
        return ::stat(sock.c_str(), &now) == 0 && now.st_ino == bound.st_ino && now.st_dev == bound.st_dev;
    };

    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) die(std::string("signalfd: ") + std::strerror(errno));

    std::fprintf(stderr, "lsfbatchd: serving %s with state in %s\n", sock.c_str(), state.c_str());
    std::fflush(stderr);
    tell("READY");

    std::map<int, Client> clients;
    std::map<uid_t, UserShare> shares;
    // The answers to the submissions of the open batch, by connection, in the order they were handled.
    std::vector<std::pair<int, Message>> held;
    auto closeClient = [&](std::map<int, Client>::iterator it) {
        const Client &c = it->second;
        if (c.awaitingCommit)
            std::erase_if(held, [fd = c.fd](const std::pair<int, Message> &h) { return h.first == fd; });
        auto sh = shares.find(c.peer.uid);
        if (sh != shares.end()) {
            sh->second.input -= std::min(sh->second.input, c.claim);
            if (--sh->second.connections <= 0) shares.erase(sh);
        }
        ::close(c.fd);
        return clients.erase(it);
    };
    auto answer = [](Client &c, const Message &reply) {
        c.out = encodeMessage(reply);
        if (c.out.size() - 4 > kMaxAnswer)
            c.out = encodeMessage({std::to_string(LSBE_NO_MEM), "0", "the answer would be too long"});
    };
    // Group commit: the submissions that arrive together, from any number of connections, are stored in one
    // commit, and each is answered only once it is on disk. A batch that cannot be stored answers each of its
    // jobs with the failure, and makes none of them.
    int64_t batchOpened = 0;  // when the open batch took its first submission (microseconds)
    // When the loop last did its periodic work (microseconds): that work never runs while a batch is open, and
    // batches that follow one another are committed kExpectUs after it at the latest, so it never waits long.
    int64_t periodicAt = monoUs();
    auto commitBatch = [&] {
        if (!service.batchOpen()) return;
        std::set<int64_t> undone;
        std::string why;
        bool stored = service.endBatch(undone, why);
        for (auto &[fd, reply] : held) {
            auto it = clients.find(fd);
            if (it == clients.end()) continue;
            int64_t id = 0;
            if (!stored && reply.size() == 4 && reply[0] == "0" && parseInt64(reply[2], id) && undone.count(id))
                reply = {std::to_string(LSBE_SYS_CALL), "0", "cannot store the job: " + why};
            Client &c = it->second;
            answer(c, reply);
            c.awaitingCommit = false;
            c.expectedUntil = monoUs() + kExpectUs;
            // Sent at once where the socket takes it: the client's next submission can join the next batch.
            ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) c.out.erase(0, size_t(w));
        }
        held.clear();
    };
    bool stopping = false;
    int64_t nextTick = monoMs() + 1000;
    auto reap = [&] {
        int st;
        pid_t p;
        while ((p = ::waitpid(-1, &st, WNOHANG)) > 0) service.onChildExit(p);
    };
    auto shutdownNow = [&] {
        ::close(lfd);
        lfd = -1;
        ::unlink(sock.c_str());
        service.stop();
    };
    while (!stopping) {
        std::vector<struct pollfd> fds;
        fds.push_back({lfd, POLLIN, 0});
        fds.push_back({sfd, POLLIN, 0});
        for (auto &[fd, c] : clients) fds.push_back({fd, short(c.out.empty() ? POLLIN : POLLOUT), 0});
        // An open batch waits a little for the clients the last commit answered, and is committed after that;
        // the periodic work waits for it.
        int64_t timeoutUs = std::max<int64_t>(
            0, service.batchOpen() ? std::min(batchOpened + kGatherUs, periodicAt + kExpectUs) - monoUs()
                                   : nextTick * 1000 - monoUs());
        struct timespec timeout {time_t(timeoutUs / 1000000), long(timeoutUs % 1000000) * 1000};
        int n = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
        if (n < 0 && errno != EINTR) die(std::string("poll: ") + std::strerror(errno));
        if (service.batchOpen() && monoUs() - batchOpened >= kGatherUs) commitBatch();
        if (n > 0 && (fds[1].revents & POLLIN)) {
            struct signalfd_siginfo si;
            while (::read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT || si.ssi_signo == SIGHUP) stopping = true;
            }
            reap();
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            // Every waiting connection is taken: one over a limit gets its refusal at once, never a hang.
            while (true) {
                int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (cfd < 0) break;
                struct ucred cred {};
                socklen_t len = sizeof cred;
                if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
                    ::close(cfd);
                    continue;
                }
                UserShare &share = shares[cred.uid];
                if (clients.size() >= kConnections) {
                    refuse(cfd, "the batch service has " + std::to_string(kConnections) + " connections open");
                } else if (share.connections >= kUserConnections) {
                    refuse(cfd, "user " + std::to_string(cred.uid) + " has " + std::to_string(kUserConnections) +
                                    " connections to the batch service open");
                } else {
                    Client c;
                    c.fd = cfd;
                    c.peer = Peer{cred.uid, cred.gid, cred.pid};
                    c.lastActive = monoMs();
                    share.connections++;
                    clients.emplace(cfd, std::move(c));
                }
                if (share.connections == 0) shares.erase(cred.uid);
            }
        }
        for (std::size_t i = 2; n > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto it = clients.find(fds[i].fd);
            if (it == clients.end()) continue;
            Client &c = it->second;
            bool drop = false;
            c.lastActive = monoMs();
            if (fds[i].revents & POLLOUT) {
                ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (w > 0) c.out.erase(0, size_t(w));
                else if (w < 0 && errno != EAGAIN && errno != EINTR) drop = true;
                if (c.out.empty() && c.closeAfter) drop = true;
            } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                UserShare &share = shares[c.peer.uid];
                auto release = [&] {
                    share.input -= c.claim;
                    c.claim = 0;
                };
                char buf[65536];
                ssize_t r = ::read(c.fd, buf, sizeof buf);
                if (r <= 0) {
                    if (r == 0 || (errno != EAGAIN && errno != EINTR)) drop = true;
                } else {
                    if (c.in.empty()) c.frameStart = monoMs();
                    c.in.append(buf, size_t(r));
                }
                // Whole frames only; anything malformed or too large gets an error and the connection ends.
                while (!drop && c.in.size() >= 4 && c.out.empty() && !c.awaitingCommit) {
                    const unsigned char *h = reinterpret_cast<const unsigned char *>(c.in.data());
                    uint32_t len = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
                    Message reply;
                    if (len > kMaxRequest) {
                        reply = {std::to_string(LSBE_PROTOCOL), "0",
                                 "frame too long: a request may hold " + std::to_string(kMaxRequest) + " bytes"};
                        c.closeAfter = true;
                        c.in.clear();
                    } else if (c.in.size() < 4 + size_t(len)) {
                        // The whole frame is claimed from the user's share when its header comes, before its body.
                        if (c.claim == 0 && share.input + 4 + len > kUserInput) {
                            reply = {std::to_string(LSBE_PROTOCOL), "0",
                                     "too many unfinished requests from user " + std::to_string(c.peer.uid)};
                            c.closeAfter = true;
                            c.in.clear();
                        } else {
                            if (c.claim == 0) {
                                c.claim = 4 + size_t(len);
                                share.input += c.claim;
                                c.in.reserve(c.claim);
                            }
                            break;
                        }
                    } else {
                        release();
                        auto msg = decodeBody(std::string_view(c.in).substr(4, len));
                        c.in.erase(0, 4 + size_t(len));
                        c.frameStart = c.in.empty() ? 0 : monoMs();
                        if (!msg) {
                            reply = {std::to_string(LSBE_PROTOCOL), "0", "malformed request"};
                            c.closeAfter = true;
                            c.in.clear();
                        } else {
                            bool submission = !msg->empty() && (*msg)[0] == "submit";
                            c.expectedUntil = 0;
                            if (!submission) commitBatch();
                            else if (!service.batchOpen()) {
                                service.beginBatch();
                                batchOpened = monoUs();
                            }
                            int64_t began = monoMs();
                            reply = service.handle(*msg, c.peer);
                            int64_t took = monoMs() - began;
                            if (took >= 20) {
                                std::fprintf(stderr, "lsfbatchd: slow request %s: %lld ms\n", msg->empty() ? "" : (*msg)[0].c_str(),
                                             static_cast<long long>(took));
                                std::fflush(stderr);
                            }
                            if (submission && service.batchOpen()) {
                                held.emplace_back(c.fd, std::move(reply));
                                c.awaitingCommit = true;
                                continue;
                            }
                        }
                    }
                    answer(c, reply);
                    if (service.shutdownRequested()) {
                        // Let go of the socket and the state before the caller hears back.
                        shutdownNow();
                        int fl2 = ::fcntl(c.fd, F_GETFL);
                        ::fcntl(c.fd, F_SETFL, fl2 & ~O_NONBLOCK);
                        writeFrame(c.fd, reply);
                        stopping = true;
                        drop = true;
                        break;
                    }
                }
                if (c.in.empty()) {
                    release();
                    c.frameStart = 0;
                    if (c.in.capacity() > 65536) std::string().swap(c.in);
                }
            }
            if (drop) closeClient(it);
            if (stopping) break;
        }
        // The batch is stored at once unless a client it waits for is still to come, for kGatherUs at most.
        int64_t t = monoUs();
        if (stopping || t - batchOpened >= kGatherUs || t - periodicAt >= kExpectUs ||
            std::none_of(clients.begin(), clients.end(), [t](const auto &e) { return e.second.expectedUntil > t; }))
            commitBatch();
        if (stopping) break;
        // What ends, starts or expires jobs stores it by itself, never in a batch that may yet fail and take it along.
        if (service.batchOpen()) continue;
        periodicAt = t;
        reap();
        if (monoMs() >= nextTick) {
            int64_t t = monoMs();
            for (auto it = clients.begin(); it != clients.end();) {
                const Client &c = it->second;
                bool late = c.frameStart && t - c.frameStart >= kFrameMs;
                if (late || t - c.lastActive >= kIdleMs) it = closeClient(it);
                else ++it;
            }
            service.tick();
            nextTick = monoMs() + 1000;
            if (!socketStillOurs()) {
                std::fprintf(stderr, "lsfbatchd: %s was removed or replaced: stopping\n", sock.c_str());
                ::close(lfd);
                lfd = -1;
                service.stop();
                break;
            }
        }
        service.scheduleIfNeeded();
    }
    if (lfd >= 0) shutdownNow();
    for (auto &[fd, c] : clients) ::close(fd);
    std::fprintf(stderr, "lsfbatchd: stopped\n");
    return 0;
}
