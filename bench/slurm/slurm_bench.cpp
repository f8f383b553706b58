// The LSF client library on Slurm (LSF_LOCAL_BACKEND=slurm), against a running cluster: scripts/slurm-up.sh's,
// or the one SLURM_CONF names. Every job waits for a begin time a day away, so that what is measured is the
// library and slurmctld, not jobs running; the jobs are killed at the end.
//
//   status: status passes of the plug-in (jobStatusCheck) over N monitored jobs of this user and one job of another
//           user that the connection follows (as a job runner's job is), for each N, while the cluster also holds
//           OTHERS jobs of that other user (submitted for the user "nobody", which needs root), against squeue of
//           the same jobs (by user, and by job ID list). In each of 5 rounds a job more changes the cluster; the
//           pass after it is timed (slurmctld schedules the new job meanwhile), then a pass right after that; a job
//           more again, and squeue --user; then, once the cluster has been still for a while, a pass that reads the
//           jobs changed since its last read, 5 passes over the unchanged cluster, and a pass with every job's
//           pending reasons due (the plug-in's clock is moved on by their 30 seconds), then squeue --user and
//           squeue -j. slurmctld keeps the time of the last change in whole seconds, so a pass in the same second
//           as a change cannot be told "no change", and it changes the new job once more about a second after its
//           submission. For each kind of pass: the median and the longest of all its passes, how many were
//           answered "no change" (no job records came), and the job records read per pass; and how often a pass
//           read every user's jobs (slurm_load_jobs);
//   theirs: status passes over F followed jobs of the other user (as a job runner's jobs are), for each F: after
//           the pass that first meets them, in each of 5 rounds a job more changes the cluster and the pass after
//           it is timed, with the requests it made to slurmctld (job, job step and federation queries), against
//           squeue of the whole cluster;
//   users:  the same over J followed jobs of each of U other users (made for the bench, and removed at its end),
//           submitted in turn;
//   submit: SUBMISSIONS jobs through lsb_submit against the same job through slurm_submit_batch_job itself,
//           in rounds of 100 each way, each way first in every other round.
//
//   slurm_bench [--others=OTHERS=10000] [--theirs=F,...=100,1000] [--users=UxJ=200x5, 0 for none]
//               [SUBMISSIONS=1000] [N ...=1000 10000]
#include <slurm/slurm.h>
#include <slurm/slurm_errno.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <pwd.h>
#include <string>
#include <thread>
#include <vector>

#include "jobs.h"
#include "lsbatch.h"
#include "provider.h"
#include "unix_user.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const std::string kCommand = "true";
time_t gBegin = 0;
std::string gCwd;

// Job queries that came back with records, the records they held, and the queries of every user's jobs (counted
// on their way to libslurm).
std::atomic<long> gLoads{0}, gRecords{0}, gEveryJob{0};
// Every request of a job query, a job step query or a federation query.
std::atomic<long> gRequests{0};

