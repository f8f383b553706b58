// The launch itself: fork, and in the child only async-signal-safe calls (session, streams, user switch, folder,
// exec). A pipe that closes on exec tells the parent whether the exec happened, or which step failed and why.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spawn_impl.h"

namespace spawner {
namespace {

enum Step : int { stepSession = 1, stepStreams, stepDescriptors, stepUser, stepExec };

struct ChildFailure {
    int step;
    int error;
};

[[noreturn]] void childFails(int pipeFd, int step)
{
    ChildFailure failure{step, errno};
    ssize_t ignored = write(pipeFd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

// A descriptor that landed on 0, 1 or 2 (the caller had closed one of its own) would be overwritten while the
// standard streams are set up: it moves above them first. False when it cannot.
bool aboveStandard(int &fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return true;
    fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    return fd >= 0;
}

void closeBoth(int pair[2])
{
    for (int i = 0; i < 2; ++i)
        if (pair[i] >= 0) {
            close(pair[i]);
            pair[i] = -1;
        }
}

// The child shares nothing of the caller's but what the plan gives it: a session of its own (so no controlling
// terminal), standard streams that are its pipes or /dev/null, no other descriptor, the user's own groups.
[[noreturn]] void runChild(const LaunchPlan &plan, char *const *argv, char *const *envp, int inFd, int outFd,
                           int nullFd, int pipeFd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction usual{};
    usual.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &usual, nullptr);
    if (!aboveStandard(pipeFd) || !aboveStandard(inFd) || !aboveStandard(outFd) || !aboveStandard(nullFd))
        childFails(pipeFd, stepStreams);
    // Its session's ID is its pid, and so is its process group's, which processKill ends whole.
    if (setsid() < 0)
        childFails(pipeFd, stepSession);
    int input = inFd >= 0 ? inFd : nullFd;
    int output = outFd >= 0 ? outFd : nullFd;
    int error = (plan.flags & VX_SPAWN_MERGE_STDERR) ? output : nullFd;
    if (dup2(input, STDIN_FILENO) != STDIN_FILENO || dup2(output, STDOUT_FILENO) != STDOUT_FILENO ||
        dup2(error, STDERR_FILENO) != STDERR_FILENO)
        childFails(pipeFd, stepStreams);
    // Every other descriptor closes at the exec (the report pipe stays open until then).
    if (close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        childFails(pipeFd, stepDescriptors);
    if (plan.switchUser) {
        // Until the exec the child holds a copy of the caller's memory: the user must never be able to read it.
        // A uid change sets the process's dumpable mark to the system's setting, so the saved uid stays root's
        // (which alone keeps the user from attaching) until the mark is cleared, and only then goes. The exec
        // of the user's program gives it the usual mark: its own user's alone.
        if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setgid(plan.gid) != 0 ||
            setresuid(plan.uid, plan.uid, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 ||
            setresuid(plan.uid, plan.uid, plan.uid) != 0)
            childFails(pipeFd, stepUser);
    }
    if (chdir(plan.home.c_str()) != 0 && chdir("/") != 0)
        childFails(pipeFd, stepUser);
    execve(plan.program.c_str(), argv, envp);
    childFails(pipeFd, stepExec);
}

}  // namespace

vxStatus forkAndExec(const LaunchPlan &plan, pid_t &pid, int &inFd, int &outFd, std::string &why)
{
    std::vector<char *> argv, envp;
    for (const auto &word : plan.arguments)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    for (const auto &setting : plan.environment)
        envp.push_back(const_cast<char *>(setting.c_str()));
    envp.push_back(nullptr);

    int report[2] = {-1, -1}, input[2] = {-1, -1}, output[2] = {-1, -1};
    int nullFd = -1;
    auto closeAll = [&] {
        closeBoth(report);
        closeBoth(input);
        closeBoth(output);
        if (nullFd >= 0)
            close(nullFd);
    };
    // Sockets, not pipes, for the streams: a write to a child that stopped reading fails without SIGPIPE.
    if (pipe2(report, O_CLOEXEC) != 0 ||
        ((plan.flags & VX_SPAWN_STDIN) && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) ||
        ((plan.flags & VX_SPAWN_STDOUT) && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) ||
        (nullFd = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) {
        why = std::string("cannot make the child's streams: ") + std::strerror(errno);
        closeAll();
        return VX_E_OS_ERROR;
    }
    pid_t child = fork();
    if (child < 0) {
        why = std::string("cannot start a process: ") + std::strerror(errno);
        closeAll();
        return VX_E_OS_ERROR;
    }
    if (child == 0)
        runChild(plan, argv.data(), envp.data(), input[1], output[1], nullFd, report[1]);

    close(report[1]);
    report[1] = -1;
    ChildFailure failure{};
    ssize_t got;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        closeAll();
        const char *step = failure.step == stepSession       ? "cannot start a session of its own for"
                           : failure.step == stepStreams     ? "cannot set up the standard streams of"
                           : failure.step == stepDescriptors ? "cannot close the caller's descriptors in"
                           : failure.step == stepUser        ? "cannot become the user for"
                                                             : "cannot run";
        why = std::string(step) + " " + plan.program + ": " + std::strerror(failure.error);
        return failure.step == stepExec && failure.error == ENOENT ? VX_E_NOT_FOUND : VX_E_OS_ERROR;
    }
    pid = child;
    inFd = input[0];
    outFd = output[0];
    input[0] = output[0] = -1;
    closeAll();
    if (outFd >= 0)
        fcntl(outFd, F_SETFL, fcntl(outFd, F_GETFL) | O_NONBLOCK);
    return VX_OK;
}

}  // namespace spawner
