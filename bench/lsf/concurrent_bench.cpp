// Submissions from several processes at once to a private local batch service, each timed from the call to its
// answer (a job is answered only once it is stored). With "busy", another process keeps the disk of the state
// folder busy meanwhile: it rewrites a 64 MiB file a MiB at a time, each MiB flushed to disk. The host is busy,
// so the jobs stay pending.
//
//   lsf_concurrent_bench [SUBMISSIONS=1000] [PROCESSES=8] [busy|quiet=busy]
//
// Prints the mean, median, 99th percentile and maximum time of a submission over all of them, and the wall time
// from the first submission to the last answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lsftestgrid.h"
#include "submit_true.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Rewrites a 64 MiB file a MiB at a time, each flushed to disk, until killed.
[[noreturn]] void keepDiskBusy(const std::string &path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string block(1 << 20, 'b');
    for (off_t at = 0; fd >= 0; at = (at + off_t(block.size())) % (64 << 20)) {
        if (::pwrite(fd, block.data(), block.size(), at) < 0 || ::fdatasync(fd) != 0) break;
    }
    _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    int submissions = argc > 1 ? std::atoi(argv[1]) : 1000;
    int processes = argc > 2 ? std::atoi(argv[2]) : 8;
    bool busy = argc <= 3 || std::strcmp(argv[3], "busy") == 0;
    if (submissions <= 0 || processes <= 0 || (!busy && std::strcmp(argv[3], "quiet") != 0)) {
        std::fprintf(stderr, "usage: lsf_concurrent_bench [SUBMISSIONS] [PROCESSES] [busy|quiet]\n");
        return 2;
    }
    LsfTestGrid grid("host benchhost slots=4\nqueue normal\n");
    std::string cwd = grid.dir().string();
    if (lsb_init(const_cast<char *>("ZOL")) != 0 || lsflocal_set_host_status("benchhost", HOST_STAT_BUSY) != 0) {
        std::fprintf(stderr, "lsf_concurrent_bench: %s\n", lsb_sysmsg());
        return 1;
    }
    pid_t writer = -1;
    if (busy) {
        writer = ::fork();
        if (writer == 0) keepDiskBusy((grid.dir() / "busy").string());
        ::sleep(1);  // under way before the first submission
    }
    // Each process writes the times of its submissions (milliseconds, as doubles) into a pipe of its own.
    std::vector<std::pair<pid_t, int>> workers;
    auto start = Clock::now();
    for (int p = 0; p < processes; ++p) {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        int share = submissions / processes + (p < submissions % processes ? 1 : 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::vector<double> times;
            for (int i = 0; i < share; ++i) {
                auto a = Clock::now();
                if (submitTrue(cwd) <= 0) {
                    std::fprintf(stderr, "lsf_concurrent_bench: a submission failed: %s\n", lsb_sysmsg());
                    _exit(1);
                }
                times.push_back(ms(Clock::now() - a));
            }
            size_t bytes = times.size() * sizeof(double);
            _exit(::write(fds[1], times.data(), bytes) == ssize_t(bytes) ? 0 : 1);
        }
        ::close(fds[1]);
        workers.emplace_back(pid, fds[0]);
    }
    std::vector<double> all;
    bool failed = false;
    for (auto [pid, fd] : workers) {
        double t;
        while (::read(fd, &t, sizeof t) == ssize_t(sizeof t)) all.push_back(t);
        ::close(fd);
        int st = 0;
        ::waitpid(pid, &st, 0);
        failed |= !WIFEXITED(st) || WEXITSTATUS(st) != 0;
    }
    double wall = ms(Clock::now() - start);
    if (writer > 0) {
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
    }
    if (failed || all.empty()) return 1;
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double t : all) sum += t;
    std::printf("%zu submissions from %d processes (disk %s): mean %.3f ms, median %.3f, p99 %.3f, max %.3f; "
                "wall %.1f ms\n",
                all.size(), processes, busy ? "busy" : "quiet", sum / double(all.size()), all[all.size() / 2],
                all[all.size() * 99 / 100], all.back(), wall);
    grid.restart();  // its jobs never ran: it stops without killing them one by one
    return 0;
}
