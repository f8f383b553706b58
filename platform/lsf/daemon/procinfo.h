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

}  // namespace lsflocal
