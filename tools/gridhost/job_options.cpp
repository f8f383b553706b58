#include "job_options.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace gridhost {
namespace {

// The command a job runs when it only holds its host: it keeps the host until freeHost ends it.
constexpr const char *holdingCommand = "sleep";
constexpr const char *holdingArgument = "2147483647";

// The commands that take JOB options, with their options, for giveCommandWords.
std::vector<std::pair<const CLI::App *, JobOptions *>> &jobCommands()
{
    static std::vector<std::pair<const CLI::App *, JobOptions *>> commands;
    return commands;
}

// The job's command line, which the grid hands to /bin/sh, written so that the shell reads every word back
// exactly, whatever it holds. Every character the shell would read is escaped with a backslash, never put in
// apostrophes: the link to a job runner then always has a form that carries the text (between apostrophes,
// where an apostrophe after a backslash stays in the value). The arguments travel as one item of the grid's
// comma list, whose scan toggles on each quote character and counts parentheses: a comma or a semicolon that
// the scan would take as the end of the item goes between double quotes, and so does what a backslash cannot
// carry (a newline, which it would join to the next line, and a backslash at the very end, which the link
// would take for an escape of its closer).
class ShellText {
public:
    void word(const std::string &word)
    {
        if (!text_.empty())
            text_ += ' ';
        if (word.empty())
            text_ += "\"\"";
        for (size_t i = 0; i < word.size(); ++i)
            put(word[i], i + 1 == word.size());
    }
    const std::string &text() const { return text_; }

private:
    void put(char c, bool last)
    {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u >= 0x80 || std::string_view("_-./:=@%+").find(c) != std::string_view::npos) {
            text_ += c;
        } else if ((c == ',' || c == ';') && !singleQuote_ && !doubleQuote_ && depth_ == 0) {
            text_ += std::string("\"") + c + "\"";
        } else if (c == '\n' || (c == '\\' && last)) {
            text_ += c == '\n' ? "\"\n\"" : "\"\\\\\"";
        } else {
            text_ += '\\';
            text_ += c;
            singleQuote_ ^= c == '\'';
            doubleQuote_ ^= c == '"';
            depth_ += c == '(' ? 1 : c == ')' ? -1 : 0;
        }
    }

    std::string text_;
    bool singleQuote_ = false, doubleQuote_ = false;   // the list scan's state
    int depth_ = 0;
};

}  // namespace

void JobOptions::add(CLI::App *sub, CommandWords commandWords)
{
    words = commandWords;
    jobCommands().emplace_back(sub, this);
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
    // Whether a required command was given is checked when the words after "--" are in (giveCommandWords).
    if (words == CommandWords::required)
        sub->add_option("command", command, "-- COMMAND [ARG ...]");
    else if (words == CommandWords::optional)
        sub->add_option("command", command, "-- COMMAND [ARG ...] (default: sleep until freed)");
}

void JobOptions::record(Texts &texts, hostJobParms &p) const
{
    std::vector<std::string> given = command;
    if (given.empty())
        given = {holdingCommand, holdingArgument};
    // The first word is the command; the others, joined by blanks, are the one item of its argument list.
    ShellText program, arguments;
    program.word(given[0]);
    for (size_t i = 1; i < given.size(); ++i)
        arguments.word(given[i]);

    p = hostJobParms{};
    p.size = HOSTJOB_PARMS_FULL_SIZE;
    p.jobName = texts.keep(name, p.jobNameLength);
    p.resources = texts.keep(resources, p.resourcesLength);
    p.command = texts.keep(program.text(), p.commandLength);
    p.arguments = texts.keep(arguments.text(), p.argumentsLength);
    p.jobOptions = texts.keep(jobOptions, p.jobOptionsLength);
    p.armCorrelator = texts.keep(arm, p.armCorrelatorLength);
    p.hosts = texts.keep(hosts, p.hostsLength);
    p.flags = (batch ? HOSTJOB_BATCH : 0u) | (mpi ? HOSTJOB_MPI : 0u) | (restart ? HOSTJOB_RESTART : 0u);
    p.mpiProcesses = mpiProcs;
    p.processesPerHost = procsPerHost;
}

int splitCommandWords(int argc, char **argv, std::vector<std::string> &words)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            words.assign(argv + i + 1, argv + argc);
            return i;
        }
    }
    return argc;
}

void giveCommandWords(const CLI::App &app, const std::vector<std::string> &words)
{
    auto parsed = app.get_subcommands();
    JobOptions *options = nullptr;
    for (const auto &[command, jobOptions] : jobCommands()) {
        if (!parsed.empty() && command == parsed.front())
            options = jobOptions;
    }
    if (!options || options->words == CommandWords::notTaken) {
        if (!words.empty())
            throw CLI::ExtrasError(words);
        return;
    }
    options->command.insert(options->command.end(), words.begin(), words.end());
    if (options->words == CommandWords::required && options->command.empty())
        throw CLI::RequiredError("command");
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
    record(texts, out);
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
