// gridhost caps, slots, hosts, reserve, gethost and status: what the grid can do, its job slots, its usable
// hosts, a reserved host, a host obtained by running a job on it, and one job's status by its ID.
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "grid_session.h"
#include "host.h"
#include "hostrecords.h"
#include "interrupts.h"
#include "job_options.h"
#include "job_status.h"
#include "jobs.h"
#include "output.h"

namespace gridhost {
namespace {

// The options of hosts and reserve.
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

// A failure: the JSON object with its status, or the failure report; exit code 1 either way.
int fail(Host &host, JsonObject json, const std::string &what, vxStatus status)
{
    if (host.options.json)
        std::cout << addStatus(json, host.kernel(), status).str() << "\n";
    host.printFailure(what, status);
    return exitFailure;
}

// A report the grid left as the status and its text.
JsonObject &addReport(JsonObject &json, const Host::GridReport &report)
{
    return json.text("status", hexStatus(report.status)).text("statusText", report.text);
}

int runCaps(Host &host)
{
    GridSession c(host, "caps");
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
        std::cout << addStatus(json, host.kernel(), status).str() << "\n";
    return exitOk;
}

int runSlots(Host &host, const JobOptions &options)
{
    Texts texts;
    hostJobParms parms;
    options.record(texts, parms);
    GridSession c(host, "slots");
    if (!c.open())
        return exitFailure;
    // getNumNodes answers with the count only; a failure shows as a report to the error context. Its own report
    // comes last, after any message its provider reported on the way.
    int32_t before = host.errors()->ops->count(host.errors());
    int64_t slots = c.gp()->table.getNumNodes(c.gp(), c.conn(), &parms, host.errors());
    vxStatus status = VX_OK;
    if (int32_t after = host.errors()->ops->count(host.errors()); after > before) {
        vxErrorRecord record{};
        if (host.errors()->ops->get(host.errors(), after - 1, &record))
            status = record.status;
    }
    JsonObject json;
    json.text("command", "slots").add("slots", std::to_string(slots));
    if (status != VX_OK)
        return fail(host, json, "getNumNodes", status);
    if (host.options.json)
        std::cout << addStatus(json, host.kernel(), status).str() << "\n";
    else
        std::cout << slots << "\n";
    return exitOk;
}

int runHosts(Host &host, const QueryOptions &options)
{
    GridSession c(host, "hosts");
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
        std::cout << addStatus(json, host.kernel(), status).str() << "\n";
    } else {
        std::cout << hosts << "\n";
    }
    return exitOk;
}

int runReserve(Host &host, const QueryOptions &options)
{
    InterruptWatch interrupts;
    GridSession c(host, "reserve");
    if (!c.open())
        return exitFailure;
    if (interrupts.signal())
        return interrupts.exitCode(exitOk);   // nothing was reserved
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
        fail(host, json, "resvHost", status);
        return interrupts.exitCode(exitFailure);
    }
    std::string reserved = toUtf8(name, length);
    if (reserved.empty()) {
        // Success without a host: nothing is held, so there is nothing to show as reserved.
        c.gp()->table.freeResvHost(c.gp(), c.conn(), reservation, host.errors());
        std::cerr << "gridhost: reserve: the grid reserved no host\n";
        if (host.options.json)
            std::cout << addStatus(json.text("host", ""), host.kernel(), VX_E_NOT_FOUND).str() << "\n";
        return interrupts.exitCode(exitFailure);
    }
    if (!host.options.json)
        std::cout << "reserved " << reserved << std::endl;
    int held = 0;
    if (int signal = interrupts.hold(options.hold, held))
        std::cerr << "gridhost: reserve: " << signalWord(signal) << ", releasing " << reserved << std::endl;
    // freeResvHost answers nothing: a release the grid refused shows only as a report the call left. Without one
    // the release was asked for, which is all the host can know.
    host.forgetGridReports();
    c.gp()->table.freeResvHost(c.gp(), c.conn(), reservation, host.errors());
    json.text("host", reserved).add("held", std::to_string(held));
    if (std::optional<Host::GridReport> refused = host.lastGridReport()) {
        std::cerr << "gridhost: reserve: the grid could not release " << reserved << ": " << refused->text
                  << "; the reservation stays until its window ends\n";
        if (host.options.json)
            std::cout << addReport(json.text("release", "failed"), *refused).str() << "\n";
        return interrupts.exitCode(exitFailure);
    }
    if (host.options.json)
        std::cout << addStatus(json.text("release", "asked"), host.kernel(), status).str() << "\n";
    else
        std::cout << "asked the grid to release " << reserved << "\n";
    return interrupts.exitCode(exitOk);
}

// What getHost answers when the end of its connection ended its wait; it gave its job up.
constexpr vxStatus connectionEnded = 0x81ffe808u;

// getHost waits, without a time limit, until its job runs. A signal that comes meanwhile ends that wait the way
// the end of the connection does, by posting the connection's stop event: getHost then gives its job up itself
// (it ends it at the provider) and returns without a handle. The connection stays until the command's end.
// getHost names its job only with the handle it returns, so the job's ID is taken from the connection's jobs
// before the wait is ended: the stop waits until the job has been started, or getHost has returned without one.
class HostWait {
public:
    explicit HostWait(Host &host) : host_(host) {}

