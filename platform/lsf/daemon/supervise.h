// The supervisor of one job: a small process between the service and the job.
// It starts the job as its user, waits for it, and leaves the job's wait status
// in a file of the state folder, so that the status survives the service: a
// service that was stopped or killed while the job ran collects it when it runs
// again. The service starts it as
//
//   lsfbatchd --supervise EXITDIR JOBID
//
// with the job (jobMessage) on descriptor 3, a pipe on descriptor 4, on which
// the supervisor reports "PID <job's pid>" once the job has started, or
// "ERROR <why>", and the folder EXITDIR, open, on descriptor 5 (the name is
// only shown). SIGUSR1 or SIGTERM to the supervisor kills the job's process
// group. The status goes to EXITDIR/JOBID: the wait status in decimal, in a
// regular file of the service's user.
#pragma once

#include <cstdint>
#include <string>

#include "../common/wire.h"
#include "job.h"

namespace lsflocal {

int superviseMain(int argc, char **argv);
// What the supervisor needs of a job to start it.
Message jobMessage(const Job &j);
// The wait status a supervisor recorded for a job in the folder exitsFd; false when there is none (or what is
// there is not a regular file of the service's user).
bool readExitStatus(int exitsFd, int64_t id, int32_t &status);

}  // namespace lsflocal
