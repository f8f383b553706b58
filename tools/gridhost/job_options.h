// The JOB options of the commands that start a job (slots, gethost, run, submit) and the hostJobParms they make.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "grid_session.h"
#include "providers.h"

namespace gridhost {

// Whether a command is taken, and whether it must be given. A job given no command holds its host: it sleeps
// until freed.
enum class CommandWords { notTaken, optional, required };

struct JobOptions {
    std::string name, resources, jobOptions, arm, hosts, asUser;
    bool batch = false, mpi = false, restart = false;
    int mpiProcs = 0, procsPerHost = 0;
    std::vector<std::string> command;   // the program and its arguments
    CommandWords words = CommandWords::notTaken;

    void add(CLI::App *sub, CommandWords commandWords);

    // The job's parameters, pointing into texts; false (with a message) when the command cannot be passed on.
    bool record(Texts &texts, hostJobParms &out) const;

    // The checks and the record of a command that starts a job: exitOk, or the exit code of the refusal
    // (exitNotAvailable for --as-user, which is not available yet; exitFailure for a command that cannot be
    // passed on). Each refusal prints its message naming the command.
    int prepare(const char *commandName, Texts &texts, hostJobParms &out) const;
};

}  // namespace gridhost
