// gridhost run, submit and kill: a command run on the grid and followed to its end, a command handed to
// the grid untracked, and a job withdrawn by its ID.
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>

#include "grid_session.h"
#include "host.h"
#include "hostrecords.h"
#include "job_options.h"
#include "job_status.h"
#include "jobs.h"
#include "output.h"

namespace gridhost {
namespace {

// Exit code of `run` when the grid failed the job (it never ran, or its end is unknown).
constexpr int exitGridFailed = 125;

// The end statuses of a job as clustex gives them.
constexpr vxStatus jobAbnormal = 0x81ffe806u;   // it ended unsuccessfully after running
constexpr vxStatus jobFailed = 0x81ffe803u;     // it ended without having run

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
        std::string hosts = status.hosts ? toUtf8(status.hosts, status.hostsLength) : std::string();
        return jobStatusJson(host.kernel(), jobId, status, hosts, queried, endStatus());
    }
};

JobReport queryJob(GridSession &c, Host &host, const std::u16string &id)
{
    JobReport r;
    r.jobId = toUtf8(id.data(), static_cast<int32_t>(id.size()));
    r.queried = c.gp()->table.getJobStatus(c.gp(), c.conn(), id.data(), static_cast<int32_t>(id.size()), &r.status,
                                           host.errors());
    return r;
}

// Frees what the record holds; a record a failed query left cleared is freed as well.
void releaseReport(GridSession &c, JobReport &r) { c.gp()->table.freeJobStatus(c.gp(), &r.status); }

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
    if (host.options.json) {
        JsonObject json;
        json.text("jobId", "").text("state", "failed");
        std::cout << addStatus(json, host.kernel(), status).str() << "\n";
    }
}

// Progress lines go to standard output, or to standard error when standard output carries the JSON.
std::ostream &progressOut(Host &host) { return host.options.json ? std::cerr : std::cout; }

int runJob(Host &host, const JobOptions &args)
{
    Texts texts;
    hostJobParms parms;
    if (int refused = args.prepare("run", texts, parms))
        return refused;
    GridSession c(host);
    if (!c.open())
        return exitGridFailed;

    Progress progress;
    job *jb = nullptr;
    vxStatus status = c.gp()->table.startJobCB(c.gp(), c.conn(), &parms, &Progress::callback, &progress, &jb,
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
                      << ", " << timesText(last.status) << std::endl;
    if (host.options.json)
        std::cout << last.json(host) << "\n";
    releaseReport(c, last);
    return code;
}

int submitJob(Host &host, const JobOptions &args)
{
    Texts texts;
    hostJobParms parms;
    if (int refused = args.prepare("submit", texts, parms))
        return refused;
    GridSession c(host);
    if (!c.open())
        return exitFailure;
    char16_t idBuffer[256];
    int32_t idLength = 256;
    vxStatus status = c.gp()->table.launchJob(c.gp(), c.conn(), &parms, idBuffer, &idLength, host.errors());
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
    GridSession c(host);
    if (!c.open())
        return exitFailure;
    std::u16string id = toUtf16(jobId);
    vxStatus status = c.gp()->table.killJob(c.gp(), c.conn(), id.data(), static_cast<int32_t>(id.size()), host.errors());
    if (host.options.json) {
        JsonObject json;
        json.text("jobId", jobId);
        std::cout << addStatus(json, host.kernel(), status).str() << "\n";
    }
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
    static JobOptions runArgs, submitArgs;
    static std::string killId;

    CLI::App *runCommand = app.add_subcommand("run", "startJobCB, follows the job to its end, then getJobStatus");
    runArgs.add(runCommand, CommandWords::required);
    runCommand->callback([&run] { run = [](Host &host) { return runJob(host, runArgs); }; });

    CLI::App *submitCommand = app.add_subcommand("submit", "launchJob: prints the job ID");
    submitArgs.add(submitCommand, CommandWords::required);
    submitCommand->callback([&run] { run = [](Host &host) { return submitJob(host, submitArgs); }; });

    CLI::App *killCommand = app.add_subcommand("kill", "killJob");
    killCommand->add_option("JOBID", killId, "the job's ID")->required();
    killCommand->callback([&run] { run = [](Host &host) { return killJob(host, killId); }; });
}

}  // namespace gridhost
