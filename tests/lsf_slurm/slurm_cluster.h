// The one-node Slurm of this test program (scripts/slurm-up.sh in a fresh folder, stopped at the end), what
// Slurm itself says about a job, gridhost runs, and counts of the library's job queries. Jobs are submitted and
// read through the library with the helpers of its own tests (lsftest.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

#include "lsftest.h"

namespace slurmtest {

// Why the cluster is not there (empty when it runs); its folder and its node.
const std::string &unavailable();
const std::string &clusterDir();
const std::string &nodeName();
int nodeCpus();

#define SKIP_WITHOUT_SLURM()                                              \
    do {                                                                  \
        if (!slurmtest::unavailable().empty())                            \
            GTEST_SKIP() << "no Slurm: " << slurmtest::unavailable();     \
    } while (0)

// Calls of libslurm's job queries this process made (the library's included): every job, one job, a user's
// jobs, job step queries (what the library asks to learn whether anything changed), the queries slurmctld
// answered "no change", federation queries (libslurm's own before a job query that does not ask for the local
// cluster's view alone included), and the job records of another user than this process's that answers held.
extern std::atomic<int> loadJobsCalls, loadJobCalls, loadJobUserCalls, jobStepCalls, noChangeAnswers, federationCalls;
extern std::atomic<long> othersRecords;

// Waits until slurmctld has changed no job for more than a second (at most 20 s); false when it never was.
bool waitUntilStill();

// Submits a job for another user (as root); its ID, or -1.
int64_t submitFor(uid_t uid, gid_t gid, time_t begin);

// A job as Slurm's own record has it (slurm_load_job).
struct SlurmJob {
    bool found = false;
    uint32_t state = 0, exitCode = 0, numTasks = 0, timeLimit = 0, userId = 0;
    uint16_t tasksPerNode = 0, shared = 0, requeue = 0, reason = 0, restarts = 0;
    int64_t eligibleTime = 0;
    std::string name, partition, nodes, reqNodes, excNodes, stdOut, stdErr, workDir, account, command;
};
SlurmJob slurmJob(int64_t id);

// lsb_addreservation of one slot on the node for user, from begin for an hour: 0 or -1 (lsberrno).
int reserveSlot(const std::string &user, long long begin, std::string &id);

// Another value of a setting of the cluster's slurm.conf for one test ("MinJobAge", "2"): slurmctld reads its
// configuration again with it, and again with the old value at the test's end. ok() says whether slurmctld took it.
class ScopedClusterSetting {
public:
    ScopedClusterSetting(const std::string &name, const std::string &value);
    ~ScopedClusterSetting();
    ScopedClusterSetting(const ScopedClusterSetting &) = delete;
    ScopedClusterSetting &operator=(const ScopedClusterSetting &) = delete;
    bool ok() const { return ok_; }

private:
    std::string name_, old_;
    bool ok_ = false;
};

// A setting of this process's environment for the gridhost runs of one test, restored at its end.
class ScopedSetting {
public:
    ScopedSetting(const char *name, const std::string &value);
    ~ScopedSetting();
    ScopedSetting(const ScopedSetting &) = delete;
    ScopedSetting &operator=(const ScopedSetting &) = delete;

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// gridhost started in the background (in the folder cwd, when given), its standard output and error in a file.
class Gridhost {
public:
    explicit Gridhost(const std::vector<std::string> &args, const std::string &cwd = "");
    ~Gridhost();
    std::string output() const;
    // Waits until the output holds text (false when gridhost ended first or after a minute).
    bool waitFor(const std::string &text) const;
    int wait();  // exit code; 128 + signal when killed
    void signal(int number) const;
    static int run(const std::vector<std::string> &args, std::string &output);

private:
    int pid_ = -1;
    std::string outPath_;
    int code_ = -1;
};

}  // namespace slurmtest
