// Tracked jobs through clustex with the test plug-in:
//   StartTrackedJobs   the time of one startJob (1,000 per round), plug-in included;
//   StatusPass/N       one status pass that reports N tracked jobs running, with its complexity;
//   TrackedJobMemory   the heap a tracked job holds (clustex's record, ID, event and track entry, and the
//                      test plug-in's own job node), as a counter.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_grid.h"
#include "fakeplug.h"

namespace {

fakeplugState *controls()
{
    static fakeplugState *state = [] {
        std::string path = std::string(VX_LIB_DIR) + "/fakeplug.so";
        void *module = dlopen(path.c_str(), RTLD_NOW);
        auto control = module ? reinterpret_cast<fakeplugControlFn>(dlsym(module, "fakeplugControl")) : nullptr;
        return control ? control() : nullptr;
    }();
    return state;
}

void prepare()
{
    fakeplugState *state = controls();
    fakeplugReset(state);
    state->acceptJobs = 1;
    state->flags = PollsJobStatus;
    // A poll an hour apart: only the passes a benchmark makes itself are measured.
    setenv("ZOL_GRID_DELAY", "3600", 1);
}

void StartTrackedJobs(benchmark::State &state)
{
    prepare();
    BenchGrid grid(u"Fake", u"fakeplug");
    std::vector<job *> jobs;
    jobs.reserve(1000);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            jobs.push_back(grid.start(false));
        state.PauseTiming();
        for (job *jb : jobs)
            grid.end(jb);
        jobs.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["us_per_job"] = benchmark::Counter(
        static_cast<double>(state.iterations() * 1000), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(StartTrackedJobs)->Unit(benchmark::kMillisecond);

// One pass as the status thread makes it: under the provider lock, each job reported through the status
// callback, which finds it in the track and tells the host it runs.
void StatusPass(benchmark::State &state)
{
    prepare();
    BenchGrid grid(u"Fake", u"fakeplug");
    const auto n = static_cast<int>(state.range(0));
    std::vector<job *> jobs;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        jobs.push_back(grid.start(false));
        ids.emplace_back(jobs.back()->jobID, jobs.back()->jobID + jobs.back()->jobIDLength);
    }
    std::string host = "hostA";
    for (auto _ : state) {
        state.PauseTiming();
        for (job *jb : jobs) {
            // Back to starting, so that every pass does a first-run report.
            if (jb->hostName)
                poolFree(grid.gp->pool, jb->hostName);
            jb->hostName = nullptr;
            jb->started = 0;
        }
        grid.conn->jobsStarting = n;
        state.ResumeTiming();
        lockAcquire(grid.conn->provider->lock, 1, 1);
        for (int i = 0; i < n; ++i) {
            jobHandle handle{ids[i].data(), static_cast<int32_t>(ids[i].size())};
            providerText hosts{host.data(), static_cast<int32_t>(host.size())};
            dllJobStatusUpdate(grid.conn, &handle, &hosts, JOB_STATE_RUNNING);
        }
        lockRelease(grid.conn->provider->lock);
    }
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
    for (job *jb : jobs)
        grid.end(jb);
}
BENCHMARK(StatusPass)->RangeMultiplier(10)->Range(100, 10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void TrackedJobMemory(benchmark::State &state)
{
    prepare();
    BenchGrid grid(u"Fake", u"fakeplug");
    constexpr int n = 10000;
    std::vector<job *> jobs;
    jobs.reserve(n);
    double perJob = 0;
    for (auto _ : state) {
        size_t before = mallinfo2().uordblks;
        for (int i = 0; i < n; ++i)
            jobs.push_back(grid.start(false));
        size_t after = mallinfo2().uordblks;
        perJob = static_cast<double>(after - before) / n;
        state.PauseTiming();
        for (job *jb : jobs)
            grid.end(jb);
        jobs.clear();
        state.ResumeTiming();
    }
    state.counters["bytes_per_job"] = perJob;
    state.counters["job_record_bytes"] = static_cast<double>(sizeof(job));
}
BENCHMARK(TrackedJobMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
