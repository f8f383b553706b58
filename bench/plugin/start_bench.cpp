// Job starts through the plug-in (startJob) on a private local batch service, with a status pass every second
// as the status thread makes one while jobs start (not timed). The host is busy, so every job stays pending and
// the service holds every job started so far.
//
// For each N it prints the mean wall time of a start over all N, over the first and over the last 1,000, and the
// connections to the service and the requests each start took (counted on their way to the C library).
//
//   plugin_start_bench [N ...=1000 10000]
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lsftestgrid.h"
#include "plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> connects{0}, requests{0};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double mean(const std::vector<double> &v, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += v[i];
    return to > from ? sum / double(to - from) : 0;
}

int run(int jobs) {
    LsfTestGrid grid("host benchhost slots=4\nqueue normal\n");
    if (lsb_init(const_cast<char *>("ZOL")) != 0 || lsflocal_set_host_status("benchhost", HOST_STAT_BUSY) != 0) {
        std::fprintf(stderr, "plugin_start_bench: the service did not start: %s\n", lsb_sysmsg());
        return 1;
    }
    providerContext *context = nullptr;
    pluginConnection *connection = nullptr;
    connectParms parms{};
    parms.size = sizeof parms;
    if (initGrid(nullptr, nullptr, nullptr, &context) != PROVIDER_OK ||
        context->connectGrid(context, nullptr, &parms, &connection) != PROVIDER_OK) {
        std::fprintf(stderr, "plugin_start_bench: the plug-in did not start\n");
        return 1;
    }
    std::string command = "true", cwd = grid.dir().string();
    std::vector<double> each;
    each.reserve(size_t(jobs));
    long connects0 = connects, requests0 = requests;
    auto lastPass = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        if (Clock::now() - lastPass >= std::chrono::seconds(1)) {
            long c = connects, r = requests;
            context->jobStatusCheck(context, connection);
            connects0 += connects - c;
            requests0 += requests - r;
            lastPass = Clock::now();
        }
        jobDesc job{};
        job.size = sizeof job;
        job.command = providerText{command.data(), int32_t(command.size())};
        jobHandle *handle = nullptr;
        auto a = Clock::now();
        int32_t result = context->startJob(context, connection, &job, &handle);
        each.push_back(ms(Clock::now() - a));
        if (result != PROVIDER_OK) {
            std::fprintf(stderr, "plugin_start_bench: start %d gave %d: %s\n", i, result, lsb_sysmsg());
            return 1;
        }
    }
    size_t n = each.size(), window = std::min<size_t>(n, 1000);
    std::printf("%d starts: %.3f ms per start (first %zu %.3f, last %zu %.3f); %.2f connections and %.2f requests "
                "per start\n",
                jobs, mean(each, 0, n), window, mean(each, 0, window), window, mean(each, n - window, n),
                double(connects - connects0) / double(n), double(requests - requests0) / double(n));
    context->disconnectGrid(context, connection);
    context->termGrid(context);
    grid.restart(); // its jobs never ran: it stops without killing them one by one
    return 0;
}

} // namespace

// The library's connections and requests, counted on their way to the C library (exported, so that they stand in
// front of the C library's for the client library too).
extern "C" __attribute__((visibility("default"))) int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    static auto real = reinterpret_cast<int (*)(int, const struct sockaddr *, socklen_t)>(dlsym(RTLD_NEXT, "connect"));
    ++connects;
    return real(fd, addr, len);
}

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void *data, size_t size, int flags) {
    static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t, int)>(dlsym(RTLD_NEXT, "send"));
    ++requests;
    return real(fd, data, size, flags);
}

int main(int argc, char **argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {1000, 10000};
    for (int jobs : sizes) {
        if (jobs <= 0) {
            std::fprintf(stderr, "usage: plugin_start_bench [N ...]\n");
            return 2;
        }
        if (run(jobs) != 0)
            return 1;
    }
    return 0;
}
