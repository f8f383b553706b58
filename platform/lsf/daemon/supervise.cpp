#include "supervise.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trust.h"

namespace lsflocal {

namespace {

// Descriptors the service hands over.
constexpr int kJobFd = 3, kReportFd = 4, kExitsFd = 5;

void say(int fd, const std::string &line) {
    std::string l = line + "\n";
    ssize_t w = ::write(fd, l.data(), l.size());
    (void)w;
}

// Fields of jobMessage in order; the environment follows them.
enum Field { Id, Uid, Gid, User, Cwd, In, Out, Err, Command, Queue, Name, SubAdditional, Hosts, Fields };

bool jobOf(const Message &m, Job &j) {
    if (m.size() < Fields) return false;
    int64_t uid, gid;
    if (!parseInt64(m[Id], j.id) || !parseInt64(m[Uid], uid) || !parseInt64(m[Gid], gid) || uid < 0 || gid < 0)
        return false;
    j.uid = uid_t(uid);
    j.gid = gid_t(gid);
    j.user = m[User];
    j.cwd = m[Cwd];
    j.inFile = m[In];
    j.outFile = m[Out];
    j.errFile = m[Err];
    j.command = m[Command];
    j.queue = m[Queue];
    j.name = m[Name];
    j.subAdditional = m[SubAdditional];
    j.exHosts = splitList(m[Hosts], ' ');
    j.environment.assign(m.begin() + Fields, m.end());
    return true;
}

[[noreturn]] void jobFail(const Job &j, const char *what, int err) {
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

// The job itself: its own process group, as the user who submitted it, in the
// job's folder, with its files, running the job's command through /bin/sh -c.
[[noreturn]] void runJob(const Job &j) {
    // Its own process group: a force kill reaches everything the job starts.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::signal(s, SIG_DFL);
    ::umask(022);
    if (::geteuid() == 0) {
        if (::setgid(j.gid) != 0) jobFail(j, "cannot switch group", errno);
        if (::initgroups(j.user.c_str(), j.gid) != 0) jobFail(j, "cannot set the user's groups", errno);
        if (::setuid(j.uid) != 0) jobFail(j, "cannot switch user", errno);
    }
    if (::chdir(j.cwd.c_str()) != 0) jobFail(j, "cannot enter the working folder", errno);
    int in = openIn(j.cwd, j.inFile, O_RDONLY);
    if (in < 0) jobFail(j, "cannot open the input file", errno);
    int out = openIn(j.cwd, j.outFile, O_WRONLY | O_CREAT | O_TRUNC);
    if (out < 0) jobFail(j, "cannot open the output file", errno);
    int err = !j.errFile.empty() && j.errFile == j.outFile ? ::dup(out) : openIn(j.cwd, j.errFile, O_WRONLY | O_CREAT | O_TRUNC);
    if (err < 0) jobFail(j, "cannot open the error file", errno);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) jobFail(j, "cannot set up the streams", errno);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);

