// Helpers of the library's tests: submit, read a job, wait for a job, find the
// service, run a part of a test in a child process.
#pragma once

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lsbatch.h"
#include "lsflocal.h"
#include "lsftestgrid.h"

struct JobView {
    int status = 0;
    int exitStatus = 0;
    int exitInfo = 0;
    long long submitTime = 0, startTime = 0, endTime = 0;
    std::vector<std::string> hosts;
    std::vector<int> reasons;
    std::string queue, user, name, outFile;
    int pid = 0, numProcessors = 0;
};

inline std::optional<JobView> readJob(LS_LONG_INT id) {
    jobInfoHeadExt *head = lsb_openjobinfo_a_ext(id, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
    if (head == nullptr) {
        lsb_closejobinfo();
        return std::nullopt;
    }
    jobInfoEnt *j = lsb_readjobinfo_cond(nullptr, head);
    std::optional<JobView> v;
    if (j) {
        v.emplace();
        v->status = j->status;
        v->exitStatus = j->exitStatus;
        v->exitInfo = j->exitInfo;
        v->submitTime = j->submitTime;
        v->startTime = j->startTime;
        v->endTime = j->endTime;
        for (int i = 0; i < j->numExHosts; ++i) v->hosts.emplace_back(j->exHosts[i]);
        for (int i = 0; i < j->numReasons; ++i) v->reasons.push_back(j->reasonTb[i]);
        v->queue = j->submit.queue;
        v->user = j->user;
        v->name = j->submit.jobName;
        v->outFile = j->submit.outFile;
        v->numProcessors = j->submit.numProcessors;
        v->pid = j->jobPid;
    }
    lsb_closejobinfo();
    return v;
}

// Waits (at most a generous limit, never asserted as a time) until pred holds.
inline JobView waitJob(LS_LONG_INT id, const std::function<bool(const JobView &)> &pred) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    JobView last;
    while (std::chrono::steady_clock::now() < limit) {
        auto v = readJob(id);
        if (v) {
            last = *v;
            if (pred(last)) return last;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "job " << id << " never reached the awaited state; last status 0x" << std::hex << last.status;
    return last;
}

inline bool ended(const JobView &v) { return v.status == JOB_STAT_DONE || v.status == JOB_STAT_EXIT; }
inline bool running(const JobView &v) { return v.status == JOB_STAT_RUN; }

// A zero-filled request for a command, limits unset.
struct Request {
    ::submit req{};
    submitReply reply{};
    std::string cmd, name, queue, out, err, resReq, project, cwd;
    std::vector<std::string> hosts;
    std::vector<char *> hostPtrs;
    explicit Request(std::string command) : cmd(std::move(command)) {
        for (int &l : req.rLimits) l = DEFAULT_RLIMIT;
        req.numProcessors = req.maxNumProcessors = 1;
    }
    LS_LONG_INT send() {
        req.command = cmd.data();
        auto opt = [this](std::string &value, int bit, char *&field) {
            if (value.empty()) return;
            req.options |= bit;
            field = value.data();
        };
        opt(name, SUB_JOB_NAME, req.jobName);
        opt(queue, SUB_QUEUE, req.queue);
        opt(out, SUB_OUT_FILE, req.outFile);
        opt(err, SUB_ERR_FILE, req.errFile);
        opt(resReq, SUB_RES_REQ, req.resReq);
        opt(project, SUB_PROJECT_NAME, req.projectName);
        if (!cwd.empty()) req.cwd = cwd.data();
        if (!hosts.empty()) {
            hostPtrs.clear();
            for (auto &h : hosts) hostPtrs.push_back(h.data());
            req.options |= SUB_HOST;
            req.numAskedHosts = int(hostPtrs.size());
            req.askedHosts = hostPtrs.data();
        }
        return lsb_submit(&req, &reply);
    }
};

// Whether a process has ended (gone, or a zombie nobody reaped).
inline bool processGone(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The service that holds the state folder's lock; 0 when none does.
inline pid_t servicePid(const std::filesystem::path &state) {
    int fd = open((state / "lsfbatchd.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held ? fl.l_pid : 0;
}

// Runs fn in a child process (as uid/gid when given) and gives its exit code;
// -1 when it has not ended after watchdog seconds (it is killed then): a hang
// is a failure of its own, told apart from any answer.
inline int inChild(const std::function<int()> &fn, int watchdog, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1)) {
    pid_t pid = fork();
    if (pid == 0) {
        if (uid != uid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(100);
        _exit(fn());
    }
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(watchdog);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
