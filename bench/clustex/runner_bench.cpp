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

#include "clustex.h"
#include "fakeplug.h"
#include "jobs.h"
#include "providers.h"
#include "unix_user.h"

extern "C" {
gridParms *clustex(vxKernel *kernel, vxErrorContext *errObj);
int32_t vxextent(vxKernel *kernel);
}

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

// A kernel, clustex, a connection through the test plug-in that runs run-as-user jobs, and the user's token.
class Grid {
public:
    Grid()
    {
        fakeplugState *fake = controls();
        fakeplugReset(fake);
        fake->acceptJobs = 1;
        fake->flags = RunAsUserJobs;
        setenv("VX_PATHLIST", (std::string(VX_BIN_DIR) + "/../tests/fakejobrun;" + VX_LIB_DIR).c_str(), 1);
        char message[512] = {};
        int32_t capacity = sizeof message;
        char *argv[] = {program, nullptr};
        kernel = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
        vxextent(kernel);
        errors = kernel->ops->createErrorContext(kernel);
        gp = clustex(kernel, errors);
        initParms p{};
        p.size = sizeof p;
        p.providerName = u"Fake";
        p.providerNameLength = 4;
        p.moduleName = u"fakeplug";
        p.moduleNameLength = 8;
        p.timeout = 30;
        gp->table.init(gp, &p, &conn, errors);
        std::u16string name = user().name16(), password = user().password16();
        securityLogon(gp->security, name.data(), static_cast<int32_t>(name.size()), password.data(),
                      static_cast<int32_t>(password.size()), &parms.securityToken, nullptr);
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

    job *start(bool asUser)
    {
        parms.flags = asUser ? HOSTJOB_RUN_AS_USER : 0;
        job *made = nullptr;
        if (gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors) != VX_OK)
            made = nullptr;
        return made;
    }
    void end(job *jb) { destroyJobInternal(gp, jb, false, nullptr); }

    char program[8] = "bench";
    vxKernel *kernel = nullptr;
    vxErrorContext *errors = nullptr;
    gridParms *gp = nullptr;
    providerConn *conn = nullptr;
    std::u16string command = u"/bin/true";
    hostJobParms parms = [this] {
        hostJobParms p{};
        p.size = HOSTJOB_PARMS_FULL_SIZE;
        p.command = command.data();
        p.commandLength = static_cast<int32_t>(command.size());
        return p;
    }();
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
