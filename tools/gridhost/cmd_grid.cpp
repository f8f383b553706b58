// gridhost caps, slots, hosts, reserve, gethost and status: what the grid can do, its job slots, its usable
// hosts, a reserved host, a host obtained by running a job on it, and one job's status by its ID.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>
#include <thread>
#include <vector>

#include "gridparms.h"
#include "host.h"
#include "hostrecords.h"
#include "jobs.h"
#include "output.h"
#include "providers.h"

namespace gridhost {
namespace {

// The command a gethost job runs when none is given: it keeps the host until freeHost ends it.
constexpr const char *holdingCommand = "sleep";
constexpr const char *holdingArgument = "2147483647";

// Texts kept alive with the records that point into them.
struct Texts {
    std::deque<std::u16string> all;   // a deque keeps every text where it is while more are added
    const char16_t *keep(const std::string &text, int32_t &length)
    {
        all.push_back(toUtf16(text));
        length = static_cast<int32_t>(all.back().size());
        return all.back().empty() ? nullptr : all.back().data();
    }
};

// The JOB options of slots and gethost.
struct JobOptions {
    std::string name, resources, jobOptions, arm, hosts, asUser;
    bool batch = false, mpi = false, restart = false;
    int mpiProcs = 0, procsPerHost = 0;
    std::vector<std::string> command;

    void add(CLI::App *sub, bool withCommand)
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
        if (withCommand)
            sub->add_option("command", command, "-- COMMAND [ARG ...] (default: sleep until freed)");
    }

    // The job's parameters; the command's words become the command and its comma list of arguments.
    hostJobParms record(Texts &texts) const
    {
        hostJobParms p{};
        p.size = HOSTJOB_PARMS_FULL_SIZE;
        std::vector<std::string> words = command;
        if (words.empty())
            words = {holdingCommand, holdingArgument};
        std::string arguments;
        for (size_t i = 1; i < words.size(); ++i)
            arguments += (i > 1 ? "," : "") + words[i];
        p.jobName = texts.keep(name, p.jobNameLength);
        p.resources = texts.keep(resources, p.resourcesLength);
        p.command = texts.keep(words[0], p.commandLength);
        p.arguments = texts.keep(arguments, p.argumentsLength);
        p.jobOptions = texts.keep(jobOptions, p.jobOptionsLength);
        p.armCorrelator = texts.keep(arm, p.armCorrelatorLength);
        p.hosts = texts.keep(hosts, p.hostsLength);
        p.flags = (batch ? HOSTJOB_BATCH : 0u) | (mpi ? HOSTJOB_MPI : 0u) | (restart ? HOSTJOB_RESTART : 0u);
        p.mpiProcesses = mpiProcs;
        p.processesPerHost = procsPerHost;
        return p;
    }
};

struct QueryOptions {
    std::string resources, hosts;
    int hold = 0;

    hostQuery record(Texts &texts) const
    {
        hostQuery q{};
        q.size = sizeof q;
        q.resources = texts.keep(resources, q.resourcesLength);
        q.hosts = texts.keep(hosts, q.hostsLength);
        return q;
    }
};

// clustex and a connection through the global options; ended when it goes.
class GridConnection {
public:
    explicit GridConnection(Host &host) : host_(host) {}
    ~GridConnection()
    {
        if (gp_ && conn_)
            gp_->table.term(gp_, conn_);
    }
    GridConnection(const GridConnection &) = delete;
    GridConnection &operator=(const GridConnection &) = delete;

