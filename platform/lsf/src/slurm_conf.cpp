#include "slurm_conf.h"

#include <slurm/slurm.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "../common/settings.h"
#include "lsbatch.h"
#include "lsfslurm.h"

namespace lsflocal::slurm {

namespace {

constexpr const char *kSlurmDefaultConf = "/etc/slurm/slurm.conf";
constexpr size_t kMaxReason = 2048;

int64_t monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Status refused(const std::string &why) { return {LSBE_CONN_REFUSED, 0, why}; }

void endAtOnce() { _exit(1); }

// The child: libslurm's lines go to the pipe. One byte on ok says that slurm_init came back; then comes the Slurm
// error number of the child's first query (an int, 0 when it was answered), once that came back.
[[noreturn]] void initInChild(int errFd, int okFd, const char *initArg) {
    // Above the standard streams, which a process without them may have given the pipes.
    errFd = ::fcntl(errFd, F_DUPFD, 3);
    okFd = ::fcntl(okFd, F_DUPFD, 3);
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
    }
    ::dup2(errFd, 2);
    // libslurm's fatal() ends with exit(): the child ends there at once, without the exit handlers and static
    // destructors of the process it was forked from.
    std::atexit(endAtOnce);
    slurm_init(initArg);
    char ok = 1;
    if (::write(okFd, &ok, 1) != 1) _exit(1);
    // A first real query, of the kind the process makes: libslurm loads the plug-ins it needs on the way to the
    // answer (authentication and hashing for the request, the select plug-in to read each node's record) and ends
    // the process on one it cannot load. When no node record came (slurmctld did not answer, or refused), the
    // select plug-in, which every node and job record needs, is loaded alone.
    node_info_msg_t *nodes = nullptr;
    int answer = slurm_load_node(0, &nodes, SHOW_ALL) == SLURM_SUCCESS ? 0 : slurm_get_errno();
    if (nodes == nullptr || nodes->record_count == 0) {
        uint16_t allocated = 0;
        slurm_get_select_nodeinfo(nullptr, SELECT_NODEDATA_SUBCNT, NODE_STATE_ALLOCATED, &allocated);
    }
    _exit(::write(okFd, &answer, sizeof answer) == ssize_t(sizeof answer) ? 0 : 1);
}

// Reads fd to its end, keeping the first kMaxReason bytes; false when the deadline passed first.
bool readToEnd(int fd, std::string &text, int64_t deadline) {
    char buf[512];
    while (true) {
        int64_t left = deadline - monoMs();
        if (left <= 0) return false;
        struct pollfd p {fd, POLLIN, 0};
        int n = ::poll(&p, 1, int(std::min<int64_t>(left, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return true;
        text.append(buf, size_t(r));
        if (text.size() > kMaxReason) text.resize(kMaxReason);
    }
}

// libslurm's lines ("prog: error: ...") joined into one reason, without the program's name.
std::string reasonOf(const std::string &text) {
    std::string prefix = std::string(program_invocation_short_name) + ": ", out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
        if (line.empty()) continue;
        out += (out.empty() ? "" : "; ") + line;
    }
    return out;
}

}  // namespace

std::string configurationPath(bool &named) {
    const char *env = std::getenv("SLURM_CONF");
    named = env && *env;
    if (named) return env;
    return ::access(LSFSLURM_LOCAL_CONF, R_OK) == 0 ? LSFSLURM_LOCAL_CONF : kSlurmDefaultConf;
}

Status checkConfiguration(const std::string &path, const char *initArg, int &firstAnswer) {
    firstAnswer = 0;
    struct stat st {};
    if (::access(path.c_str(), R_OK) != 0 || ::stat(path.c_str(), &st) != 0)
        return refused("no Slurm configuration at " + path + " (" + std::strerror(errno) +
                       "): set SLURM_CONF, or start a cluster with scripts/slurm-up.sh");
    if (!S_ISREG(st.st_mode))
        return refused("the Slurm configuration " + path + " is " + (S_ISDIR(st.st_mode) ? "a folder" : "not a file") +
                       ": set SLURM_CONF to a cluster's slurm.conf");

    int errPipe[2], okPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return refused("cannot check the Slurm configuration: " + std::string(std::strerror(errno)));
    if (::pipe2(okPipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        return refused("cannot check the Slurm configuration: " + std::string(std::strerror(e)));
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(errPipe[0]);
        ::close(okPipe[0]);
        initInChild(errPipe[1], okPipe[1], initArg);
    }
    int forkErrno = errno;
    ::close(errPipe[1]);
    ::close(okPipe[1]);
    std::string text;
    bool ended = false, initialised = false, answered = false;
    if (pid > 0) {
        ended = readToEnd(errPipe[0], text, monoMs() + timeoutMs());
        if (!ended) ::kill(pid, SIGKILL);
        // What the child wrote before it ended, or before it was ended.
        char report[1 + sizeof firstAnswer];
        size_t got = 0;
        for (ssize_t n; got < sizeof report && (n = ::read(okPipe[0], report + got, sizeof report - got)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got += size_t(n);
        }
        initialised = got >= 1;
        answered = got == sizeof report;
        if (answered) std::memcpy(&firstAnswer, report + 1, sizeof firstAnswer);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(errPipe[0]);
    ::close(okPipe[0]);
    if (pid < 0) return refused("cannot check the Slurm configuration: " + std::string(std::strerror(forkErrno)));
    if (ended && answered) return {};
    std::string limit = std::to_string(timeoutMs()) + " ms";
    if (!ended && initialised)
        return refused("the Slurm configuration " + path + " could not be checked: its first query got no answer within " +
                       limit);
    if (!ended)
        return refused("the Slurm configuration " + path + " could not be checked: libslurm did not read it within " +
                       limit);
    std::string reason = reasonOf(text);
    return refused("Slurm cannot use the configuration " + path + ": " +
                   (reason.empty() ? std::string("libslurm gave up on it") : reason));
}

}  // namespace lsflocal::slurm