    std::vector<std::string> env;
    for (const auto &e : j.environment) {
        std::string key = e.substr(0, e.find('='));
        if (key.rfind("LSB_", 0) == 0 || key.rfind("LSF_LOCAL_", 0) == 0) continue;
        env.push_back(e);
    }
    if (j.environment.empty()) env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    env.push_back("LSB_JOBID=" + std::to_string(j.id));
    env.push_back("LSB_QUEUE=" + j.queue);
    env.push_back("LSB_HOSTS=" + joinList(j.exHosts, ' '));
    env.push_back("LSB_JOBNAME=" + (j.name.empty() ? j.command : j.name));
    if (!j.subAdditional.empty()) env.push_back("LSB_SUB_ADDITIONAL=" + j.subAdditional);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dashc = "-c", cmd = j.command;
    char *argv[] = {sh.data(), dashc.data(), cmd.data(), nullptr};
    ::execve("/bin/sh", argv, envp.data());
    jobFail(j, "cannot run /bin/sh", errno);
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// Leaves the status durably in EXITDIR/ID (written aside, then renamed). A full
// disk is tried again every second; a state folder that was removed ends it.
void recordExit(int dirFd, int64_t id, int status) {
    std::string name = std::to_string(id), tmp = name + ".tmp", text = std::to_string(status) + "\n";
    bool told = false;
    while (true) {
        // What is there already is written over only when it is a regular file of the service's own; anything else
        // (a FIFO, a link) is removed before the next try.
        std::string why;
        int fd = openOwnFileAt(dirFd, tmp, tmp, O_WRONLY | O_CREAT | O_TRUNC, why);
        bool ok = fd >= 0 && writeAll(fd, text) && ::fsync(fd) == 0;
        if (fd >= 0 && !ok) why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        if (ok && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) == 0) {
            ::fsync(dirFd);
            return;
        }
        if (ok) why = std::strerror(errno);
        ::unlinkat(dirFd, tmp.c_str(), 0);
        struct stat st;
        if (::fstat(dirFd, &st) != 0 || st.st_nlink == 0) return;
        if (!told) {
            std::fprintf(stderr, "lsfbatchd: job %lld ended with status %d; cannot record it yet (%s): trying every second\n",
                         static_cast<long long>(id), status, why.c_str());
            told = true;
        }
        ::sleep(1);
    }
}

std::string readAllFrom(int fd) {
    std::string data;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        data.append(buf, size_t(r));
    }
    return data;
}

// A job that has not made its own process group yet (it does so first thing after the fork) has started
// nothing else either: the process alone is the job.
void killJobGroup(pid_t pid) {
    if (::kill(-pid, SIGKILL) != 0 && errno == ESRCH) ::kill(pid, SIGKILL);
}

}  // namespace

Message jobMessage(const Job &j) {
    Message m{std::to_string(j.id), std::to_string(j.uid), std::to_string(j.gid), j.user, j.cwd, j.inFile,
              j.outFile, j.errFile, j.command, j.queue, j.name, j.subAdditional, joinList(j.exHosts, ' ')};
    m.insert(m.end(), j.environment.begin(), j.environment.end());
    return m;
}

bool readExitStatus(int exitsFd, int64_t id, int32_t &status) {
    std::string name = std::to_string(id), why;
    int fd = openOwnFileAt(exitsFd, name, name, O_RDONLY, why);
    if (fd < 0) return false;
    std::string text = readAllFrom(fd);
    ::close(fd);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return parseInt32(text, status);
}

int superviseMain(int argc, char **argv) {
    int64_t id;
    if (argc != 4 || !parseInt64(argv[3], id)) {
        say(kReportFd, "ERROR bad supervisor arguments");
        return 2;
    }
    std::string data = readAllFrom(kJobFd);
    ::close(kJobFd);
    auto msg = data.size() >= 4 ? decodeBody(std::string_view(data).substr(4)) : std::nullopt;
    Job j;
    if (!msg || !jobOf(*msg, j) || j.id != id) {
        say(kReportFd, "ERROR the job's description cannot be read");
        return 2;
    }
    // The folder the service checked and holds: the statuses go there whatever its path leads to by now.
    int dirFd = kExitsFd;
    struct stat dirSt;
    if (::fstat(dirFd, &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) {
        say(kReportFd, std::string("ERROR the folder ") + argv[2] + " was not handed over");
        return 2;
    }
    ::fcntl(dirFd, F_SETFD, FD_CLOEXEC);
    // The service started us with every signal blocked; these are taken one by one below.
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGCHLD, SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, s);
    ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    pid_t pid = ::fork();
    if (pid == 0) runJob(j);
    if (pid < 0) {
        say(kReportFd, std::string("ERROR cannot start the job: ") + std::strerror(errno));
        return 1;
    }
    ::setpgid(pid, pid);  // as the job does itself: a kill that comes at once reaches it
    say(kReportFd, "PID " + std::to_string(pid));
    ::close(kReportFd);
    int status = 0;
    while (true) {
        siginfo_t si;
        int sig = ::sigwaitinfo(&wanted, &si);
        if (sig == SIGUSR1 || sig == SIGTERM) killJobGroup(pid);
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
    }
    // Anything the job left in its process group goes with it.
    killJobGroup(pid);
    recordExit(dirFd, id, status);
    ::close(dirFd);
    _exit(0);
}

}  // namespace lsflocal