    bool open()
    {
        vxExtension *ext = host_.clustex();
        if (!ext) {
            host_.printFailure("clustex cannot be loaded", VX_E_NOT_FOUND);
            return false;
        }
        gp_ = reinterpret_cast<gridParms *>(ext->self ? ext->self : ext);
        const GlobalOptions &o = host_.options;
        // The password comes from the environment variable the user named, never from the command line.
        const char *secret = o.passwordEnv.empty() ? nullptr : std::getenv(o.passwordEnv.c_str());
        Texts texts;
        initParms parms{};
        parms.size = sizeof parms;
        parms.providerName = texts.keep(o.provider, parms.providerNameLength);
        parms.serverHost = texts.keep(o.host, parms.serverHostLength);
        parms.serverPort = o.port;
        parms.userName = texts.keep(o.user, parms.userNameLength);
        parms.password = texts.keep(secret ? secret : "", parms.passwordLength);
        parms.moduleName = texts.keep(o.module, parms.moduleNameLength);
        parms.timeout = o.timeout;
        parms.options = texts.keep(o.options, parms.optionsLength);
        vxStatus status = gp_->table.init(gp_, &parms, &conn_, host_.errors());
        for (auto &text : texts.all)
            std::fill(text.begin(), text.end(), u'\0');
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
};

// The status and its text as JSON fields.
JsonObject &addStatus(JsonObject &json, Host &host, vxStatus status)
{
    return json.text("status", hexStatus(status)).text("statusText", statusText(host.kernel(), status));
}

// A failure: the JSON object with its status, or the failure report; exit code 1 either way.
int fail(Host &host, JsonObject json, const std::string &what, vxStatus status)
{
    if (host.options.json)
        std::cout << addStatus(json, host, status).str() << "\n";
    host.printFailure(what, status);
    return exitFailure;
}

void holdFor(int seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int runCaps(Host &host)
{
    GridConnection c(host);
    if (!c.open())
        return exitFailure;
    uint8_t caps[4] = {};
    vxStatus status = c.gp()->table.getCapabilities(c.gp(), c.conn(), caps, host.errors());
    JsonObject json;
    json.text("command", "caps");
    if (status != VX_OK)
        return fail(host, json, "getCapabilities", status);
    static const char *const names[4] = {"canStageFiles", "canReserveHosts", "canSpecifyHosts", "canRestartJobs"};
    for (int i = 0; i < 4; ++i) {
        if (host.options.json)
            json.add(names[i], caps[i] ? "true" : "false");
        else
            std::cout << names[i] << ": " << (caps[i] ? "yes" : "no") << "\n";
    }
    if (host.options.json)
        std::cout << addStatus(json, host, status).str() << "\n";
    return exitOk;
}

int runSlots(Host &host, const JobOptions &options)
{
    GridConnection c(host);
    if (!c.open())
        return exitFailure;
    Texts texts;
    hostJobParms parms = options.record(texts);
    // getNumNodes answers with the count only; a failure shows as a report to the error context.
    int32_t before = host.errors()->ops->count(host.errors());
    int64_t slots = c.gp()->table.getNumNodes(c.gp(), c.conn(), &parms, host.errors());
    vxStatus status = VX_OK;
    if (host.errors()->ops->count(host.errors()) > before) {
        vxErrorRecord record{};
        if (host.errors()->ops->get(host.errors(), before, &record))
            status = record.status;
    }
    JsonObject json;
    json.text("command", "slots").add("slots", std::to_string(slots));
    if (status != VX_OK)
        return fail(host, json, "getNumNodes", status);
    if (host.options.json)
        std::cout << addStatus(json, host, status).str() << "\n";
    else
        std::cout << slots << "\n";
    return exitOk;
}

int runHosts(Host &host, const QueryOptions &options)
{
    GridConnection c(host);
    if (!c.open())
        return exitFailure;
    Texts texts;
    hostQuery query = options.record(texts);
    char16_t *list = nullptr;
    int32_t length = 0;
    vxStatus status = c.gp()->table.getHostList(c.gp(), c.conn(), &query, &list, &length, host.errors());
    std::string hosts = list ? toUtf8(list, length) : std::string();
    c.gp()->table.freeHostList(c.gp(), c.conn(), list);
    JsonObject json;
    json.text("command", "hosts");
    if (status != VX_OK)
        return fail(host, json, "getHostList", status);
    if (host.options.json) {
        std::string array = "[";
        for (size_t start = 0; !hosts.empty() && start <= hosts.size();) {
            size_t comma = hosts.find(',', start);
            if (comma == std::string::npos)
                comma = hosts.size();
            array += (start ? ", " : "") + jsonQuote(hosts.substr(start, comma - start));
            start = comma + 1;
        }
        json.text("hostList", hosts).add("hosts", array + "]");
        std::cout << addStatus(json, host, status).str() << "\n";
    } else {
        std::cout << hosts << "\n";
    }
    return exitOk;
}

int runReserve(Host &host, const QueryOptions &options)
{
    GridConnection c(host);
    if (!c.open())
        return exitFailure;
    Texts texts;
    hostQuery query = options.record(texts);
    void *reservation = nullptr;
    char16_t name[256] = {};
    int32_t length = 256;
    vxStatus status =
        c.gp()->table.resvHost(c.gp(), c.conn(), &query, &reservation, name, &length, host.errors());
    JsonObject json;
    json.text("command", "reserve");
    if (status != VX_OK) {
        // A handle handed out with a failure is still given back.
        c.gp()->table.freeResvHost(c.gp(), c.conn(), reservation, host.errors());
        return fail(host, json, "resvHost", status);
    }
    std::string reserved = toUtf8(name, length);
    if (!host.options.json)
        std::cout << "reserved " << reserved << std::endl;
    holdFor(options.hold);
    c.gp()->table.freeResvHost(c.gp(), c.conn(), reservation, host.errors());
    if (host.options.json)
        std::cout << addStatus(json.text("host", reserved).add("held", std::to_string(options.hold)), host, status)
                         .str()
                  << "\n";
    else
        std::cout << "released " << reserved << "\n";
    return exitOk;
}

int runGetHost(Host &host, const JobOptions &options, int hold)
{
    if (!options.asUser.empty()) {
        std::cerr << "gridhost: gethost: --as-user is not available yet\n";
        return exitNotAvailable;
    }
    GridConnection c(host);
    if (!c.open())
        return exitFailure;
    Texts texts;
    hostJobParms parms = options.record(texts);
    char16_t *hostName = nullptr;
    int32_t hostLength = 0;
    job *handle = nullptr;
    vxStatus status =
        c.gp()->table.getHost(c.gp(), c.conn(), &parms, &hostName, &hostLength, &handle, host.errors());
    std::string obtained = hostName ? toUtf8(hostName, hostLength) : std::string();
    std::string jobId = handle && handle->jobID ? toUtf8(handle->jobID, handle->jobIDLength) : std::string();
    JsonObject json;
    json.text("command", "gethost").text("jobId", jobId);
    if (status != VX_OK) {
        // A job that ended before it ran still has a handle to give back.
        c.gp()->table.freeHost(c.gp(), handle, host.errors());
        return fail(host, json, "getHost", status);
    }
    if (!host.options.json)
        std::cout << "job " << jobId << " holds " << obtained << std::endl;
    holdFor(hold);
    vxStatus freed = c.gp()->table.freeHost(c.gp(), handle, host.errors());
    if (freed != VX_OK)
        return fail(host, json.text("host", obtained), "freeHost", freed);
    if (host.options.json)
        std::cout << addStatus(json.text("host", obtained).add("held", std::to_string(hold)), host, status).str()
                  << "\n";
    else
        std::cout << "released " << obtained << "\n";
    return exitOk;
}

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

int runStatus(Host &host, const std::string &jobId)
{
    GridConnection c(host);
    if (!c.open())
        return exitFailure;
    std::u16string id = toUtf16(jobId);
    hostJobStatus record{};
    vxStatus status = c.gp()->table.getJobStatus(c.gp(), c.conn(), id.data(), static_cast<int32_t>(id.size()),
                                                 &record, host.errors());
    std::string hosts = record.hosts ? toUtf8(record.hosts, record.hostsLength) : std::string();
    hostJobStatus shown = record;   // freeJobStatus clears the record
    shown.hosts = nullptr;
    c.gp()->table.freeJobStatus(c.gp(), &record);
    record = shown;
    if (host.options.json) {
        auto timeValue = [](double t) {
            std::string text = timeText(t);
            return text.empty() ? std::string("null") : jsonQuote(text);
        };
        JsonObject json;
        json.text("jobId", jobId)
            .text("state", stateName(record.state))
            .text("hosts", hosts)
            .add("exitCode", std::to_string(status == VX_OK ? record.exitCode : -1));
        addStatus(json, host, status)
            .add("submitTime", timeValue(record.submitTime))
            .add("startTime", timeValue(record.startTime))
            .add("endTime", timeValue(record.endTime));
        std::cout << json.str() << "\n";
    }
    if (status != VX_OK) {
        host.printFailure("getJobStatus", status);
        return exitFailure;
    }
    if (!host.options.json)
        std::cout << "job " << jobId << ": " << stateName(record.state) << ", hosts " << hosts << ", exit code "
                  << record.exitCode << ", submitted " << timeText(record.submitTime) << ", started "
                  << timeText(record.startTime) << ", ended " << timeText(record.endTime) << "\n";
    return exitOk;
}

}  // namespace

void addGridCommands(CLI::App &app, CommandBody &run)
{
    static JobOptions slotsJob, getHostJob;
    static QueryOptions hostsQuery, reserveQuery;
    static int getHostHold = 0;
    static std::string statusId;

    app.add_subcommand("caps", "getCapabilities")->callback([&run] { run = runCaps; });

    CLI::App *slots = app.add_subcommand("slots", "getNumNodes");
    slotsJob.add(slots, false);
    slots->callback([&run] { run = [](Host &host) { return runSlots(host, slotsJob); }; });

    CLI::App *hosts = app.add_subcommand("hosts", "getHostList");
    hosts->add_option("--resources", hostsQuery.resources, "resource requirements (a comma list)");
    hosts->add_option("--hosts", hostsQuery.hosts, "candidate hosts (a comma list)");
    hosts->callback([&run] { run = [](Host &host) { return runHosts(host, hostsQuery); }; });

    CLI::App *reserve = app.add_subcommand("reserve", "resvHost, then freeResvHost");
    reserve->add_option("--resources", reserveQuery.resources, "resource requirements (a comma list)");
    reserve->add_option("--hosts", reserveQuery.hosts, "candidate hosts (a comma list)");
    reserve->add_option("--hold", reserveQuery.hold, "seconds to hold the reservation")->check(CLI::NonNegativeNumber);
    reserve->callback([&run] { run = [](Host &host) { return runReserve(host, reserveQuery); }; });

    CLI::App *getHost = app.add_subcommand("gethost", "getHost, then freeHost");
    getHostJob.add(getHost, true);
    getHost->add_option("--hold", getHostHold, "seconds to hold the host")->check(CLI::NonNegativeNumber);
    getHost->callback([&run] { run = [](Host &host) { return runGetHost(host, getHostJob, getHostHold); }; });

    CLI::App *status = app.add_subcommand("status", "getJobStatus");
    status->add_option("JOBID", statusId, "the job's ID")->required();
    status->callback([&run] { run = [](Host &host) { return runStatus(host, statusId); }; });
}

}  // namespace gridhost
