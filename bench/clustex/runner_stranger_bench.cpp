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
#include <string>
#include <vector>

#include "bench_grid.h"
#include "lsftestgrid.h"

namespace {

enum class stranger { none, silent, garbage };

UnixUser &user()
{
    static UnixUser made('s', "Rl27-bench-pw", "rl27");
    return made;
}

// A batch service of the benchmark's own, with jobrun beside the programs; it outlives the connection to it.
struct PrivateGrid {
    PrivateGrid() { setenv("VX_PATHLIST", (std::string(VX_BIN_DIR) + ";" + VX_LIB_DIR).c_str(), 1); }
    LsfTestGrid service{"host hostA slots=4\nqueue normal\n"};
};

// An LSF connection on the private grid, the user's token, and a stranger that connects when the runner thread
// logs how it starts jobrun (before jobrun exists).
class Grid : private PrivateGrid, public BenchGrid {
public:
    explicit Grid(stranger kind) : BenchGrid(u"LSF", u"lsfplug9"), kind_(kind)
    {
        vxLogService *logs = kernel->ops->logService(kernel);
        logs->ops->setLevel(logs, u"App.vx.clustex.grun", 19, VX_LOG_DEBUG);
        logs->ops->setCapture(logs, &Grid::line, this);
        // The user's jobrun reaches the batch service.
        chmod(service.dir().c_str(), 0755);
        chmod((service.dir() / "sock").c_str(), 0666);
        logOn(user());
    }
    ~Grid()
    {
        // The runners end, and log, while the capture may still use this.
        if (conn)
            gp->table.term(gp, conn);
        conn = nullptr;
        kernel->ops->logService(kernel)->ops->setCapture(kernel->ops->logService(kernel), nullptr, nullptr);
        closeStrangers();
    }

    void endJob(job *jb)
    {
        end(jb);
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
};

void FirstStart(benchmark::State &state, stranger kind)
{
    if (!user().ready()) {
        state.SkipWithError(user().why().c_str());
        return;
    }
    Grid grid(kind);
    for (auto _ : state) {
        job *jb = grid.start(true);
        state.PauseTiming();
        if (!jb)
            state.SkipWithError("the start failed");
        else
            grid.endJob(jb);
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
