// One job's status as the commands show it: its state name, its times, and its JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "hostrecords.h"
#include "output.h"
#include "vxkernel.h"

namespace gridhost {

const char *stateName(int32_t state);

// A provider time (seconds since 1 January 1960, local time) as "YYYY-MM-DD HH:MM:SS"; empty when unknown.
std::string timeText(double seconds1960);

// "submitted A, started B, ended C", each time as timeText gives it.
std::string timesText(const hostJobStatus &record);

// The signal that ended a job, from the exit code getJobStatus gave (JOB_EXIT_SIGNAL plus the signal).
std::optional<int> endSignal(int32_t exitCode);

// How a job's exit code reads: "exit code N", "signal N (SIGNAME)" for a job a signal ended, "no exit code (the
// grid ended it)" for a job without one of its own (the grid ended it before its command ran, or could not run it).
std::string exitText(int32_t exitCode);

// The job's JSON object (exitCode -1 and "signal" for a job a signal ended). queried is what getJobStatus
// answered: when it failed, the state is "undetermined" and the exit code -1. shown is the status the object
// carries.
JsonObject jobStatusObject(vxKernel *kernel, const std::string &jobId, const hostJobStatus &record,
                           const std::string &hosts, vxStatus queried, vxStatus shown);

// jobStatusObject's text.
std::string jobStatusJson(vxKernel *kernel, const std::string &jobId, const hostJobStatus &record,
                          const std::string &hosts, vxStatus queried, vxStatus shown);

class Host;

// Where a job's progress lines go: standard output, or standard error when standard output carries the JSON.
std::ostream &progressOut(Host &host);

// A job ID as the grid numbers its jobs, a whole decimal number from 1 to 2147483647, in its plain form;
// nothing for any other text.
std::optional<std::string> plainJobId(const std::string &text);

// Refuses a text that is no job ID: its message, and with --json the command's object; the exit code.
int refuseJobId(Host &host, const char *command, const std::string &text);

}  // namespace gridhost
