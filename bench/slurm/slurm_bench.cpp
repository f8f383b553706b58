// The LSF client library on Slurm (LSF_LOCAL_BACKEND=slurm), against a running cluster: scripts/slurm-up.sh's,
// or the one SLURM_CONF names. Every job waits for a begin time a day away, so that what is measured is the
// library and slurmctld, not jobs running; the jobs are killed at the end.
//
//   status: one status pass of lsfplug9 (jobStatusCheck) over N monitored jobs, for each N, against one squeue of
//           the same jobs. A pass after a change in the cluster (a full job table from slurmctld) and one when
//           nothing changed (slurmctld answers "no change") are timed apart;
//   submit: SUBMISSIONS jobs through lsb_submit against the same job through slurm_submit_batch_job itself,
//           in rounds of 100 each way, each way first in every other round.
//
//   slurm_bench [SUBMISSIONS=1000] [N ...=1000 10000]
#include <slurm/slurm.h>
#include <slurm/slurm_errno.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lsbatch.h"
#include "provider.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const std::string kCommand = "true";
time_t gBegin = 0;
std::string gCwd;

// The job through the library.
LS_LONG_INT viaLibrary() {
    submit req{};
    submitReply reply{};
    for (int &l : req.rLimits) l = DEFAULT_RLIMIT;
    req.numProcessors = req.maxNumProcessors = 1;
    std::string cmd = kCommand;
    req.command = cmd.data();
    req.cwd = gCwd.data();
    req.beginTime = gBegin;
    return lsb_submit(&req, &reply);
}

// The same job as the library builds it, through libslurm itself.
LS_LONG_INT viaSlurm() {
    job_desc_msg_t d;
    slurm_init_job_desc_msg(&d);
    std::string script = "#!/bin/sh\n" + kCommand + "\n", cmd = kCommand, out = "/dev/null";
    char *argv[] = {cmd.data(), nullptr};
    d.script = script.data();
    d.argc = 1;
    d.argv = argv;
    d.name = cmd.data();
    d.work_dir = gCwd.data();
    d.std_out = out.data();
    d.num_tasks = d.min_cpus = 1;
    d.begin_time = gBegin;
    d.requeue = 0;
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    d.environment = env.data();
    d.env_size = uint32_t(env.size() - 1);
    d.user_id = geteuid();
    d.group_id = getegid();
    submit_response_msg_t *resp = nullptr;
    if (slurm_submit_batch_job(&d, &resp) != SLURM_SUCCESS) return -1;
    LS_LONG_INT id = resp->job_id;
    slurm_free_submit_response_response_msg(resp);
    return id;
}

std::string moduleFolder() {
    if (const char *list = std::getenv("VX_PATHLIST"); list && *list) {
        std::string first(list);
        return first.substr(0, first.find(';'));
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, size_t(n > 0 ? n : 0));
    return exe.substr(0, exe.rfind('/')) + "/../lib";
}

