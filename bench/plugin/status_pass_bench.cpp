// One status pass (jobStatusCheck) over N monitored jobs. The batch library's job query is replaced by an
// in-process stand-in that builds each record it hands out in one record of its own, as the library does, so the
// figures are the plug-in's own work: the query text, matching each record to its node, the state rules and the
// status callbacks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "jobs.h"
#include "lsfapi.h"

namespace {

struct fakeBatch {
    std::vector<LS_LONG_INT> ids; // in the order the answer gives them
    jobInfoEnt record{};
    size_t next = 0;
    long queries = 0;
    int turn = 0; // the pass's place in the cycle of statuses
    jobInfoHead head{};
    jobInfoHeadExt headExt{&head};
};
fakeBatch batch;
// Every job changes state each pass, so every record makes a report: running, done, pending, running again. No job
// reported running is seen pending (a requeued job stays running to the caller), and none is seen ended after
// pending (the caller would hear that it ran first): one report each.
constexpr int cycle[] = {JOB_STAT_RUN, JOB_STAT_DONE, JOB_STAT_PEND};
char hostName[] = "hostA";
char *hostNames[] = {hostName};

long callbacks = 0;
void countReport(void *, jobHandle *, providerText *, int32_t) { ++callbacks; }
void dropLine(void *, int32_t, const providerText *) {}

} // namespace

extern "C" {
int __wrap_lsb_init(char *) { return 0; }

jobInfoHeadExt *__wrap_lsb_queryjobinfo_ext(int, long *, char *) {
    ++batch.queries;
    batch.next = 0;
    batch.turn = (batch.turn + 1) % static_cast<int>(std::size(cycle));
    batch.head.numJobs = static_cast<int>(batch.ids.size());
    batch.head.jobIds = batch.ids.data(); // the answer's IDs in its order, as the library's head gives them
    return &batch.headExt;
}

jobInfoEnt *__wrap_lsb_fetchjobinfo_ext(int *more, int, long *, char *, jobInfoHeadExt *) {
    if (batch.next >= batch.ids.size())
        return nullptr;
    jobInfoEnt &r = batch.record;
    r.jobId = batch.ids[batch.next++];
    r.status = cycle[batch.turn];
    r.numExHosts = 1;
    r.exHosts = hostNames;
    if (more != nullptr)
        *more = static_cast<int>(batch.ids.size() - batch.next);
    return &r;
}

void __wrap_lsb_closejobinfo() {}
jobInfoHeadExt *__wrap_lsb_openjobinfo_a_ext(LS_LONG_INT, char *, char *, char *, char *, int) { return nullptr; }
jobInfoEnt *__wrap_lsb_readjobinfo_cond(int *, jobInfoHeadExt *) { return nullptr; }
}

static void StatusPass(benchmark::State &state, bool logging, bool shuffled) {
    const int jobs = static_cast<int>(state.range(0));
    providerContext *context = nullptr;
    if (initGrid(nullptr, logging ? dropLine : nullptr, countReport, &context) != PROVIDER_OK) {
        state.SkipWithError("initGrid failed");
        return;
    }
    pluginConnection *connection = nullptr;
    connectParms parms{};
    context->connectGrid(context, nullptr, &parms, &connection);
    batch.ids.clear();
    for (int i = 0; i < jobs; ++i) {
        std::string text = std::to_string(100000 + i);
        jobHandle handle{text.data(), static_cast<int32_t>(text.size())};
        context->addJobToMonitor(context, connection, &handle);
        batch.ids.push_back(100000 + i);
    }
    // In the order asked, as the local batch service answers, or in an order of the batch system's own.
    if (shuffled)
        std::shuffle(batch.ids.begin(), batch.ids.end(), std::mt19937(7));
    batch.queries = 0;
    batch.turn = static_cast<int>(std::size(cycle)) - 1; // the first pass sees the jobs running
    callbacks = 0;
    for (auto _ : state)
        context->jobStatusCheck(context, connection);
    state.counters["queries_per_pass"] =
        benchmark::Counter(static_cast<double>(batch.queries) / static_cast<double>(state.iterations()));
    state.counters["reports_per_pass"] =
        benchmark::Counter(static_cast<double>(callbacks) / static_cast<double>(state.iterations()));
    state.SetComplexityN(jobs);
    context->disconnectGrid(context, connection);
    context->termGrid(context);
}

#define STATUS_PASS_SIZES ->Arg(1000)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
// silent: no log callback; logging: a log callback that drops each line (the plug-in still formats it).
BENCHMARK_CAPTURE(StatusPass, silent, false, false) STATUS_PASS_SIZES;
BENCHMARK_CAPTURE(StatusPass, silent_shuffled, false, true) STATUS_PASS_SIZES;
BENCHMARK_CAPTURE(StatusPass, logging, true, false) STATUS_PASS_SIZES;
BENCHMARK_CAPTURE(StatusPass, logging_shuffled, true, true) STATUS_PASS_SIZES;

BENCHMARK_MAIN();
