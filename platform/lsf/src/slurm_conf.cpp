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

// The child: libslurm's lines go to the pipe, and one byte on ok says that slurm_init came back.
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
    _exit(::write(okFd, &ok, 1) == 1 ? 0 : 1);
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

Status checkConfiguration(const std::string &path, const char *initArg) {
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
    bool ended = false, accepted = false;
    if (pid > 0) {
        ended = readToEnd(errPipe[0], text, monoMs() + timeoutMs());
        if (!ended) ::kill(pid, SIGKILL);
        char ok = 0;
        accepted = ended && ::read(okPipe[0], &ok, 1) == 1;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(errPipe[0]);
    ::close(okPipe[0]);
    if (pid < 0) return refused("cannot check the Slurm configuration: " + std::string(std::strerror(forkErrno)));
    if (accepted) return {};
    if (!ended)
        return refused("the Slurm configuration " + path + " could not be checked: libslurm did not read it within " +
                       std::to_string(timeoutMs()) + " ms");
    std::string reason = reasonOf(text);
    return refused("Slurm cannot use the configuration " + path + ": " +
                   (reason.empty() ? std::string("libslurm gave up on it") : reason));
}

}  // namespace lsflocal::slurm
