// Starting a job: its dispatch is stored first, then a supervisor (supervise.h)
// starts it and reports the job's process, which is stored too.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lsbatch.h"
#include "procinfo.h"
#include "service.h"
#include "supervise.h"

namespace lsflocal {

namespace {

// The supervisor's first line: "PID <n>" or "ERROR <why>"; empty when it said nothing in time.
std::string reportOf(int fd) {
    std::string line;
    int waited = 0;
    while (line.find('\n') == std::string::npos && line.size() < 512 && waited < 10000) {
        struct pollfd p {fd, POLLIN, 0};
        int n = ::poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) {
            waited += 100;
            continue;
        }
        char buf[256];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        line.append(buf, size_t(r));
    }
    return line.substr(0, line.find('\n'));
}

// Spawns the supervisor of j, handing it the folder of exit statuses (exitsFd, named exitDir); its pid, or -1 with
// why.
pid_t spawnSupervisor(const Job &j, const std::string &exitDir, int exitsFd, int reportFd, std::string &why) {
    int jobFd = ::memfd_create("lsfjob", MFD_CLOEXEC);
    if (jobFd < 0) {
        why = std::string("memfd_create: ") + std::strerror(errno);
        return -1;
    }
    std::string data = encodeMessage(jobMessage(j));
    bool written = ::write(jobFd, data.data(), data.size()) == ssize_t(data.size());
    if (!written) {
        why = std::string("cannot hand the job over: ") + std::strerror(errno);
        ::close(jobFd);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The descriptors handed over go to 3, 4 and 5 in turn, each taken from above 5, where no move before it can
    // have put another descriptor in its place.
    int handed[] = {jobFd, reportFd, exitsFd}, from[3];
    for (int i = 0; i < 3; ++i) {
        from[i] = handed[i] > 5 ? handed[i] : ::fcntl(handed[i], F_DUPFD_CLOEXEC, 6);
        posix_spawn_file_actions_adddup2(&fa, from[i], 3 + i);
    }
    // Every signal blocked: the supervisor takes the ones it wants with sigwaitinfo, and a kill that comes
    // before it is ready waits for it. Its own session: nothing aimed at the service's group reaches it.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string prog = "lsfbatchd", mode = "--supervise", dir = exitDir, id = std::to_string(j.id);
    char *argv[] = {prog.data(), mode.data(), dir.data(), id.data(), nullptr};
    char *envp[] = {nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    for (int i = 0; i < 3; ++i)
        if (from[i] != handed[i] && from[i] >= 0) ::close(from[i]);
    ::close(jobFd);
    if (rc != 0) {
        why = std::string("cannot start the job's supervisor: ") + std::strerror(rc);
        return -1;
    }
    return pid;
}

}  // namespace

bool Service::launch(Job &j) {
    // The dispatch is stored before the job can start: a service that dies in between finds the job
    // dispatched, never pending, and does not run it twice.
    j.status = JOB_STAT_RUN;
    j.startTime = ::time(nullptr);
    j.pid = 0;
    j.jobPid = 0;
    auto backToPending = [&](const std::string &why) {
        logLine("job " + std::to_string(j.id) + " stays pending: " + why);
        j.status = JOB_STAT_PEND;
        j.startTime = 0;
        j.pid = 0;
        j.reason = PEND_HOST_JOB_LIMIT;
        retryStart_ = true;
    };
    if (!save(j)) {
        backToPending("its start cannot be stored");
        return false;
    }
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        backToPending(std::string("pipe: ") + std::strerror(errno));
        save(j);
        return false;
    }
    std::string why;
    pid_t pid = spawnSupervisor(j, exitDir_, exitsFd_, pipefd[1], why);
    ::close(pipefd[1]);
    std::string report = pid > 0 ? reportOf(pipefd[0]) : std::string();
    ::close(pipefd[0]);
    if (pid > 0 && report.rfind("ERROR ", 0) == 0) why = report.substr(6);
    else if (pid > 0 && report.rfind("PID ", 0) != 0 && report.size()) why = "the supervisor said: " + report;
    if (!why.empty()) {
        backToPending(why);
        save(j);
        return false;
    }
    ProcInfo pi;
    j.pid = pid;
    j.pidStart = readProcInfo(pid, pi) ? pi.startTime : 0;
    if (report.size()) parseInt32(report.substr(4), j.jobPid);
    running_[pid] = j.id;
    save(j);
    return true;
}

}  // namespace lsflocal
