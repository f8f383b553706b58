// Run-as-user starts through a grid runner, against a direct start, with the test plug-in and the tests'
// controlled jobrun (tests/fakejobrun/jobrun) as a user made for the run (root only):
//   DirectStart          one startJob straight through the plug-in;
//   FirstRunAsUserStart  the first run-as-user start of a user: runner made, jobrun started, handshake,
//                        "[INIT]", "[STARTJOB]";
//   LaterRunAsUserStart  a later start of the same user: one "[STARTJOB]" on the running jobrun.
// Withdrawing each job (and ending the runner after a first start) is not measured.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

UnixUser &user()
{
    static UnixUser made('b', "Bench-16-pw", "ru16");
    return made;
}

// A connection through the test plug-in that runs run-as-user jobs, and the user's token.
class Grid : public BenchGrid {
public:
    Grid() : BenchGrid(testProvider(), u"fakeplug") { logOn(user()); }

private:
    // The test plug-in's answers and the tests' jobrun first on the path; the provider's name.
    static std::u16string testProvider()
    {
        fakeplugState *fake = controls();
        fakeplugReset(fake);
        fake->acceptJobs = 1;
        fake->flags = RunAsUserJobs;
        setenv("VX_PATHLIST", (std::string(VX_BIN_DIR) + "/../tests/fakejobrun;" + VX_LIB_DIR).c_str(), 1);
        return u"Fake";
    }
};

bool ready(benchmark::State &state)
{
    if (!user().ready()) {
        state.SkipWithError(user().why().c_str());
        return false;
    }
    return true;
}

// Each start is the first: a run-as-user job's withdrawal ends its runner and its jobrun.
void FreshStart(benchmark::State &state, bool asUser)
{
    if (!ready(state))
        return;
    Grid grid;
    for (auto _ : state) {
        job *jb = grid.start(asUser);
        state.PauseTiming();
        if (!jb)
            state.SkipWithError("the start failed");
        else
            grid.end(jb);
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(FreshStart, DirectStart, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(FreshStart, FirstRunAsUserStart, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void LaterRunAsUserStart(benchmark::State &state)
{
    if (!ready(state))
        return;
    Grid grid;
    job *keeper = grid.start(true);   // keeps the runner
    if (!keeper) {
        state.SkipWithError("the first start failed");
        return;
    }
    for (auto _ : state) {
        job *jb = grid.start(true);
        state.PauseTiming();
        if (!jb)
            state.SkipWithError("the start failed");
        else
            grid.end(jb);
        state.ResumeTiming();
    }
    grid.end(keeper);
}
BENCHMARK(LaterRunAsUserStart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
