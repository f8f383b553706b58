#include "procinfo.h"

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace lsflocal