    // Before getHost: false when a signal came already.
    bool enter(InterruptWatch &interrupts, providerConn *conn)
    {
        std::lock_guard guard(mutex_);
        if (interrupts.signal())
            return false;
        conn_ = conn;
        return true;
    }
    // After getHost: true when a signal ended its wait.
    bool leave()
    {
        std::lock_guard guard(mutex_);
        conn_ = nullptr;
        return ended_;
    }
    // On the watcher thread.
    void interrupt()
    {
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (!conn_ || !conn_->stopEvent)
                    return;
                if (std::optional<std::string> started = startedJob(conn_)) {
                    jobId_ = *started;
                    host_.forgetGridReports();
                    eventPost(conn_->stopEvent, 0);
                    ended_ = true;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The ID of the job getHost started, once a signal ended its wait.
    const std::string &jobId() const { return jobId_; }

private:
    // The ID of the connection's job (getHost's, the only one); nothing while there is none. A job is put among
    // them under the provider's lock, and freed only under it.
    static std::optional<std::string> startedJob(providerConn *conn)
    {
        providerLockGuard lock(conn->provider);
        std::optional<std::string> id;
        if (vxTrackEntry *entry = trackFirst(conn->jobs, VX_TRACK_HOLD, nullptr, nullptr)) {
            auto *started = static_cast<job *>(entry->value);
            id = toUtf8(started->jobID, started->jobIDLength);
            trackReleaseEntry(conn->jobs, entry);
        }
        return id;
    }

    Host &host_;
    std::mutex mutex_;
    providerConn *conn_ = nullptr;
    bool ended_ = false;
    std::string jobId_;
};

int runGetHost(Host &host, const JobOptions &options, int hold)
{
    Texts texts;
    hostJobParms parms;
    UserToken user(host);
    if (int refused = options.prepare(host, "gethost", texts, parms, user))
        return refused;
    HostWait wait(host);
    InterruptWatch interrupts([&wait](int) { wait.interrupt(); });
    GridSession c(host, "gethost");
    if (!c.open())
        return exitFailure;
    if (!wait.enter(interrupts, c.conn()))
        return interrupts.exitCode(exitOk);   // nothing was started
    char16_t *hostName = nullptr;
    int32_t hostLength = 0;
    job *handle = nullptr;
    vxStatus status =
        c.gp()->table.getHost(c.gp(), c.conn(), &parms, &hostName, &hostLength, &handle, host.errors());
    bool waitEnded = wait.leave();
    std::string obtained = hostName ? toUtf8(hostName, hostLength) : std::string();
    std::string jobId = handle && handle->jobID ? toUtf8(handle->jobID, handle->jobIDLength) : wait.jobId();
    JsonObject json;
    json.text("command", "gethost").text("jobId", jobId);
    if (waitEnded && status == connectionEnded) {
        std::optional<Host::GridReport> refused = host.lastGridReport();
        std::cerr << "gridhost: gethost: " << signalWord(interrupts.signal()) << " before its job ran: "
                  << (refused ? "the grid could not end job " + jobId + ": " + refused->text
                              : "job " + jobId + " was withdrawn")
                  << "\n";
        if (host.options.json)
            std::cout << (refused ? addReport(json, *refused) : addStatus(json, host.kernel(), status)).str() << "\n";
        return interrupts.exitCode(exitFailure);
    }
    if (status != VX_OK) {
        // A job that ended before it ran still has a handle to give back.
        c.gp()->table.freeHost(c.gp(), handle, host.errors());
        fail(host, json, "getHost", status);
        return interrupts.exitCode(exitFailure);
    }
    progressOut(host) << "job " << jobId << " holds " << obtained << std::endl;
    int held = 0;
    if (int signal = interrupts.hold(hold, held))
        std::cerr << "gridhost: gethost: " << signalWord(signal) << ", ending job " << jobId << " on " << obtained
                  << std::endl;
    host.forgetGridReports();
    vxStatus freed = c.gp()->table.freeHost(c.gp(), handle, host.errors());
    json.text("host", obtained);
    if (freed != VX_OK) {
        fail(host, json, "freeHost", freed);
        std::cerr << "gridhost: gethost: job " << jobId << " may still run: the grid could not end it: "
                  << host.gridReason(freed) << "\n";
        return interrupts.exitCode(exitFailure);
    }
    if (host.options.json)
        std::cout << addStatus(json.add("held", std::to_string(held)), host.kernel(), status).str() << "\n";
    else
        std::cout << "released " << obtained << "\n";
    return interrupts.exitCode(exitOk);
}

int runStatus(Host &host, const std::string &given)
{
    std::optional<std::string> plain = plainJobId(given);
    if (!plain)
        return refuseJobId(host, "status", given);
    const std::string &jobId = *plain;
    GridSession c(host, "status");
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
    // getJobStatus answers an ID it finds no job for as an invalid parameter: the ID is a plain job ID, so the
    // grid does not know the job.
    bool unknown = status == VX_E_INVALID_PARM;
    if (host.options.json)
        std::cout << jobStatusJson(host.kernel(), jobId, record, hosts, status, unknown ? VX_E_NOT_FOUND : status)
                  << "\n";
    if (unknown) {
        std::cerr << "gridhost: status: the grid does not know job " << jobId << "\n";
        return exitFailure;
    }
    if (status != VX_OK) {
        host.printFailure("getJobStatus", status);
        return exitFailure;
    }
    if (!host.options.json)
        std::cout << "job " << jobId << ": " << stateName(record.state) << ", hosts " << hosts << ", "
                  << exitText(record.exitCode) << ", " << timesText(record) << "\n";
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
    slotsJob.add(slots, CommandWords::notTaken);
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
    getHostJob.add(getHost, CommandWords::optional);
    getHost->add_option("--hold", getHostHold, "seconds to hold the host")->check(CLI::NonNegativeNumber);
    getHost->callback([&run] { run = [](Host &host) { return runGetHost(host, getHostJob, getHostHold); }; });

    CLI::App *status = app.add_subcommand("status", "getJobStatus");
    status->add_option("JOBID", statusId, "the job's ID")->required();
    status->callback([&run] { run = [](Host &host) { return runStatus(host, statusId); }; });
}

}  // namespace gridhost