// Wall time of one squeue of the jobs (the same columns the plug-in reads: ID, state, hosts).
double squeueMs(const std::vector<LS_LONG_INT> &ids) {
    std::string list;
    for (LS_LONG_INT id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    std::vector<std::string> args{"squeue", "-h", "-o", "%i %t %N", "-j", list};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto a = Clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, "squeue", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    if (rc != 0 || waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    return ms(Clock::now() - a);
}

// Jobs slurmctld holds (finished ones included, until its MinJobAge).
long jobsInCluster() {
    job_info_msg_t *msg = nullptr;
    if (slurm_load_jobs(0, &msg, SHOW_ALL) != SLURM_SUCCESS) return -1;
    long n = long(msg->record_count);
    slurm_free_job_info_msg(msg);
    return n;
}

int fail(const char *what) {
    std::fprintf(stderr, "slurm_bench: %s: %s\n", what, lsb_sysmsg());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    int submissions = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000};
    if (submissions < 100 || std::any_of(sizes.begin(), sizes.end(), [](int n) { return n <= 0; })) {
        std::fprintf(stderr, "usage: slurm_bench [SUBMISSIONS>=100] [N ...]\n");
        return 2;
    }
    setenv("LSF_LOCAL_BACKEND", "slurm", 1);
    if (lsb_init(const_cast<char *>("ZOL")) != 0) return fail("lsb_init");
    gBegin = time(nullptr) + 86400;
    char cwd[PATH_MAX];
    gCwd = getcwd(cwd, sizeof cwd) ? cwd : "/tmp";
    std::vector<LS_LONG_INT> all;

    // Status passes through the plug-in.
    void *module = dlopen((moduleFolder() + "/lsfplug9.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::fprintf(stderr, "slurm_bench: %s\n", dlerror()), 1;
    auto init = reinterpret_cast<initGridFn>(dlsym(module, "initGrid"));
    providerContext *context = nullptr;
    if (!init || init(nullptr, nullptr, nullptr, &context) != 0) return fail("initGrid");
    std::sort(sizes.begin(), sizes.end());
    std::vector<LS_LONG_INT> monitored;
    for (int size : sizes) {
        while (int(monitored.size()) < size) {
            LS_LONG_INT id = viaSlurm();
            if (id <= 0) return fail("slurm_submit_batch_job");
            monitored.push_back(id);
            all.push_back(id);
        }
        char options[] = "";
        connectParms parms{};
        parms.size = sizeof parms;
        parms.options = providerText{options, 0};
        pluginConnection *conn = nullptr;
        if (context->connectGrid(context, nullptr, &parms, &conn) != 0) return fail("connectGrid");
        std::vector<std::string> texts;
        texts.reserve(monitored.size());
        for (LS_LONG_INT id : monitored) {
            texts.push_back(std::to_string(id));
            jobHandle h{texts.back().data(), int32_t(texts.back().size())};
            context->addJobToMonitor(context, conn, &h);
        }
        double changed = 1e18, unchanged = 1e18, squeue = 1e18;
        for (int round = 0; round < 5; ++round) {
            // A job more makes the cluster's job table change: the next pass reads it whole.
            LS_LONG_INT extra = viaSlurm();
            if (extra <= 0) return fail("slurm_submit_batch_job");
            all.push_back(extra);
            auto a = Clock::now();
            context->jobStatusCheck(context, conn);
            changed = std::min(changed, ms(Clock::now() - a));
            a = Clock::now();
            context->jobStatusCheck(context, conn);
            unchanged = std::min(unchanged, ms(Clock::now() - a));
            double s = squeueMs(monitored);
            if (s < 0) return std::fprintf(stderr, "slurm_bench: squeue failed\n"), 1;
            squeue = std::min(squeue, s);
        }
        std::printf("status pass: %zu jobs (%ld in the cluster): plug-in %.1f ms after a change, %.1f ms unchanged; "
                    "squeue %.1f ms (best of 5)\n",
                    monitored.size(), jobsInCluster(), changed, unchanged, squeue);
        context->disconnectGrid(context, conn);
    }
    context->termGrid(context);

    // Submission, in rounds of 100 each way, so that both ways see the same cluster.
    double lib = 0, direct = 0;
    std::vector<double> ratios;
    for (int done = 0; done + 100 <= submissions; done += 100) {
        double round[2] = {0, 0};
        // Each way goes first in every other round.
        for (int turn = 0; turn < 2; ++turn) {
            int way = (turn + done / 100) % 2;
            auto a = Clock::now();
            for (int i = 0; i < 100; ++i) {
                LS_LONG_INT id = way == 0 ? viaLibrary() : viaSlurm();
                if (id <= 0) return way == 0 ? fail("lsb_submit") : fail("slurm_submit_batch_job");
                all.push_back(id);
            }
            round[way] = ms(Clock::now() - a);
        }
        lib += round[0];
        direct += round[1];
        ratios.push_back(round[0] / round[1]);
    }
    std::sort(ratios.begin(), ratios.end());
    int n = int(ratios.size()) * 100;
    std::printf("submit: %d jobs each way: lsb_submit %.1f ms (%.3f ms/job), slurm_submit_batch_job %.1f ms "
                "(%.3f ms/job): %.3fx (median of the rounds %.3fx)\n",
                n, lib, lib / n, direct, direct / n, lib / direct, ratios[ratios.size() / 2]);

    auto a = Clock::now();
    for (LS_LONG_INT id : all) slurm_kill_job(uint32_t(id), SIGKILL, 0);
    std::printf("cleanup: %zu jobs killed in %.1f ms\n", all.size(), ms(Clock::now() - a));
    return 0;
}
