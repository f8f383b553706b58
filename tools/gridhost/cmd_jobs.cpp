// gridhost run, submit and kill: a command run on the grid and followed to its end, a command handed to
// the grid untracked, and a job withdrawn by its ID.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "gridparms.h"
#include "host.h"
#include "hostrecords.h"
#include "jobs.h"
#include "output.h"
#include "providers.h"

namespace gridhost {
namespace {

// Exit code of `run` when the grid failed the job (it never ran, or its end is unknown).
constexpr int exitGridFailed = 125;

// The end statuses of a job as clustex gives them.
constexpr vxStatus jobAbnormal = 0x81ffe806u;   // it ended unsuccessfully after running
constexpr vxStatus jobFailed = 0x81ffe803u;     // it ended without having run

// The JOB options of a command.
struct JobArgs {
    std::string name, resources, jobOptions, arm, hosts, asUser;
    bool batch = false, mpi = false, restart = false;
    int mpiProcs = 0, procsPerHost = 0;
    std::vector<std::string> command;   // the program and its arguments

    void add(CLI::App *sub)
    {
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
        sub->add_option("command", command, "-- COMMAND [ARG ...]")->required();
    }
};

// The texts a hostJobParms points into, kept alive with it.
struct JobRecord {
    std::u16string name, resources, command, arguments, jobOptions, arm, hosts;
    hostJobParms parms{};
};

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

// The job's parameters from the options; false (with a message) when the command cannot be passed on.
bool buildRecord(const JobArgs &args, JobRecord &out)
{
    std::vector<std::string> words;
    for (const std::string &word : args.command) {
        std::optional<std::string> quoted = shellWord(word);
        if (!quoted) {
            std::cerr << "gridhost: an apostrophe in a command word cannot be passed on: " << word << "\n";
            return false;
        }
        words.push_back(*quoted);
    }
    std::string arguments;
    for (size_t i = 1; i < words.size(); ++i)
        arguments += (i > 1 ? "," : "") + words[i];
    out.name = toUtf16(args.name);
    out.resources = toUtf16(args.resources);
    out.command = toUtf16(words.empty() ? std::string() : words[0]);
    out.arguments = toUtf16(arguments);
    out.jobOptions = toUtf16(args.jobOptions);
    out.arm = toUtf16(args.arm);
    out.hosts = toUtf16(args.hosts);

    hostJobParms &p = out.parms;
    p.size = HOSTJOB_PARMS_FULL_SIZE;
    auto set = [](const std::u16string &text, const char16_t *&field, int32_t &length) {
        field = text.empty() ? nullptr : text.data();
        length = static_cast<int32_t>(text.size());
    };
    set(out.name, p.jobName, p.jobNameLength);
    set(out.resources, p.resources, p.resourcesLength);
    set(out.command, p.command, p.commandLength);
    set(out.arguments, p.arguments, p.argumentsLength);
    set(out.jobOptions, p.jobOptions, p.jobOptionsLength);
    set(out.arm, p.armCorrelator, p.armCorrelatorLength);
    set(out.hosts, p.hosts, p.hostsLength);
    p.flags = (args.batch ? HOSTJOB_BATCH : 0u) | (args.mpi ? HOSTJOB_MPI : 0u) | (args.restart ? HOSTJOB_RESTART : 0u);
    p.mpiProcesses = args.mpiProcs;
    p.processesPerHost = args.procsPerHost;
    return true;
}

// clustex and a connection through the global options; released when it goes.
class Connection {
public:
    explicit Connection(Host &host) : host_(host) {}
    ~Connection()
    {
        if (gp_ && conn_)
            gp_->table.term(gp_, conn_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool open()
    {
        vxExtension *ext = host_.clustex();
        if (!ext) {
            host_.printFailure("clustex cannot be loaded", VX_E_NOT_FOUND);
            return false;
        }
        gp_ = reinterpret_cast<gridParms *>(ext->self ? ext->self : ext);
        const GlobalOptions &o = host_.options;
        provider_ = toUtf16(o.provider);
        module_ = toUtf16(o.module);
        host = toUtf16(o.host);
        user_ = toUtf16(o.user);
        options_ = toUtf16(o.options);
        // The password comes from the environment variable the user named, never from the command line.
        const char *secret = o.passwordEnv.empty() ? nullptr : std::getenv(o.passwordEnv.c_str());
        password_ = toUtf16(secret ? secret : "");
        initParms parms{};
        parms.size = sizeof parms;
        parms.providerName = provider_.data();
        parms.providerNameLength = static_cast<int32_t>(provider_.size());
        parms.serverHost = host.data();
        parms.serverHostLength = static_cast<int32_t>(host.size());
        parms.serverPort = o.port;
        parms.userName = user_.data();
        parms.userNameLength = static_cast<int32_t>(user_.size());
        parms.password = password_.data();
        parms.passwordLength = static_cast<int32_t>(password_.size());
        parms.moduleName = module_.data();
        parms.moduleNameLength = static_cast<int32_t>(module_.size());
        parms.timeout = o.timeout;
        parms.options = options_.data();
        parms.optionsLength = static_cast<int32_t>(options_.size());
        vxStatus status = gp_->table.init(gp_, &parms, &conn_, host_.errors());
        std::fill(password_.begin(), password_.end(), u'\0');
        if (status != VX_OK) {
            host_.printFailure("init", status);
            conn_ = nullptr;
            return false;
        }
        return true;
    }
    gridParms *gp() const { return gp_; }
    providerConn *conn() const { return conn_; }

private:
    Host &host_;
    gridParms *gp_ = nullptr;
    providerConn *conn_ = nullptr;
    std::u16string provider_, module_, host, user_, options_, password_;
};

const char *stateName(int32_t state)
{
    switch (state) {
    case JOB_STATE_PENDING: return "pending";
    case JOB_STATE_RUNNING: return "running";
    case JOB_STATE_DONE: return "done";
    case JOB_STATE_FAILED: return "failed";
    default: return "undetermined";
    }
}

// A provider time (seconds since 1 January 1960, local time) as "YYYY-MM-DD HH:MM:SS"; empty when unknown.
std::string timeText(double seconds1960)
{
    if (seconds1960 <= 0.0)
        return {};
    constexpr double from1960To1970 = 3653.0 * 86400.0;
    auto wall = static_cast<time_t>(seconds1960 - from1960To1970);
    std::tm parts{};
    gmtime_r(&wall, &parts);   // the value is local wall-clock time already
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// What getJobStatus told of a job, and the status its end carries.
struct JobReport {
    std::string jobId;
    hostJobStatus status{};
    vxStatus queried = VX_OK;

    // 0 done, abnormal after running, failed when it never ran.
    vxStatus endStatus() const
    {
        if (queried != VX_OK)
            return queried;
        if (status.state == JOB_STATE_DONE)
            return VX_OK;
        if (status.state == JOB_STATE_PENDING || status.state == JOB_STATE_RUNNING)
            return VX_OK;
        return status.startTime > 0.0 ? jobAbnormal : jobFailed;
    }
    bool ran() const { return queried == VX_OK && status.startTime > 0.0 && status.exitCode >= 0; }

    std::string json(Host &host) const
    {
        vxStatus s = endStatus();
        std::string hosts = status.hosts ? toUtf8(status.hosts, status.hostsLength) : std::string();
        auto timeValue = [](double t) {
            std::string text = timeText(t);
            return text.empty() ? std::string("null") : jsonQuote(text);
        };
        return JsonObject()
            .text("jobId", jobId)
            .text("state", queried == VX_OK ? stateName(status.state) : "undetermined")
            .text("hosts", hosts)
            .add("exitCode", std::to_string(queried == VX_OK ? status.exitCode : -1))
            .text("status", hexStatus(s))
            .text("statusText", statusText(host.kernel(), s))
            .add("submitTime", timeValue(status.submitTime))
            .add("startTime", timeValue(status.startTime))
            .add("endTime", timeValue(status.endTime))
            .str();
    }
};

JobReport queryJob(Connection &c, Host &host, const std::u16string &id)
{
    JobReport r;
    r.jobId = toUtf8(id.data(), static_cast<int32_t>(id.size()));
    r.queried = c.gp()->table.getJobStatus(c.gp(), c.conn(), id.data(), static_cast<int32_t>(id.size()), &r.status,
                                           host.errors());
    return r;
}

void releaseReport(Connection &c, JobReport &r)
{
    if (r.queried == VX_OK)
        c.gp()->table.freeJobStatus(c.gp(), &r.status);
}

// What the job's callback hands over from the status thread.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int32_t, std::string>> events;   // JOB_RUNNING with its host, JOB_EXIT

    static void callback(int32_t event, jobCallbackInfo *info)
    {
        auto *self = static_cast<Progress *>(info->userData);
        std::string host = event == JOB_RUNNING && info->hostName ? toUtf8(info->hostName, info->hostNameLength)
                                                                  : std::string();
        {
            std::lock_guard guard(self->mutex);
            self->events.emplace_back(event, host);
        }
        self->changed.notify_one();
    }
};

// With --json, a failed start still gives its one object: the status and its text.
void printFailedStart(Host &host, vxStatus status)
{
    if (host.options.json)
        std::cout << JsonObject()
                         .text("jobId", "")
                         .text("state", "failed")
                         .text("status", hexStatus(status))
                         .text("statusText", statusText(host.kernel(), status))
                         .str()
                  << "\n";
}

// Progress lines go to standard output, or to standard error when standard output carries the JSON.
std::ostream &progressOut(Host &host) { return host.options.json ? std::cerr : std::cout; }

int runJob(Host &host, const JobArgs &args)
{
    if (!args.asUser.empty()) {
        std::cerr << "gridhost: run: --as-user is not available yet\n";
        return exitNotAvailable;
    }
    JobRecord record;
    if (!buildRecord(args, record))
        return exitFailure;
    Connection c(host);
    if (!c.open())
        return exitGridFailed;

    Progress progress;
    job *jb = nullptr;
    vxStatus status = c.gp()->table.startJobCB(c.gp(), c.conn(), &record.parms, &Progress::callback, &progress, &jb,
                                               host.errors());
    if (status != VX_OK) {
        host.printFailure("startJobCB", status);
        printFailedStart(host, status);
        return exitGridFailed;
    }
    char16_t idBuffer[256];
    int32_t idLength = 256;
    c.gp()->table.getJobID(c.gp(), jb, idBuffer, &idLength);
    std::u16string id(idBuffer, static_cast<size_t>(idLength > 0 ? idLength : 0));
    std::string idText = toUtf8(id.data(), static_cast<int32_t>(id.size()));

    // Until the status thread reports it running, a started job is pending.
    progressOut(host) << "job " << idText << " pending" << std::endl;

    for (bool ended = false; !ended;) {
        std::unique_lock guard(progress.mutex);
        progress.changed.wait(guard, [&] { return !progress.events.empty(); });
        auto [event, where] = progress.events.front();
        progress.events.pop_front();
        guard.unlock();
        if (event == JOB_RUNNING)
            progressOut(host) << "job " << idText << " running on " << (where.empty() ? "(unknown host)" : where)
                              << std::endl;
        else
            ended = true;
    }

    JobReport last = queryJob(c, host, id);
    vxStatus destroyed = c.gp()->table.destroyJob(c.gp(), jb, host.errors());
    (void)destroyed;   // the job has ended: withdrawing it is only clean-up
    int code = last.ran() ? (last.status.exitCode & 0xff) : exitGridFailed;
    if (last.queried != VX_OK)
        host.printFailure("getJobStatus", last.queried);
    progressOut(host) << "job " << idText << " ended: " << (last.queried == VX_OK ? stateName(last.status.state) : "unknown")
                      << ", exit code " << (last.queried == VX_OK ? last.status.exitCode : -1)
                      << ", submitted " << timeText(last.status.submitTime) << ", started "
                      << timeText(last.status.startTime) << ", ended " << timeText(last.status.endTime) << std::endl;
    if (host.options.json)
        std::cout << last.json(host) << "\n";
    releaseReport(c, last);
    return code;
}

int submitJob(Host &host, const JobArgs &args)
{
    if (!args.asUser.empty()) {
        std::cerr << "gridhost: submit: --as-user is not available yet\n";
        return exitNotAvailable;
    }
    JobRecord record;
    if (!buildRecord(args, record))
        return exitFailure;
    Connection c(host);
    if (!c.open())
        return exitFailure;
    char16_t idBuffer[256];
    int32_t idLength = 256;
    vxStatus status = c.gp()->table.launchJob(c.gp(), c.conn(), &record.parms, idBuffer, &idLength, host.errors());
    if (status != VX_OK) {
        host.printFailure("launchJob", status);
        printFailedStart(host, status);
        return exitFailure;
    }
    std::u16string id(idBuffer, static_cast<size_t>(idLength));
    if (host.options.json) {
        JobReport r = queryJob(c, host, id);
        std::cout << r.json(host) << "\n";
        releaseReport(c, r);
    } else {
        std::cout << toUtf8(id.data(), static_cast<int32_t>(id.size())) << "\n";
    }
    return exitOk;
}

int killJob(Host &host, const std::string &jobId)
{
    Connection c(host);
    if (!c.open())
        return exitFailure;
    std::u16string id = toUtf16(jobId);
    vxStatus status = c.gp()->table.killJob(c.gp(), c.conn(), id.data(), static_cast<int32_t>(id.size()), host.errors());
    if (host.options.json)
        std::cout << JsonObject()
                         .text("jobId", jobId)
                         .text("status", hexStatus(status))
                         .text("statusText", statusText(host.kernel(), status))
                         .str()
                  << "\n";
    if (status != VX_OK) {
        host.printFailure("killJob", status);
        return exitFailure;
    }
    if (!host.options.json)
        std::cout << "job " << jobId << " killed\n";
    return exitOk;
}

}  // namespace

void addJobCommands(CLI::App &app, CommandBody &run)
{
    static JobArgs runArgs, submitArgs;
    static std::string killId;

    CLI::App *runCommand = app.add_subcommand("run", "startJobCB, follows the job to its end, then getJobStatus");
    runArgs.add(runCommand);
    runCommand->callback([&run] { run = [](Host &host) { return runJob(host, runArgs); }; });

    CLI::App *submitCommand = app.add_subcommand("submit", "launchJob: prints the job ID");
    submitArgs.add(submitCommand);
    submitCommand->callback([&run] { run = [](Host &host) { return submitJob(host, submitArgs); }; });

    CLI::App *killCommand = app.add_subcommand("kill", "killJob");
    killCommand->add_option("JOBID", killId, "the job's ID")->required();
    killCommand->callback([&run] { run = [](Host &host) { return killJob(host, killId); }; });
}

}  // namespace gridhost
