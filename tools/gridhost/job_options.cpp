#include "job_options.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

namespace gridhost {
namespace {

// The command a job runs when it only holds its host: it keeps the host until freeHost ends it.
constexpr const char *holdingCommand = "sleep";
constexpr const char *holdingArgument = "2147483647";

// One word of the job's command line, which the batch service hands to /bin/sh: a word with characters the
// shell would read is put in apostrophes. The argument list keeps apostrophes as they are, but one inside
// a word could not be written so that both the list and the shell read it back.
std::optional<std::string> shellWord(const std::string &word)
{
    if (word.find('\'') != std::string::npos)
        return std::nullopt;
    bool plain = !word.empty();
    for (char c : word)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-./:=@%+").find(c) != std::string_view::npos))
            plain = false;
    return plain ? word : "'" + word + "'";
}

}  // namespace

void JobOptions::add(CLI::App *sub, CommandWords commandWords)
{
    words = commandWords;
    sub->add_option("--name", name, "job name");
    sub->add_option("--resources", resources, "resource requirements (a comma list)");
    sub->add_option("--job-options", jobOptions, "the job's provider options (KEY=value items)");
    sub->add_option("--arm", arm, "ARM correlator, Base64");
    sub->add_flag("--batch", batch, "a batch job");
    sub->add_flag("--mpi", mpi, "an MPI job");
    sub->add_flag("--restart", restart, "a restartable job");
    sub->add_option("--hosts", hosts, "candidate hosts (a comma list)");
    sub->add_option("--mpi-procs", mpiProcs, "MPI processes")->check(CLI::NonNegativeNumber);
    sub->add_option("--procs-per-host", procsPerHost, "processes per host")->check(CLI::NonNegativeNumber);
    sub->add_option("--as-user", asUser, "run as this user");
    sub->add_option("--user-password-env", userPasswordEnv,
                    "environment variable that holds the --as-user user's password");
    if (words == CommandWords::required)
        sub->add_option("command", command, "-- COMMAND [ARG ...]")->required();
    else if (words == CommandWords::optional)
        sub->add_option("command", command, "-- COMMAND [ARG ...] (default: sleep until freed)");
}

bool JobOptions::record(Texts &texts, hostJobParms &p) const
{
    std::vector<std::string> given = command;
    if (given.empty())
        given = {holdingCommand, holdingArgument};
    std::vector<std::string> quoted;
    for (const std::string &word : given) {
        std::optional<std::string> shellText = shellWord(word);
        if (!shellText) {
            std::cerr << "gridhost: an apostrophe in a command word cannot be passed on: " << word << "\n";
            return false;
        }
        quoted.push_back(*shellText);
    }
    // The command's words become the command and its comma list of arguments.
    std::string arguments;
    for (size_t i = 1; i < quoted.size(); ++i)
        arguments += (i > 1 ? "," : "") + quoted[i];

    p = hostJobParms{};
    p.size = HOSTJOB_PARMS_FULL_SIZE;
    p.jobName = texts.keep(name, p.jobNameLength);
    p.resources = texts.keep(resources, p.resourcesLength);
    p.command = texts.keep(quoted.empty() ? std::string() : quoted[0], p.commandLength);
    p.arguments = texts.keep(arguments, p.argumentsLength);
    p.jobOptions = texts.keep(jobOptions, p.jobOptionsLength);
    p.armCorrelator = texts.keep(arm, p.armCorrelatorLength);
    p.hosts = texts.keep(hosts, p.hostsLength);
    p.flags = (batch ? HOSTJOB_BATCH : 0u) | (mpi ? HOSTJOB_MPI : 0u) | (restart ? HOSTJOB_RESTART : 0u);
    p.mpiProcesses = mpiProcs;
    p.processesPerHost = procsPerHost;
    return true;
}

UserToken::~UserToken()
{
    if (token)
        securityReleaseToken(host_.kernel()->ops->security(host_.kernel()), token);
}

int JobOptions::prepare(Host &host, const char *commandName, Texts &texts, hostJobParms &out, UserToken &user) const
{
    if (asUser.empty() != userPasswordEnv.empty()) {
        std::cerr << "gridhost: " << commandName << ": --as-user and --user-password-env go together\n";
        return exitFailure;
    }
    if (!record(texts, out))
        return exitFailure;
    if (asUser.empty())
        return exitOk;

    // The password comes from the environment variable the user named, never from the command line. It is read
    // once and taken out of the environment, so neither jobrun, which gets the launcher's copy of ZOL_* and
    // other settings, nor the jobs it submits with its environment, ever see it.
    std::string secret;
    if (!takeVariable(userPasswordEnv, secret)) {
        std::cerr << "gridhost: " << commandName << ": the variable " << userPasswordEnv << " is not set\n";
        return exitFailure;
    }
    Texts credentials;
    int32_t nameLength = 0, passwordLength = 0;
    const char16_t *name = credentials.keep(asUser, nameLength);
    const char16_t *password = credentials.keep(secret, passwordLength);
    wipe(secret);
    vxStatus status = securityLogon(host.kernel()->ops->security(host.kernel()), name, nameLength, password,
                                    passwordLength, &user.token, host.errors());
    credentials.wipe();
    if (status != VX_OK) {
        user.token = nullptr;
        host.printFailure(std::string(commandName) + ": user " + asUser + " cannot log on", status);
        return exitFailure;
    }
    out.flags |= HOSTJOB_RUN_AS_USER;
    out.securityToken = user.token;
    return exitOk;
}

}  // namespace gridhost
