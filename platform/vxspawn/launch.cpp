// The launch itself: fork, and in the child only async-signal-safe calls (streams, user switch, folder, exec).
// A pipe that closes on exec tells the parent whether the exec happened, or which step failed and why.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spawn_impl.h"

namespace spawner {
namespace {

enum Step : int { stepStreams = 1, stepUser, stepExec };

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

// Makes fd the child's descriptor `target`, kept across the exec.
bool moveTo(int fd, int target)
{
    if (fd == target)
        return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

void closeBoth(int pair[2])
{
    for (int i = 0; i < 2; ++i)
        if (pair[i] >= 0) {
            close(pair[i]);
            pair[i] = -1;
        }
}

[[noreturn]] void runChild(const LaunchPlan &plan, char *const *argv, char *const *envp, int inFd, int outFd,
                           int pipeFd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction usual{};
    usual.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &usual, nullptr);
    setpgid(0, 0);
    if (!moveTo(inFd, STDIN_FILENO) || (outFd >= 0 && !moveTo(outFd, STDOUT_FILENO)) ||
        ((plan.flags & VX_SPAWN_MERGE_STDERR) && dup2(STDOUT_FILENO, STDERR_FILENO) != STDERR_FILENO))
        childFails(pipeFd, stepStreams);
    if (plan.switchUser && (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setgid(plan.gid) != 0 ||
                            setuid(plan.uid) != 0))
        childFails(pipeFd, stepUser);
    if (chdir(plan.home.c_str()) != 0 && chdir("/") != 0)
        childFails(pipeFd, stepUser);
    // Nothing of the caller's but the standard streams goes across the exec.
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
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
        (!(plan.flags & VX_SPAWN_STDIN) && (nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)) {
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
        runChild(plan, argv.data(), envp.data(), input[1] >= 0 ? input[1] : nullFd, output[1], report[1]);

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
        const char *step = failure.step == stepStreams ? "cannot set up the standard streams"
                           : failure.step == stepUser  ? "cannot become the user"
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
