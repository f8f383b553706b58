// Starting a job: a child in its own session and process group, as the user
// who submitted it, in the job's folder, with its files, running the job's
// command through /bin/sh -c.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lsbatch.h"
#include "procinfo.h"
#include "service.h"

namespace lsflocal {

namespace {

[[noreturn]] void childFail(const Job &j, const char *what, int err) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "lsfbatchd: job %lld: %s: %s\n", static_cast<long long>(j.id), what,
                          std::strerror(err));
    if (n > 0) {
        ssize_t w = ::write(2, buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
        (void)w;
    }
    _exit(126);
}

int openIn(const std::string &cwd, const std::string &name, int flags) {
    if (name.empty()) return ::open("/dev/null", flags | O_CLOEXEC);
    std::string path = name.front() == '/' ? name : cwd + "/" + name;
    return ::open(path.c_str(), flags | O_CLOEXEC, 0644);
}

[[noreturn]] void runChild(const Job &j) {
    // Own session, own process group: a force kill reaches everything the job starts.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
    ::umask(022);
    if (::geteuid() == 0) {
        if (::setgid(j.gid) != 0) childFail(j, "cannot switch group", errno);
        if (::initgroups(j.user.c_str(), j.gid) != 0) childFail(j, "cannot set the user's groups", errno);
        if (::setuid(j.uid) != 0) childFail(j, "cannot switch user", errno);
    }
    if (::chdir(j.cwd.c_str()) != 0) childFail(j, "cannot enter the working folder", errno);
    int in = openIn(j.cwd, j.inFile, O_RDONLY);
    if (in < 0) childFail(j, "cannot open the input file", errno);
    int out = openIn(j.cwd, j.outFile, O_WRONLY | O_CREAT | O_TRUNC);
    if (out < 0) childFail(j, "cannot open the output file", errno);
    int err = !j.errFile.empty() && j.errFile == j.outFile ? ::dup(out) : openIn(j.cwd, j.errFile, O_WRONLY | O_CREAT | O_TRUNC);
    if (err < 0) childFail(j, "cannot open the error file", errno);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) childFail(j, "cannot set up the streams", errno);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);

    std::vector<std::string> env;
    for (const auto &e : j.environment) {
        std::string key = e.substr(0, e.find('='));
        if (key.rfind("LSB_", 0) == 0 || key.rfind("LSF_LOCAL_", 0) == 0) continue;
        env.push_back(e);
    }
    if (j.environment.empty()) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    std::string hosts;
    for (const auto &h : j.exHosts) hosts += (hosts.empty() ? "" : " ") + h;
    env.push_back("LSB_JOBID=" + std::to_string(j.id));
    env.push_back("LSB_QUEUE=" + j.queue);
    env.push_back("LSB_HOSTS=" + hosts);
    env.push_back("LSB_JOBNAME=" + (j.name.empty() ? j.command : j.name));
    if (!j.subAdditional.empty()) env.push_back("LSB_SUB_ADDITIONAL=" + j.subAdditional);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dashc = "-c", cmd = j.command;
    char *argv[] = {sh.data(), dashc.data(), cmd.data(), nullptr};
    ::execve("/bin/sh", argv, envp.data());
    childFail(j, "cannot run /bin/sh", errno);
}

}  // namespace

bool Service::launch(Job &j) {
    pid_t pid = ::fork();
    if (pid < 0) {
        j.reason = PEND_HOST_JOB_LIMIT;
        return false;
    }
    if (pid == 0) runChild(j);
    ProcInfo pi;
    j.pid = pid;
    j.pidStart = readProcInfo(pid, pi) ? pi.startTime : 0;
    j.status = JOB_STAT_RUN;
    j.startTime = ::time(nullptr);
    running_[pid] = j.id;
    save(j);
    return true;
}

}  // namespace lsflocal
