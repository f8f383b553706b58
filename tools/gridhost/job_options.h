// The JOB options of the commands that start a job (slots, gethost, run, submit) and the hostJobParms they make.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "grid_session.h"
#include "host.h"
#include "providers.h"

namespace gridhost {

// The token of the user a job runs as (--as-user), released when it goes: after the session, whose job runners
// may still use it.
class UserToken {
public:
    explicit UserToken(Host &host) : host_(host) {}
    ~UserToken();
    UserToken(const UserToken &) = delete;
    UserToken &operator=(const UserToken &) = delete;
    void *token = nullptr;

private:
    Host &host_;
};

// Whether a command is taken, and whether it must be given. A job given no command holds its host: it sleeps
// until freed.
enum class CommandWords { notTaken, optional, required };

struct JobOptions {
    std::string name, resources, jobOptions, arm, hosts, asUser, userPasswordEnv;
    bool batch = false, mpi = false, restart = false;
    int mpiProcs = 0, procsPerHost = 0;
    std::vector<std::string> command;   // the program and its arguments
    CommandWords words = CommandWords::notTaken;

    void add(CLI::App *sub, CommandWords commandWords);

    // The job's parameters, pointing into texts, with the command's words written for the shell (every command
    // can be passed on).
    void record(Texts &texts, hostJobParms &out) const;

    // The checks and the record of a command that starts a job: exitOk, or exitFailure for options that do
    // not go together or a user whose password is refused. With --as-user the user's token is made (its
    // password read from the --user-password-env variable) and the job asks to run as that user. Each refusal
    // prints its message naming the command.
    int prepare(Host &host, const char *commandName, Texts &texts, hostJobParms &out, UserToken &user) const;
};

// The words after the first "--" of gridhost's command line are the job's command as given: the command-line
// parser never reads them, since it would take a word in brackets ("[ -f x ]", "[a,b]") for a list of values.
// Returns how many arguments come before that "--" (argc when there is none) and puts what follows it in words.
int splitCommandWords(int argc, char **argv, std::vector<std::string> &words);
// Hands those words to the job options of the parsed command, after the words it was given before "--". Throws
// the parser's error when the command takes no words and got some, or must be given a command and has none.
void giveCommandWords(const CLI::App &app, const std::vector<std::string> &words);

}  // namespace gridhost
