// Times submissions and the batched query through the library and a private
// local batch service (its own temporary folder). The queue has no slots, so
// the jobs stay pending, also after the service restarts: what is measured is
// the library and the service, not the jobs.
//
//   lsf_bench [SUBMISSIONS=1000] [QUERY_JOBS=10000] [ROUNDS=3] [QUERIES_PER_ROUND=5]
//
// Each round starts the service afresh, so its first query is a cold one (a new
// process, its heap not grown yet); the other queries of the round are warm.
// For every query it prints:
//   service   the service's own time for it: time on a CPU plus time waiting for
//             one (the service is single-threaded; from /proc/PID/schedstat),
//             which leaves out only the time it sat idle waiting for requests;
//   svc cpu   the part of that on a CPU;
//   client    the CPU time of the calling thread for the query and the fetch of
//             every record (request, reading the answer, decoding, the records);
//   wall      the round trip and the fetch as the caller sees them.
// and then the median and the maximum of each over every query, cold ones
// included, and over the cold ones alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "lsftestgrid.h"
#include "submit_true.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long threadFaults() {
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

double threadCpuMs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The process that holds the state folder's lock: the running service.
pid_t servicePid(const LsfTestGrid &grid) {
    std::string lock = (grid.dir() / "state" / "lsfbatchd.lock").string();
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    pid_t pid = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? fl.l_pid : -1;
    ::close(fd);
    return pid;
}

// Milliseconds a process has run on a CPU and waited for one.
struct SchedTime {
    double cpu = 0, wait = 0;
};
SchedTime schedTime(pid_t pid) {
    SchedTime t;
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long cpu = 0, wait = 0;
    if (in >> cpu >> wait) {
        t.cpu = double(cpu) / 1e6;
        t.wait = double(wait) / 1e6;
    }
    return t;
}

struct Run {
    bool cold;
    double service, serviceCpu, client, wall, faults;
};

void summary(const char *what, std::vector<Run> runs, double Run::*field) {
    if (runs.empty()) return;
    std::vector<double> v;
    for (const Run &r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::printf("  %-8s median %7.2f ms  max %7.2f ms\n", what, median, v.back());
}

}  // namespace

int main(int argc, char **argv) {
    int submissions = argc > 1 ? std::atoi(argv[1]) : 1000;
    int queryJobs = argc > 2 ? std::atoi(argv[2]) : 10000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    int perRound = argc > 4 ? std::atoi(argv[4]) : 5;
    if (submissions <= 0 || queryJobs <= 0 || rounds <= 0 || perRound <= 0) {
        std::fprintf(stderr, "usage: lsf_bench [SUBMISSIONS] [QUERY_JOBS] [ROUNDS] [QUERIES_PER_ROUND]\n");
        return 2;
    }
    LsfTestGrid grid("host benchhost slots=4\nqueue normal slots=0\n");
    std::string cwd = grid.dir().string();
    if (lsb_init(const_cast<char *>("ZOL")) != 0) {
        std::fprintf(stderr, "lsf_bench: %s\n", lsb_sysmsg());
        return 1;
    }
    std::vector<LS_LONG_INT> ids;
    ids.reserve(size_t(std::max(submissions, queryJobs)));
    std::vector<double> each;
    auto t0 = Clock::now();
    for (int i = 0; i < submissions; ++i) {
        auto a = Clock::now();
        LS_LONG_INT id = submitTrue(cwd, "normal");
        each.push_back(ms(Clock::now() - a));
        if (id <= 0) {
            std::fprintf(stderr, "lsf_bench: submission %d failed: %s\n", i, lsb_sysmsg());
            return 1;
        }
        ids.push_back(id);
    }
    double total = ms(Clock::now() - t0);
    std::sort(each.begin(), each.end());
    std::printf("submit: %d jobs in %.1f ms: %.3f ms per job (median %.3f, p99 %.3f, max %.3f)\n", submissions, total,
                total / submissions, each[each.size() / 2], each[each.size() * 99 / 100], each.back());

    while (int(ids.size()) < queryJobs) {
        LS_LONG_INT id = submitTrue(cwd, "normal");
        if (id <= 0) {
            std::fprintf(stderr, "lsf_bench: submission failed: %s\n", lsb_sysmsg());
            return 1;
        }
        ids.push_back(id);
    }
    std::string query = "jobIds=(";
    for (int i = 0; i < queryJobs; ++i) query += (i ? "," : "") + std::to_string(ids[size_t(i)]);
    query += ") options=1";
    long columns[] = {0, 1, 4, 5};

    std::vector<Run> runs;
    for (int round = 0; round < rounds; ++round) {
        // A fresh service on the same state: its first query is cold.
        grid.restart();
        if (lsb_init(const_cast<char *>("ZOL")) != 0) {
            std::fprintf(stderr, "lsf_bench: the service did not start again: %s\n", lsb_sysmsg());
            return 1;
        }
        pid_t pid = servicePid(grid);
        if (pid <= 0) {
            std::fprintf(stderr, "lsf_bench: cannot find the service's process\n");
            return 1;
        }
        for (int q = 0; q < perRound; ++q) {
            SchedTime s0 = schedTime(pid);
            long f0 = threadFaults();
            double c0 = threadCpuMs();
            auto a = Clock::now();
            jobInfoHeadExt *head = lsb_queryjobinfo_ext(4, columns, query.data());
            int n = head != nullptr ? head->jobInfoHead->numJobs : -1;
            int fetched = 0;
            while (lsb_fetchjobinfo_ext(nullptr, 4, columns, query.data(), head)) ++fetched;
            double wall = ms(Clock::now() - a);
            double client = threadCpuMs() - c0;
            long faults = threadFaults() - f0;
            SchedTime s1 = schedTime(pid);
            lsb_closejobinfo();
            if (n != queryJobs || fetched != queryJobs) {
                std::fprintf(stderr, "lsf_bench: query answered %d, fetched %d: %s\n", n, fetched, lsb_sysmsg());
                return 1;
            }
            Run r{q == 0, (s1.cpu - s0.cpu) + (s1.wait - s0.wait), s1.cpu - s0.cpu, client, wall, double(faults)};
            runs.push_back(r);
            std::printf("query of %d jobs, round %d %s: service %6.2f ms (cpu %6.2f), client %6.2f ms (%ld page faults), wall %6.2f ms\n",
                        queryJobs, round + 1, r.cold ? "cold" : "warm", r.service, r.serviceCpu, r.client, faults, r.wall);
        }
    }
    std::vector<Run> cold;
    for (const Run &r : runs)
        if (r.cold) cold.push_back(r);
    for (const auto &[title, set] : {std::pair{"every query", &runs}, std::pair{"cold queries", &cold}}) {
        std::printf("%s (%zu):\n", title, set->size());
        summary("service", *set, &Run::service);
        summary("svc cpu", *set, &Run::serviceCpu);
        summary("client", *set, &Run::client);
        summary("wall", *set, &Run::wall);
    }
    return 0;
}
