// One job's status as the commands show it: its state name, its times, and its JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "hostrecords.h"
#include "vxkernel.h"

namespace gridhost {

const char *stateName(int32_t state);

// A provider time (seconds since 1 January 1960, local time) as "YYYY-MM-DD HH:MM:SS"; empty when unknown.
std::string timeText(double seconds1960);

// "submitted A, started B, ended C", each time as timeText gives it.
std::string timesText(const hostJobStatus &record);

// The job's JSON object. queried is what getJobStatus answered: when it failed, the state is "undetermined"
// and the exit code -1. shown is the status the object carries.
std::string jobStatusJson(vxKernel *kernel, const std::string &jobId, const hostJobStatus &record,
                          const std::string &hosts, vxStatus queried, vxStatus shown);

}  // namespace gridhost
