// Tracked jobs through clustex with the test plug-in:
//   StartTrackedJobs   the time of one startJob (1,000 per round), plug-in included;
//   StatusPass/N       one status pass that reports N tracked jobs running, with its complexity;
//   TrackedJobMemory   the heap a tracked job holds (clustex's record, ID, event and track entry, and the
//                      test plug-in's own job node), as a counter.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "clustex.h"
#include "fakeplug.h"
#include "jobs.h"
#include "providers.h"

extern "C" {
gridParms *clustex(vxKernel *kernel, vxErrorContext *errObj);
int32_t vxextent(vxKernel *kernel);
}

namespace {

// A kernel, clustex and a connection through the test plug-in that accepts jobs.
class Grid {
public:
    Grid()
    {
        char message[512] = {};
        int32_t capacity = sizeof message;
        char *argv[] = {program, nullptr};
        kernel = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
        vxextent(kernel);
        errors = kernel->ops->createErrorContext(kernel);
        gp = clustex(kernel, errors);
        // A poll an hour apart: only the passes a benchmark makes itself are measured.
        gp->pollDelay = 3600;
        initParms p{};
        p.size = sizeof p;
        p.providerName = u"Fake";
        p.providerNameLength = 4;
        p.moduleName = u"fakeplug";
        p.moduleNameLength = 8;
        gp->table.init(gp, &p, &conn, errors);
    }
    ~Grid()
    {
        if (conn)
            gp->table.term(gp, conn);
        destroy(gp);
        errors->ops->destroy(errors);
        void *module = nullptr;
        kernelShutdown(kernel, nullptr, &module);
        setModuleKernel(nullptr);
    }

    job *start()
    {
        job *made = nullptr;
        gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors);
        return made;
    }

    char program[8] = "bench";
    vxKernel *kernel = nullptr;
    vxErrorContext *errors = nullptr;
    gridParms *gp = nullptr;
    providerConn *conn = nullptr;
    std::u16string command = u"/bin/true";
    hostJobParms parms = [this] {
        hostJobParms p{};
        p.size = HOSTJOB_PARMS_BASE_SIZE;
        p.command = command.data();
        p.commandLength = static_cast<int32_t>(command.size());
        return p;
    }();
};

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
}

void StartTrackedJobs(benchmark::State &state)
{
    prepare();
    Grid grid;
    std::vector<job *> jobs;
    jobs.reserve(1000);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            jobs.push_back(grid.start());
        state.PauseTiming();
        for (job *jb : jobs)
            destroyJobInternal(grid.gp, jb, false, nullptr);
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
    Grid grid;
    const auto n = static_cast<int>(state.range(0));
    std::vector<job *> jobs;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        jobs.push_back(grid.start());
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
        destroyJobInternal(grid.gp, jb, false, nullptr);
}
BENCHMARK(StatusPass)->RangeMultiplier(10)->Range(100, 10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void TrackedJobMemory(benchmark::State &state)
{
    prepare();
    Grid grid;
    constexpr int n = 10000;
    std::vector<job *> jobs;
    jobs.reserve(n);
    double perJob = 0;
    for (auto _ : state) {
        size_t before = mallinfo2().uordblks;
        for (int i = 0; i < n; ++i)
            jobs.push_back(grid.start());
        size_t after = mallinfo2().uordblks;
        perJob = static_cast<double>(after - before) / n;
        state.PauseTiming();
        for (job *jb : jobs)
            destroyJobInternal(grid.gp, jb, false, nullptr);
        jobs.clear();
        state.ResumeTiming();
    }
    state.counters["bytes_per_job"] = perJob;
    state.counters["job_record_bytes"] = static_cast<double>(sizeof(job));
}
BENCHMARK(TrackedJobMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