// The plug-in's clock: the system's, moved on by offsetMs.
struct BenchClock {
    int64_t offsetMs = 0;
    plugClock clock{[](void *self) {
                        timespec ts{};
                        clock_gettime(CLOCK_REALTIME, &ts);
                        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 +
                               static_cast<BenchClock *>(self)->offsetMs;
                    },
                    [](void *, int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, this};
};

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

// The same job as the library builds it, through libslurm itself; for another user (root only) when uid is given.
LS_LONG_INT viaSlurm(uid_t uid = geteuid(), gid_t gid = getegid()) {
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
    d.user_id = uid;
    d.group_id = gid;
    submit_response_msg_t *resp = nullptr;
    if (slurm_submit_batch_job(&d, &resp) != SLURM_SUCCESS) return -1;
    LS_LONG_INT id = resp->job_id;
    slurm_free_submit_response_response_msg(resp);
    return id;
}

// Wall time of one squeue of the jobs (the same columns the plug-in reads: ID, state, hosts): of the user's jobs
// (--user), of the list of IDs (-j), or of every job in the cluster.
enum class Squeue { User, List, All };
double squeueMs(const std::vector<LS_LONG_INT> &ids, Squeue which) {
    std::string list;
    for (LS_LONG_INT id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    struct passwd *self = getpwuid(geteuid());
    std::vector<std::string> args{"squeue", "-h", "-o", "%i %t %N"};
    if (which == Squeue::User) args.insert(args.end(), {"--user", self ? self->pw_name : std::to_string(geteuid())});
    else if (which == Squeue::List) args.insert(args.end(), {"-j", list});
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

// One timed status pass: its wall time, whether it read job records, and how many.
struct Pass {
    double ms;
    bool loaded;
    long records;
};
Pass timedPass(providerContext *context, pluginConnection *conn) {
    long loads = gLoads, records = gRecords;
    auto a = Clock::now();
    context->jobStatusCheck(context, conn);
    return Pass{ms(Clock::now() - a), gLoads != loads, gRecords - records};
}

// A kind of pass: the time of every pass, how many were answered "no change", and the records read per pass.
struct PassKind {
    std::vector<double> times;
    int unchanged = 0;
    long records = 0;
    void add(const Pass &p) {
        times.push_back(p.ms);
        unchanged += !p.loaded;
        records += p.records;
    }
    void print(const char *what) const {
        std::vector<double> t = times;
        std::sort(t.begin(), t.end());
        size_t n = t.size();
        double median = n == 0 ? 0 : n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
        std::printf("  %-34s median %7.1f ms, longest %7.1f ms over %zu passes (%d \"no change\"), %ld job records "
                    "read per pass\n",
                    what, median, n ? t.back() : 0.0, n, unchanged, n ? records / long(n) : 0);
    }
};

// A new connection that follows the jobs; null when it cannot connect.
pluginConnection *following(providerContext *context, const std::vector<LS_LONG_INT> &ids) {
    char options[] = "";
    connectParms parms{};
    parms.size = sizeof parms;
    parms.options = providerText{options, 0};
    pluginConnection *conn = nullptr;
    if (context->connectGrid(context, nullptr, &parms, &conn) != 0) return nullptr;
    for (LS_LONG_INT id : ids) {
        std::string text = std::to_string(id);
        jobHandle h{text.data(), int32_t(text.size())};
        context->addJobToMonitor(context, conn, &h);
    }
    return conn;
}

// Counts an answer that came back with job records, and its records.
int counted(int rc, job_info_msg_t **msg) {
    ++gRequests;
    if (rc == SLURM_SUCCESS) {
        ++gLoads;
        gRecords += long((*msg)->record_count);
    }
    return rc;
}

// Status passes over jobs of other users that a connection follows (as job runners' jobs are): the pass that first
// meets them, then in each of 5 rounds a job more changes the cluster and the pass after it is timed, with the
// requests it made to slurmctld, against squeue of the whole cluster. False when a call failed.
bool othersPasses(providerContext *context, const std::vector<LS_LONG_INT> &followed, const std::string &what,
                  std::vector<LS_LONG_INT> &all) {
    pluginConnection *conn = following(context, followed);
    if (!conn) {
        fail("connectGrid");
        return false;
    }
    long before = gRequests;
    Pass first = timedPass(context, conn);
    long firstRequests = gRequests - before;
    PassKind changed;
    long requests = 0;
    double whole = 1e18;
    for (int round = 0; round < 5; ++round) {
        LS_LONG_INT extra = viaSlurm();
        if (extra <= 0) {
            fail("slurm_submit_batch_job");
            return false;
        }
        all.push_back(extra);
        before = gRequests;
        changed.add(timedPass(context, conn));
        requests += gRequests - before;
        double w = squeueMs({}, Squeue::All);
        if (w < 0) {
            std::fprintf(stderr, "slurm_bench: squeue failed\n");
            return false;
        }
        whole = std::min(whole, w);
    }
    std::printf("status pass over %s (%ld jobs in the cluster):\n", what.c_str(), jobsInCluster());
    std::printf("  %-34s %7.1f ms, %ld requests to slurmctld\n", "the pass that first met them", first.ms,
                firstRequests);
    changed.print("after a change");
    std::printf("  requests to slurmctld per pass after a change: %ld; squeue of the whole cluster %.1f ms\n",
                requests / 5, whole);
    context->disconnectGrid(context, conn);
    return true;
}

}  // namespace

// libslurm's job queries, counted on their way (exported, so that they stand in front of libslurm's for the
// library too).
extern "C" __attribute__((visibility("default"))) int slurm_load_jobs(time_t updateTime, job_info_msg_t **msg,
                                                                      uint16_t showFlags) {
    static auto real = reinterpret_cast<decltype(&slurm_load_jobs)>(dlsym(RTLD_NEXT, "slurm_load_jobs"));
    ++gEveryJob;
    return counted(real(updateTime, msg, showFlags), msg);
}

extern "C" __attribute__((visibility("default"))) int slurm_load_job(job_info_msg_t **msg, uint32_t jobId,
                                                                     uint16_t showFlags) {
    static auto real = reinterpret_cast<decltype(&slurm_load_job)>(dlsym(RTLD_NEXT, "slurm_load_job"));
    return counted(real(msg, jobId, showFlags), msg);
}

extern "C" __attribute__((visibility("default"))) int slurm_load_job_user(job_info_msg_t **msg, uint32_t userId,
                                                                          uint16_t showFlags) {
    static auto real = reinterpret_cast<decltype(&slurm_load_job_user)>(dlsym(RTLD_NEXT, "slurm_load_job_user"));
    return counted(real(msg, userId, showFlags), msg);
}

extern "C" __attribute__((visibility("default"))) int slurm_get_job_steps(time_t updateTime, uint32_t jobId,
                                                                          uint32_t stepId,
                                                                          job_step_info_response_msg_t **resp,
                                                                          uint16_t showFlags) {
    static auto real = reinterpret_cast<decltype(&slurm_get_job_steps)>(dlsym(RTLD_NEXT, "slurm_get_job_steps"));
    ++gRequests;
    return real(updateTime, jobId, stepId, resp, showFlags);
}

extern "C" __attribute__((visibility("default"))) int slurm_load_federation(void **fed) {
    static auto real = reinterpret_cast<decltype(&slurm_load_federation)>(dlsym(RTLD_NEXT, "slurm_load_federation"));
    ++gRequests;
    return real(fed);
}

int main(int argc, char **argv) {
    int others = 10000, userCount = 200, eachUsers = 5;
    std::vector<int> numbers, theirSizes{100, 1000};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--others=", 9) == 0) {
            others = std::atoi(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--users=", 8) == 0) {
            userCount = std::atoi(argv[i] + 8);
            const char *x = std::strchr(argv[i] + 8, 'x');
            eachUsers = x ? std::atoi(x + 1) : 0;
        } else if (std::strncmp(argv[i], "--theirs=", 9) == 0) {
            theirSizes.clear();
            for (const char *p = argv[i] + 9; *p;) {
                theirSizes.push_back(std::atoi(p));
                p += std::strcspn(p, ",");
                if (*p) ++p;
            }
        } else {
            numbers.push_back(std::atoi(argv[i]));
        }
    }
    int submissions = numbers.empty() ? 1000 : numbers.front();
    std::vector<int> sizes(numbers.size() > 1 ? numbers.begin() + 1 : numbers.end(), numbers.end());
    if (sizes.empty()) sizes = {1000, 10000};
    auto notPositive = [](int n) { return n <= 0; };
    if (submissions < 100 || others < 0 || std::any_of(sizes.begin(), sizes.end(), notPositive) ||
        std::any_of(theirSizes.begin(), theirSizes.end(), [others](int n) { return n <= 0 || n > others; }) ||
        userCount < 0 || (userCount > 0 && eachUsers <= 0)) {
        std::fprintf(stderr, "usage: slurm_bench [--others=OTHERS] [--theirs=F,... (each F at most OTHERS)] "
                             "[--users=UxJ] [SUBMISSIONS>=100] [N ...]\n");
        return 2;
    }
    setenv("LSF_LOCAL_BACKEND", "slurm", 1);
    if (lsb_init(const_cast<char *>("ZOL")) != 0) return fail("lsb_init");
    gBegin = time(nullptr) + 86400;
    char cwd[PATH_MAX];
    gCwd = getcwd(cwd, sizeof cwd) ? cwd : "/tmp";
    std::vector<LS_LONG_INT> all;

    // Another user's jobs in the cluster.
    struct passwd *nobody = getpwnam("nobody");
    if (others > 0 && (geteuid() != 0 || !nobody)) {
        std::fprintf(stderr,
                     "slurm_bench: other users' jobs need root and the user \"nobody\" (--others=0 for none)\n");
        return 2;
    }
    for (int i = 0; i < others; ++i) {
        LS_LONG_INT id = viaSlurm(nobody->pw_uid, nobody->pw_gid);
        if (id <= 0) return fail("slurm_submit_batch_job for nobody");
        all.push_back(id);
    }

    // Status passes through the plug-in's code, on a clock the bench can move on.
    BenchClock benchClock;
    setPlugClock(&benchClock.clock);
    providerContext *context = nullptr;
    if (initGrid(nullptr, nullptr, nullptr, &context) != 0) return fail("initGrid");
    // The other user's job the connection follows.
    LS_LONG_INT theirs = others > 0 ? all.front() : 0;
    std::sort(sizes.begin(), sizes.end());
    std::vector<LS_LONG_INT> monitored;
    for (int size : sizes) {
        while (int(monitored.size()) < size) {
            LS_LONG_INT id = viaSlurm();
            if (id <= 0) return fail("slurm_submit_batch_job");
            monitored.push_back(id);
            all.push_back(id);
        }
        std::vector<LS_LONG_INT> followed = monitored;
        if (theirs > 0) followed.push_back(theirs);
        pluginConnection *conn = following(context, followed);
        if (!conn) return fail("connectGrid");
        long everyJobBefore = gEveryJob;
        PassKind changed, rightAfter, settled, unchanged, reasons;
        double userAfterChange = 1e18, byUser = 1e18, byList = 1e18;
        auto extraJob = [&] {
            LS_LONG_INT extra = viaSlurm();
            if (extra > 0) all.push_back(extra);
            return extra > 0;
        };
        for (int round = 0; round < 5; ++round) {
            // A job more makes the cluster's job table change, and slurmctld schedules at once.
            if (!extraJob()) return fail("slurm_submit_batch_job");
            changed.add(timedPass(context, conn));
            rightAfter.add(timedPass(context, conn));
            if (!extraJob()) return fail("slurm_submit_batch_job");
            double u = squeueMs(monitored, Squeue::User);
            // Still for a while (slurmctld's own change of the new job included): a pass reads the jobs once more
            // (the last read was in the second of the change), then the cluster is unchanged since the last read.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            settled.add(timedPass(context, conn));
            for (int i = 0; i < 5; ++i) unchanged.add(timedPass(context, conn));
            benchClock.offsetMs += 30000;  // every job's pending reasons are due
            reasons.add(timedPass(context, conn));
            double su = squeueMs(monitored, Squeue::User), l = squeueMs(monitored, Squeue::List);
            if (u < 0 || su < 0 || l < 0) return std::fprintf(stderr, "slurm_bench: squeue failed\n"), 1;
            userAfterChange = std::min(userAfterChange, u);
            byUser = std::min(byUser, su);
            byList = std::min(byList, l);
        }
        long everyJob = gEveryJob - everyJobBefore;
        std::printf("status pass over %zu jobs of this user and %d of another user (%ld jobs in the cluster):\n",
                    monitored.size(), theirs > 0 ? 1 : 0, jobsInCluster());
        changed.print("after a change");
        rightAfter.print("right after that");
        settled.print("changed, slurmctld still since");
        unchanged.print("unchanged cluster");
        reasons.print("pending reasons due");
        std::printf("  passes that read every user's jobs: %ld\n", everyJob);
        std::printf("  squeue --user after a change %.1f ms; still: squeue --user %.1f ms, squeue -j %.1f ms\n",
                    userAfterChange, byUser, byList);
        context->disconnectGrid(context, conn);
    }

    // Followed jobs of the other user alone, as a job runner's are.
    for (int size : others > 0 ? theirSizes : std::vector<int>{}) {
        std::vector<LS_LONG_INT> followed(all.begin(), all.begin() + size);
        if (!othersPasses(context, followed, std::to_string(size) + " followed jobs of another user", all)) return 1;
    }
    // Followed jobs of many other users, a few each.
    if (userCount > 0) {
        if (geteuid() != 0) return std::fprintf(stderr, "slurm_bench: other users need root (--users=0 for none)\n"), 2;
        std::vector<std::unique_ptr<UnixUser>> users;
        for (int i = 0; i < userCount; ++i) {
            users.push_back(std::make_unique<UnixUser>('u', "Slb-user-pw", "slb" + std::to_string(i) + "x"));
            if (!users.back()->ready()) {
                std::fprintf(stderr, "slurm_bench: %s\n", users.back()->why().c_str());
                return 1;
            }
        }
        std::vector<LS_LONG_INT> followed;
        for (int k = 0; k < eachUsers; ++k)
            for (const auto &user : users) {
                LS_LONG_INT id = viaSlurm(user->uid(), user->gid());
                if (id <= 0) return fail("slurm_submit_batch_job for another user");
                followed.push_back(id);
                all.push_back(id);
            }
        std::string what = std::to_string(followed.size()) + " followed jobs of " + std::to_string(userCount) +
                           " other users, " + std::to_string(eachUsers) + " each";
        if (!othersPasses(context, followed, what, all)) return 1;
        for (LS_LONG_INT id : followed) slurm_kill_job(uint32_t(id), SIGKILL, 0);
    }
    context->termGrid(context);
    setPlugClock(nullptr);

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
