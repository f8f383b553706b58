// What a hostile or broken peer costs the local batch service and its clients:
// the time to refuse a requirement nested too deep, the time until a client of a
// stopped or flooded service hears an error, the service's memory held for large
// and unfinished frames. A private service in a temporary folder.
//
//   lsf_limits_bench
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "lsftestgrid.h"
#include "submit_true.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures from the given time point to the moment of the call, so in the printouts below it runs
// after the timed call has already returned.
double ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// Asks F_GETLK whether a read lock over the whole lock file would conflict; if another process
// holds the lock, fl comes back filled with that holder's pid, otherwise 0 is returned, as it is
// when the file cannot be opened.
pid_t servicePid(const std::filesystem::path &state) {
    int fd = open((state / "lsfbatchd.lock").c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    bool held = fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    if (fd >= 0) close(fd);
    return held ? fl.l_pid : 0;
}

// Returns the VmRSS line's number in KiB (stol skips the blanks and stops at " kB"), or -1 when no
// such line is read, for instance once the process is gone.
long rssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The 5-second send and receive limits bound every later read on this socket, so one unanswered
// frame adds at most about 5 s; returns -1 when the connect fails.
int connectTo(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A frame header promising len bytes, then all of them but the last; true when the service answered.
bool unfinished(int fd, uint32_t len, bool readAnswer) {
    // The length goes out little-endian: 31 MiB, 0x01F00000, is sent as the bytes 00 00 F0 01.
    char head[4] = {char(len & 0xff), char((len >> 8) & 0xff), char((len >> 16) & 0xff), char((len >> 24) & 0xff)};
    send(fd, head, 4, MSG_NOSIGNAL);
    std::string chunk(1 << 20, 'x');
    // Sends len - 1 bytes in pieces of at most 1 MiB, stopping at the first failed or empty send;
    // 4 MiB goes out as three pieces of 1 MiB and one of 1 MiB - 1.
    for (uint32_t sent = 0; sent + 1 < len;) {
        ssize_t w = send(fd, chunk.data(), std::min<size_t>(chunk.size(), len - 1 - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += uint32_t(w);
    }
    char answer[256];
    return readAnswer && read(fd, answer, sizeof answer) > 0;
}

}  // namespace

int main() {
    LsfTestGrid grid("host benchhost slots=4\nqueue normal\n");
    std::string cwd = grid.dir().string(), sock = getenv("LSF_LOCAL_SOCKET");
    if (lsb_init(const_cast<char *>("ZOL")) != 0) {
        std::fprintf(stderr, "lsf_limits_bench: %s\n", lsb_sysmsg());
        return 1;
    }
    pid_t service = servicePid(grid.dir() / "state");

    // A 50,000-character prefix and 10,000 nested parentheses; each line also reports whether the
    // service still answers a ping afterwards.
    for (const std::string &deep : {std::string(50000, '!') + "ncpus", std::string(10000, '(') + "ncpus" + std::string(10000, ')')}) {
        auto t = Clock::now();
        LS_LONG_INT id = submitTrue(cwd, {}, deep);
        std::printf("deep requirement (%zu characters): answer %lld, lsberrno %d in %.2f ms; service up: %d\n",
                    deep.size(), static_cast<long long>(id), lsberrno, ms(t), lsflocal_ping());
    }

    // The service is frozen with SIGSTOP so the timed lsb_init can only end by the 2-second
    // time-out, and SIGCONT resumes it.
    setenv("LSF_LOCAL_TIMEOUT", "2", 1);
    kill(service, SIGSTOP);
    auto t = Clock::now();
    int rc = lsb_init(const_cast<char *>("ZOL"));
    std::printf("stopped service, time-out 2 s: answer %d, lsberrno %d after %.0f ms\n", rc, lsberrno, ms(t));
    kill(service, SIGCONT);

    // Each non-blocking socket sends one byte and then stays silent; all 640 stay open while
    // lsb_init is timed.
    std::vector<int> flood;
    for (int i = 0; i < 640; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) send(fd, "\x10", 1, MSG_NOSIGNAL);
        flood.push_back(fd);
    }
    t = Clock::now();
    rc = lsb_init(const_cast<char *>("ZOL"));
    std::printf("640 slow connections of the same user: answer %d, lsberrno %d after %.1f ms\n", rc, lsberrno, ms(t));
    for (int fd : flood) close(fd);
    // The pause comes after the flood's sockets close and before the memory baseline is taken.
    usleep(200000);
    unsetenv("LSF_LOCAL_TIMEOUT");

    long before = rssKb(service);
    std::vector<int> open;
    double slowest = 0;
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        int fd = connectTo(sock);
        open.push_back(fd);
        auto a = Clock::now();
        // answered counts frames whose read returned data; the time of one frame includes up to
        // the 5-second receive limit.
        answered += unfinished(fd, 31u << 20, true);
        slowest = std::max(slowest, ms(a));
    }
    std::printf("10 frames of 31 MiB: %d refused, the slowest after %.1f ms; service memory held %ld KiB\n", answered,
                slowest, rssKb(service) - before);
    // These frames are not read, and their sockets stay open until the closing loop, so the second
    // memory reading includes them.
    for (int i = 0; i < 16; ++i) {
        int fd = connectTo(sock);
        open.push_back(fd);
        unfinished(fd, 4u << 20, false);
    }
    std::printf("16 unfinished frames of 4 MiB: service memory held %ld KiB\n", rssKb(service) - before);
    for (int fd : open) close(fd);
    return 0;
}
