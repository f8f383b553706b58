// How Slurm's answers read as LSF's: job states and why a job ended, pending
// reasons, node and partition states, Slurm's error numbers, and where a job
// may run. Nothing here asks the cluster: the Slurm back end feeds these its records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"

namespace lsflocal::slurm {

struct JobState {
    int32_t status = 0;    // JOB_STAT_*
    int32_t exitInfo = 0;  // TERM_*
    bool started = false;  // it has run: its start time and hosts count
    bool ended = false;    // its end time counts
};
// jobState: Slurm's job_state (base and flags); priority 0 holds a pending job; hasNodes: nodes were allocated.
JobState jobStateOf(uint32_t jobState, uint32_t priority, bool hasNodes);

// The exit status of a job that ended, from Slurm's exit field and state reason: the field itself when it is a
// wait status (an exit code, or the signal that ended the job); 0, no exit code of its own, for a job Slurm could
// not launch: its reason is JobLaunchFailure and no signal ended it, or its field holds a Slurm error number
// rather than a wait status (4021, ESLURMD_IO_ERROR: the job's output could not be opened).
int32_t exitStatusOf(uint32_t exitField, uint16_t stateReason);

// The pending reason of Slurm's state_reason; 0 for none.
int32_t pendingReasonOf(uint16_t slurmReason);
// Slurm's reason number of a pending reason this library made, or -1.
int32_t slurmReasonOf(int32_t pendingReason);

// HOST_STAT_* bits of a node; allocCpus of cpus are in use (Slurm's allocated CPU count of the node, 0 when
// it gave none). A node is full when every CPU is allocated.
int32_t hostStatusOf(uint32_t nodeState, uint32_t allocCpus, uint32_t cpus);
// Whether a node's state means that nothing answers on it (LIM_UNAVAIL).
bool nodeUnavailable(uint32_t nodeState);
// QUEUE_STAT_* bits of a partition's state_up.
int32_t queueStatusOf(uint16_t stateUp);

// Slurm's time limit in minutes for a run limit in seconds (0: none, NO_VAL).
uint32_t timeLimitOf(int32_t runLimitSeconds);

// What a failed call was doing: Slurm's numbers mean different LSF errors for each.
enum class Call { Connect, Submit, Query, Kill, Reserve, Unreserve };
// The LSF error of Slurm's error number (slurm_get_errno) for the call, Slurm's text in the detail.
Status statusOf(int slurmErrno, Call call);

// Where a job may run. asked: LSF's asked hosts ("name!" must be among the job's hosts, "others" allows any
// other host); nodes: every node; eligible[i]: nodes[i] satisfies the resource requirement. Sets required
// and excluded (node names joined by ","); LSBE_BAD_HOST for an asked host that is no node,
// LSBE_NO_ENOUGH_HOST when no node or a host the job must have is left.
Status placementOf(const std::vector<std::string> &asked, const std::vector<std::string> &nodes,
                   const std::vector<bool> &eligible, std::string &required, std::string &excluded);

}  // namespace lsflocal::slurm
