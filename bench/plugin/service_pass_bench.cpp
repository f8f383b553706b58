// One status pass (jobStatusCheck) over N followed jobs through the real client library and a private local
// batch service, as the status thread makes it. Each N has a service of its own that holds just those N jobs, all
// of this account; its host is closed, so every job stays pending.
//
//   ServicePass/status/N        a pass whose jobs are not due for their pending reasons;
//   ServicePass/with_reasons/N  a pass in which every job is due for them (the plug-in's clock moves 30 s
//                               before each pass).
//
// The jobs are followed in shuffled order of their IDs. CPU is the calling thread's time: the plug-in's pass and
// the client library's side of the queries (request, reading and decoding the answers). Time is the wall time,
// with the service's work and the round trips. Counters per pass: batched status queries, job-information opens
// (the reasons query), status reports, and the calling thread's page faults.
//
//   plugin_service_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "jobs.h"
#include "lsfapi.h"
#include "lsftestgrid.h"

namespace {

long batchedQueries = 0;
long jobInfoOpens = 0;
long reports = 0;

void countReport(void *, jobHandle *, providerText *, int32_t) { ++reports; }

long threadFaults() {
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

struct benchClock {
    int64_t ms = 0;
    static int64_t now(void *data) { return static_cast<benchClock *>(data)->ms; }
    static void sleep(void *data, int32_t ms) { static_cast<benchClock *>(data)->ms += ms; }
    plugClock clock{now, sleep, this};
};

// The service of the current N, with its jobs.
std::unique_ptr<LsfTestGrid> grid;
std::vector<LS_LONG_INT> submittedIds;

bool serviceWithPendingJobs(size_t count) {
    if (grid != nullptr && submittedIds.size() == count)
        return true;
    if (grid != nullptr)
        grid->restart(); // its jobs never ran: it stops without killing them one by one
    grid.reset();
    submittedIds.clear();
    grid = std::make_unique<LsfTestGrid>("host benchhost slots=4\nqueue normal\n");
    if (lsb_init(const_cast<char *>("ZOL")) != 0 || lsflocal_set_host_status("benchhost", HOST_STAT_DISABLED) != 0)
        return false;
    std::string cwd = grid->dir().string(), command = "true", queue = "normal";
    while (submittedIds.size() < count) {
        submit req{};
        submitReply reply{};
        for (int &l : req.rLimits)
            l = DEFAULT_RLIMIT;
        req.numProcessors = req.maxNumProcessors = 1;
        req.command = command.data();
        req.options = SUB_QUEUE;
        req.queue = queue.data();
        req.cwd = cwd.data();
        LS_LONG_INT id = lsb_submit(&req, &reply);
        if (id <= 0)
            return false;
        submittedIds.push_back(id);
    }
    return true;
}

} // namespace

extern "C" {
jobInfoHeadExt *__real_lsb_queryjobinfo_ext(int numCols, long *colIndexs, char *query);
jobInfoHeadExt *__real_lsb_openjobinfo_a_ext(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName,
                                             char *hostName, int options);

jobInfoHeadExt *__wrap_lsb_queryjobinfo_ext(int numCols, long *colIndexs, char *query) {
    ++batchedQueries;
    return __real_lsb_queryjobinfo_ext(numCols, colIndexs, query);
}

jobInfoHeadExt *__wrap_lsb_openjobinfo_a_ext(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName,
                                             char *hostName, int options) {
    ++jobInfoOpens;
    return __real_lsb_openjobinfo_a_ext(jobId, jobName, userName, queueName, hostName, options);
}
}

static void ServicePass(benchmark::State &state, bool reasons) {
    const auto jobs = static_cast<size_t>(state.range(0));
    if (!serviceWithPendingJobs(jobs)) {
        state.SkipWithError(("the service or a submission failed: " + std::string(lsb_sysmsg())).c_str());
        return;
    }
    benchClock clock;
    clock.ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
    setPlugClock(&clock.clock);
    providerContext *context = nullptr;
    if (initGrid(nullptr, nullptr, countReport, &context) != PROVIDER_OK) {
        state.SkipWithError("initGrid failed");
        return;
    }
    pluginConnection *connection = nullptr;
    connectParms parms{};
    parms.size = sizeof parms;
    context->connectGrid(context, nullptr, &parms, &connection);
    std::vector<LS_LONG_INT> order = submittedIds;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (LS_LONG_INT id : order) {
        std::string text = std::to_string(id);
        jobHandle handle{text.data(), static_cast<int32_t>(text.size())};
        context->addJobToMonitor(context, connection, &handle);
    }
    // A first pass opens every job's reasons window; it and the answers' buffers are not measured.
    context->jobStatusCheck(context, connection);
    batchedQueries = jobInfoOpens = reports = 0;
    long faults = threadFaults();
    for (auto _ : state) {
        if (reasons)
            clock.ms += 30000;
        context->jobStatusCheck(context, connection);
    }
    auto perPass = [&](long n) {
        return benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
    };
    state.counters["status_queries"] = perPass(batchedQueries);
    state.counters["reasons_queries"] = perPass(jobInfoOpens);
    state.counters["reports"] = perPass(reports);
    state.counters["page_faults"] = perPass(threadFaults() - faults);
    context->disconnectGrid(context, connection);
    context->termGrid(context);
    setPlugClock(nullptr);
}

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // By size, so that each size's service and jobs are made once.
    for (int jobs : {10000, 20000})
        for (bool reasons : {false, true})
            benchmark::RegisterBenchmark(reasons ? "ServicePass/with_reasons" : "ServicePass/status", ServicePass,
                                         reasons)
                ->Arg(jobs)
                ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (grid != nullptr)
        grid->restart();
    grid.reset();
    return 0;
}
