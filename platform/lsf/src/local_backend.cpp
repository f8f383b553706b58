// The local back end: one connection to lsfbatchd per call, starting the
// service when none answers.
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../common/settings.h"
#include "../common/wire.h"
#include "backend.h"
#include "lsbatch.h"

extern char **environ;

namespace lsflocal {

namespace {

int64_t monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Connects to the socket; -1 with errno on failure.
int connectTo(const std::string &path) {
    struct sockaddr_un addr {};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool isExecutable(const std::string &p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// The service program: LSF_LOCAL_DAEMON, else next to this library or in ../bin relative to it.
std::string daemonPath() {
    const char *v = std::getenv("LSF_LOCAL_DAEMON");
    if (v && *v) return v;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&makeLocalBackend), &info) && info.dli_fname) {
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

class LocalBackend final : public Backend {
public:
    Status ping(bool start) override {
        Message reply;
        return call({"ping"}, reply, start);
    }

    Status hosts(HostQuery kind, const std::string &resReq, const std::vector<std::string> &names,
                 std::vector<HostRec> &out) override {
        Message req{"hosts", kind == HostQuery::Batch ? "batch" : kind == HostQuery::HostInfo ? "hostinfo" : "load",
                    resReq};
        req.insert(req.end(), names.begin(), names.end());
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) return st;
        return readList(reply, out, getHost);
    }

    Status queues(const std::vector<std::string> &names, std::vector<QueueRec> &out) override {
        Message req{"queues"};
        req.insert(req.end(), names.begin(), names.end());
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) return st;
        return readList(reply, out, getQueue);
    }

    Status submit(const SubmitRequest &r, int64_t &jobId, std::string &queue) override {
        Message req{"submit"};
        auto kv = [&](const char *k, const std::string &v) {
            if (!v.empty()) {
                req.push_back(k);
                req.push_back(v);
            }
        };
        kv("command", r.command);
        kv("queue", r.queue);
        kv("name", r.jobName);
        kv("resreq", r.resReq);
        kv("cwd", r.cwd);
        kv("in", r.inFile);
        kv("out", r.outFile);
        kv("err", r.errFile);
        kv("project", r.project);
        kv("usergroup", r.userGroup);
        kv("jobgroup", r.jobGroup);
        kv("sla", r.sla);
        kv("app", r.app);
        kv("subadd", r.subAdditional);
        for (const auto &h : r.askedHosts) {
            req.push_back("host");
            req.push_back(h);
        }
        for (const auto &e : r.environment) {
            req.push_back("env");
            req.push_back(e);
        }
        kv("nproc", std::to_string(r.numProcessors));
        kv("maxproc", std::to_string(r.maxNumProcessors));
        kv("priority", std::to_string(r.userPriority));
        kv("runlimit", std::to_string(r.runLimit));
        kv("exclusive", r.exclusive ? "1" : "0");
        kv("rerunnable", r.rerunnable ? "1" : "0");
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) {
            if (reply.size() > 3) queue = reply[3];
            return st;
        }
        if (reply.size() != 4 || !parseInt64(reply[2], jobId)) return protocolError();
        queue = reply[3];
        return st;
    }

    // The answer is read into the answer's own storage and taken where it lies.
    Status answerJobs(const JobQuery &q, JobAnswer &out) override {
        out.clear();
        Message req{"jobs", std::to_string(q.selection), std::to_string(q.fieldMask), q.name, q.user, q.queue, q.host};
        req.reserve(req.size() + q.ids.size());
        for (int64_t id : q.ids) req.push_back(std::to_string(id));
        std::string &body = out.storage();
        Status st = exchange(req, body, true);
        if (!st.ok()) return st;
        // [errors, count, one body holding every record's fields]
        std::vector<std::string_view> reply;
        if (!decodeFields(body, reply)) return protocolError();
        st = statusOf(reply);
        if (!st.ok()) return st;
        int32_t count;
        if (reply.size() != 4 || !parseInt32(reply[2], count) || count < 0) return protocolError();
        std::string_view records = reply[3];
        if (records.size() < 4) return protocolError();
        if (getU32(records.data()) != uint64_t(count) * kJobFields || !out.take(records.substr(4), size_t(count)))
            return protocolError();
        return {};
    }

    Status kill(int64_t jobId) override {
        Message reply;
        return call({"kill", std::to_string(jobId)}, reply, true);
    }

