#include "procinfo.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace lsflocal {

bool readProcInfo(pid_t pid, ProcInfo &out) {
    if (pid <= 0) return false;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    char state = 0;
    rest >> state;
    // Fields 4..21 come before the start time (field 22).
    for (int i = 4; i <= 21; ++i)
        if (!(rest >> field)) return false;
    uint64_t start = 0;
    if (!(rest >> start)) return false;
    out.startTime = start;
    out.zombie = state == 'Z' || state == 'X';
    return true;
}

int signalProcess(pid_t pid, uint64_t startTime, int sig) {
    if (pid <= 0) return ESRCH;
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno != ENOSYS) return errno;
    ProcInfo pi;
    int rc = ESRCH;
    if (readProcInfo(pid, pi) && pi.startTime == startTime) {
        // Without pidfd (an older kernel) the number alone, right after the look.
        bool sent = fd >= 0 ? ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 : ::kill(pid, sig) == 0;
        rc = sent ? 0 : errno;
    }
    if (fd >= 0) ::close(fd);
    return rc;
}

}  // namespace lsflocal
