// Times submissions and one batched query through the library and a private
// local batch service (its own temporary folder). The host is closed so that
// the jobs stay pending: what is measured is the library and the service, not
// the jobs.
//
//   lsf_bench [SUBMISSIONS=1000] [QUERY_JOBS=10000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lsftestgrid.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

LS_LONG_INT submitOne(const std::string &cwd) {
    submit req{};
    submitReply reply{};
    for (int &l : req.rLimits) l = DEFAULT_RLIMIT;
    req.numProcessors = req.maxNumProcessors = 1;
    std::string cmd = "true", queue = "normal";
    req.command = cmd.data();
    req.options = SUB_QUEUE;
    req.queue = queue.data();
    req.cwd = const_cast<char *>(cwd.c_str());
    return lsb_submit(&req, &reply);
}

}  // namespace

int main(int argc, char **argv) {
    int submissions = argc > 1 ? std::atoi(argv[1]) : 1000;
    int queryJobs = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (submissions <= 0 || queryJobs <= 0) {
        std::fprintf(stderr, "usage: lsf_bench [SUBMISSIONS] [QUERY_JOBS]\n");
        return 2;
    }
    LsfTestGrid grid("host benchhost slots=4\nqueue normal\n");
    std::string cwd = grid.dir().string();
    if (lsb_init(const_cast<char *>("ZOL")) != 0 || lsflocal_set_host_status("benchhost", HOST_STAT_DISABLED) != 0) {
        std::fprintf(stderr, "lsf_bench: %s\n", lsb_sysmsg());
        return 1;
    }
    std::vector<LS_LONG_INT> ids;
    ids.reserve(size_t(std::max(submissions, queryJobs)));
    std::vector<double> each;
    auto t0 = Clock::now();
    for (int i = 0; i < submissions; ++i) {
        auto a = Clock::now();
        LS_LONG_INT id = submitOne(cwd);
        each.push_back(ms(Clock::now() - a));
        if (id <= 0) {
            std::fprintf(stderr, "lsf_bench: submission %d failed: %s\n", i, lsb_sysmsg());
            return 1;
        }
        ids.push_back(id);
    }
    double total = ms(Clock::now() - t0);
    std::sort(each.begin(), each.end());
    std::printf("submit: %d jobs in %.1f ms: %.3f ms per job (median %.3f, p99 %.3f)\n", submissions, total,
                total / submissions, each[each.size() / 2], each[each.size() * 99 / 100]);

    while (int(ids.size()) < queryJobs) {
        LS_LONG_INT id = submitOne(cwd);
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
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto a = Clock::now();
        jobInfoHeadExt *head = lsb_queryjobinfo_ext(4, columns, query.data());
        int n = head != nullptr ? head->jobInfoHead->numJobs : -1;
        int fetched = 0;
        while (lsb_fetchjobinfo_ext(nullptr, 4, columns, query.data(), head)) ++fetched;
        double t = ms(Clock::now() - a);
        if (n != queryJobs || fetched != queryJobs) {
            std::fprintf(stderr, "lsf_bench: query answered %d, fetched %d: %s\n", n, fetched, lsb_sysmsg());
            return 1;
        }
        best = std::min(best, t);
        std::printf("query: %d jobs in %.1f ms (round trip and fetch, round %d)\n", queryJobs, t, round + 1);
    }
    std::printf("query: best %.1f ms for %d jobs\n", best, queryJobs);
    // The service notes requests that took it 20 ms or more.
    std::ifstream log(grid.dir() / "state" / "lsfbatchd.log");
    for (std::string line; std::getline(log, line);)
        if (line.find("slow request") != std::string::npos) std::printf("service: %s\n", line.c_str());
    return 0;
}