    Status addReservation(const RsvRequest &r, std::string &id) override {
        Message req{"rsvadd", std::to_string(r.options), r.user, r.resReq, std::to_string(r.minSlots),
                    std::to_string(r.maxSlots), std::to_string(r.begin), std::to_string(r.end)};
        req.insert(req.end(), r.hosts.begin(), r.hosts.end());
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) return st;
        if (reply.size() != 3) return protocolError();
        id = reply[2];
        return st;
    }

    Status removeReservation(const std::string &id) override {
        Message reply;
        return call({"rsvdel", id}, reply, true);
    }

    Status clusterInfo(std::string &cluster, std::string &master) override {
        Message reply;
        Status st = call({"cluster"}, reply, true);
        if (!st.ok()) return st;
        if (reply.size() != 4) return protocolError();
        cluster = reply[2];
        master = reply[3];
        return st;
    }

    Status control(const std::string &op, const std::vector<std::string> &args, std::string &text) override {
        Message req{"ctl." + op};
        req.insert(req.end(), args.begin(), args.end());
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) return st;
        text = reply.size() > 2 ? reply[2] : std::string();
        return st;
    }

    Status shutdown() override {
        std::string path = socketPath();
        int fd = connectTo(path);
        if (fd < 0) return {};  // none running
        Message reply;
        bool ok = writeFrame(fd, {"ctl.shutdown"}) && readFrame(fd, reply);
        ::close(fd);
        if (!ok) return protocolError();
        Status st = statusOf(reply);
        if (!st.ok()) return st;
        // Wait until the service has let go of its socket and state.
        int64_t deadline = monoMs() + 10000;
        while (monoMs() < deadline) {
            int probe = connectTo(path);
            if (probe < 0) break;
            ::close(probe);
            struct timespec ts {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return waitLockFree();
    }

private:
    template <class Rec, class Get>
    Status readList(const Message &reply, std::vector<Rec> &out, Get get) {
        out.clear();
        int32_t count;
        if (reply.size() < 3 || !parseInt32(reply[2], count) || count < 0) return protocolError();
        size_t pos = 3;
        out.resize(size_t(count));
        for (auto &r : out)
            if (!get(reply, pos, r)) return protocolError();
        if (pos != reply.size()) return protocolError();
        return {};
    }

    static Status protocolError() { return {LSBE_PROTOCOL, 0, "malformed answer from the batch service"}; }

    // A reply's error numbers and text: fields as strings or as views.
    template <class Fields>
    static Status statusOf(const Fields &reply) {
        Status st;
        if (reply.size() < 2 || !parseInt32(reply[0], st.lsberr) || !parseInt32(reply[1], st.lserr))
            return protocolError();
        if (!st.ok() && reply.size() > 2) st.detail = std::string(reply[2]);
        return st;
    }

    // The state folder's lock is free once the last service has gone.
    static Status waitLockFree() {
        std::string lock = stateDir() + "/lsfbatchd.lock";
        int64_t deadline = monoMs() + 10000;
        while (monoMs() < deadline) {
            int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return {};
            struct flock fl {};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
            ::close(fd);
            if (!held) return {};
            struct timespec ts {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return {LSBE_SYS_CALL, 0, "the batch service did not stop within 10 seconds"};
    }

    Status call(const Message &req, Message &reply, bool start) {
        std::string body;
        Status st = exchange(req, body, start);
        if (!st.ok()) return st;
        auto decoded = decodeBody(body);
        if (!decoded) return protocolError();
        reply = std::move(*decoded);
        return statusOf(reply);
    }

    // Sends the request and reads the reply's body as it came; only a failure to talk fails here.
    Status exchange(const Message &req, std::string &body, bool start) {
        std::string path = socketPath();
        int fd = connectTo(path);
        if (fd < 0) {
            int e = errno;
            if (!start || noAutoStart() || (e != ENOENT && e != ECONNREFUSED))
                return {LSBE_CONN_REFUSED, 0, "cannot connect to the batch service at " + path + ": " + std::strerror(e)};
            Status st = startService(path);
            if (!st.ok()) return st;
            fd = connectTo(path);
            if (fd < 0)
                return {LSBE_CONN_REFUSED, 0,
                        "cannot connect to the batch service at " + path + ": " + std::strerror(errno)};
        }
        bool ok = writeFrame(fd, req) && readFrameBody(fd, body);
        ::close(fd);
        if (!ok) return {LSBE_PROTOCOL, 0, "the batch service closed the connection"};
        return {};
    }

    // Starts lsfbatchd with this process's settings and waits until it answers.
    Status startService(const std::string &sock) {
        std::string state = stateDir();
        if (!makeDirs(state, 0700))
            return {LSBE_CONN_REFUSED, 0, "cannot make the state folder " + state + ": " + std::strerror(errno)};
        std::string prog = daemonPath();
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0) return {LSBE_SYS_CALL, 0, std::strerror(errno)};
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
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 3);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        int rc = prog.find('/') == std::string::npos
                     ? posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), environ)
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
        int64_t deadline = monoMs() + 15000;
        while (true) {
            int64_t left = deadline - monoMs();
            if (left <= 0) break;
            struct pollfd p {pipefd[0], POLLIN, 0};
            int n = ::poll(&p, 1, int(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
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
        if (WIFEXITED(wst) && WEXITSTATUS(wst) == 127)
            return {LSBE_CONN_REFUSED, 0, "cannot run the batch service program " + prog};
        return {LSBE_CONN_REFUSED, 0,
                "the batch service " + prog + " did not come up (its log: " + log + ")"};
    }
};

}  // namespace

std::unique_ptr<Backend> makeLocalBackend() { return std::make_unique<LocalBackend>(); }

}  // namespace lsflocal
