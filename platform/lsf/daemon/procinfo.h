// What /proc tells about a process: its start time (against reuse of its
// number) and whether it has ended.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace lsflocal {

struct ProcInfo {
    uint64_t startTime = 0;  // clock ticks after boot
    bool zombie = false;
};

bool readProcInfo(pid_t pid, ProcInfo &out);

// Sends sig to pid only while it is the process that started at startTime: a descriptor of the process (pidfd) is
// taken first, then its start time compared, and the signal goes through the descriptor, so a number that passed
// to another process is never signalled. 0 when sent; ESRCH when that process is gone; else the error.
int signalProcess(pid_t pid, uint64_t startTime, int sig);

}  // namespace lsflocal
