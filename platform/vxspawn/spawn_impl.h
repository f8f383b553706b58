// The launcher's inner state: the extension, process objects, the reaper, and what one launch needs.
#pragma once

#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "vxspawn.h"
#include "vxstandin.h"

namespace spawner {

struct SpawnExt;

struct Process : vxProcess {
    explicit Process(SpawnExt *owner);
    SpawnExt *ext;
    pid_t pid = -1;
    int inFd = -1;    // the child's standard input (VX_SPAWN_STDIN), ours to write
    int outFd = -1;   // the child's output (VX_SPAWN_STDOUT), ours to read
    vxEvent *exitEvent = nullptr;
    // Guarded by the reaper's mutex.
    int pidFd = -1;
    bool ended = false;
    bool detached = false;   // the caller destroyed the object: the reaper frees it
    int32_t status = 0;
};

// One thread for every process of the extension: waits on the processes' pid descriptors and collects each.
struct Reaper {
    ~Reaper();
    // Starts watching a launched process (pidFd set); the reaper owns the descriptor from now on.
    vxStatus add(Process *);
    // The caller is done with the object: freed now when the process has been collected, else when it is.
    void detach(Process *);
    std::mutex mutex;

private:
    void collect(Process *);

    std::unordered_set<Process *> watched;
    vxstandin::EpollThread loop;
};

struct SpawnExt : vxSpawnExt, vxstandin::ExtensionBase {
    Reaper reaper;
};

// What the child is to run, as whom, and with which environment.
struct LaunchPlan {
    std::string program;                 // the file to execute
    std::vector<std::string> arguments;  // argv, the program's word first
    std::vector<std::string> environment;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
    uint32_t flags = 0;
};

// The words of a command line: split on blanks, single quotes group; VX_E_INVALID_PARM for an open quote or none.
vxStatus splitCommand(std::u16string_view line, std::vector<std::u16string> &words);
// The child's environment: the settings copied from `caller` (NAME=value strings), the user's, then the additions.
std::vector<std::string> childEnvironment(char **caller, const std::string &home, const std::string &user,
                                          const std::string &shell,
                                          const std::vector<std::pair<std::string, std::string>> &additions);
// The program a command's first word names: a path as it is, else the first executable file of that name along
// the PATH of the child's environment. Empty when there is none.
std::string resolveProgram(const std::string &word, const std::vector<std::string> &environment);
// Forks and executes the plan. 0 with the child's pid and the caller's ends of its streams; else the status
// and, in `why`, what failed.
vxStatus forkAndExec(const LaunchPlan &, pid_t &pid, int &inFd, int &outFd, std::string &why);

}  // namespace spawner
