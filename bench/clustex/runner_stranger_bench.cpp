// The first run-as-user start of a user end to end (runner made, the real jobrun started, handshake, "[INIT]",
// "[STARTJOB]" through lsfplug9 on a private local grid), as a user made for the run (root only), with a local
// stranger connected to the runner's port before jobrun:
//   NoStranger        nobody else connects;
//   SilentStranger    a connection that sends nothing and stays open;
//   GarbageStranger   a connection that sends 64 bytes that are no handshake.
// The job is /bin/true; withdrawing it (and so ending the runner and jobrun) is not measured.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clustex.h"
#include "jobs.h"
#include "lsftestgrid.h"
#include "providers.h"
#include "unix_user.h"

extern "C" {
gridParms *clustex(vxKernel *kernel, vxErrorContext *errObj);
int32_t vxextent(vxKernel *kernel);
}

namespace {

enum class stranger { none, silent, garbage };

UnixUser &user()
{
    static UnixUser made('s', "Rl27-bench-pw", "rl27");
    return made;
}

// A kernel, clustex, an LSF connection on a private grid, the user's token, and a stranger that connects when the
// runner thread logs how it starts jobrun (before jobrun exists).
class Grid {
public:
    explicit Grid(stranger kind) : kind_(kind)
    {
        grid = std::make_unique<LsfTestGrid>("host hostA slots=4\nqueue normal\n");
        setenv("VX_PATHLIST", (std::string(VX_BIN_DIR) + ";" + VX_LIB_DIR).c_str(), 1);
        char message[512] = {};
        int32_t capacity = sizeof message;
        char *argv[] = {program, nullptr};
        kernel = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
        vxextent(kernel);
        vxLogService *logs = kernel->ops->logService(kernel);
        logs->ops->setLevel(logs, u"App.vx.clustex.grun", 19, VX_LOG_DEBUG);
        logs->ops->setCapture(logs, &Grid::line, this);
        errors = kernel->ops->createErrorContext(kernel);
        gp = clustex(kernel, errors);
        initParms p{};
        p.size = sizeof p;
        p.providerName = u"LSF";
        p.providerNameLength = 3;
        p.moduleName = u"lsfplug9";
        p.moduleNameLength = 8;
        p.timeout = 30;
        gp->table.init(gp, &p, &conn, errors);
        chmod(grid->dir().c_str(), 0755);
        chmod((grid->dir() / "sock").c_str(), 0666);
        std::u16string name = user().name16(), password = user().password16();
        securityLogon(gp->security, name.data(), static_cast<int32_t>(name.size()), password.data(),
                      static_cast<int32_t>(password.size()), &parms.securityToken, nullptr);
    }
    ~Grid()
    {
        if (conn)
            gp->table.term(gp, conn);
        closeStrangers();
        securityReleaseToken(gp->security, parms.securityToken);
        destroy(gp);
        kernel->ops->logService(kernel)->ops->setCapture(kernel->ops->logService(kernel), nullptr, nullptr);
        errors->ops->destroy(errors);
        void *module = nullptr;
        kernelShutdown(kernel, nullptr, &module);
        setModuleKernel(nullptr);
        grid.reset();
    }

    job *start()
    {
        job *made = nullptr;
        if (gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors) != VX_OK)
            made = nullptr;
        return made;
    }
    void end(job *jb)
    {
        gp->table.destroyJob(gp, jb, errors);
        closeStrangers();
    }

private:
    static void line(void *self, const char16_t *, int32_t, const char16_t *message, int32_t length)
    {
        static const std::u16string starting = u"jobRunnerThread: starting grid runner with command str=>";
        std::u16string text(message, static_cast<size_t>(length));
        size_t at = text.find(u" -port=");
        auto *grid = static_cast<Grid *>(self);
        if (grid->kind_ == stranger::none || text.rfind(starting, 0) != 0 || at == std::u16string::npos)
            return;
        int port = 0;
        for (size_t i = at + 7; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
            port = 10 * port + (text[i] - u'0');
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && grid->kind_ == stranger::garbage) {
            std::vector<uint8_t> junk(64, 0xa5);
            (void)!send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        }
        grid->strangers_.push_back(fd);
    }
    void closeStrangers()
    {
        for (int fd : strangers_)
            close(fd);
        strangers_.clear();
    }

    stranger kind_;
    std::vector<int> strangers_;
    std::unique_ptr<LsfTestGrid> grid;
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
        p.flags = HOSTJOB_RUN_AS_USER;
        return p;
    }();
};

void FirstStart(benchmark::State &state, stranger kind)
{
    if (!user().ready()) {
        state.SkipWithError(user().why().c_str());
        return;
    }
    Grid grid(kind);
    for (auto _ : state) {
        job *jb = grid.start();
        state.PauseTiming();
        if (!jb)
            state.SkipWithError("the start failed");
        else
            grid.end(jb);
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(FirstStart, NoStranger, stranger::none)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(FirstStart, SilentStranger, stranger::silent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK_CAPTURE(FirstStart, GarbageStranger, stranger::garbage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
