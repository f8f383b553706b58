// gridhost run, submit and kill: a command run on the grid and followed to its end, a command handed to
// the grid untracked, and a job withdrawn by its ID.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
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
    std::optional<vxStatus> ended;   // the end status the grid core gave the job, when it was followed to its end
    std::optional<bool> killed;      // after a kill: whether the grid is known to have ended the job by it

    // 0 done, abnormal after running, failed when it never ran. A job followed to its end has the status the
    // grid core ended it with, whatever the batch system still says of it (a job failed while pending is
    // still pending there).
    vxStatus endStatus() const
    {
        if (ended)
            return *ended;
        if (queried != VX_OK)
            return queried;
        if (status.state == JOB_STATE_DONE || status.state == JOB_STATE_PENDING || status.state == JOB_STATE_RUNNING)
            return VX_OK;
        return status.startTime > 0.0 ? jobAbnormal : jobFailed;
    }
    // The state shown: failed for a job the grid core ended unsuccessfully.
    int32_t state() const
    {
        if (ended && *ended != VX_OK)
            return JOB_STATE_FAILED;
        return queried == VX_OK ? status.state : JOB_STATE_UNDETERMINED;
    }

    std::string json(Host &host) const
    {
        std::string hosts = status.hosts ? toUtf8(status.hosts, status.hostsLength) : std::string();
        hostJobStatus shown = status;
        shown.state = state();
        JsonObject json = jobStatusObject(host.kernel(), jobId, shown, hosts, ended ? VX_OK : queried, endStatus());
        if (killed)
            json.add("killed", *killed ? "true" : "false");
        return json.str();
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

bool hasEnded(const JobReport &r)
{
    return r.queried == VX_OK && (r.status.state == JOB_STATE_DONE || r.status.state == JOB_STATE_FAILED);
}

// Whether a job that the grid was asked to kill, and that has ended, ended by itself: the grid gives a job a few
// seconds to end before it kills it. A job the kill ended is failed by the kill's signal, or without an exit code
// of its own. A job done, or failed with an exit code of its own (1 to 255, those above 128 included), ended by
// itself.
bool endedByItself(const hostJobStatus &s)
{
    return s.state == JOB_STATE_DONE ||
           (s.state == JOB_STATE_FAILED && s.exitCode > 0 && s.exitCode < JOB_EXIT_SIGNAL);
}

// What a kill that found its job ended says of it.
std::string alreadyEnded(const std::string &jobId, int32_t state, int32_t exitCode)
{
    return "job " + jobId + " had already ended: " + stateName(state) + ", " + exitText(exitCode);
}

// The batch system ends a killed job a moment later: its end is awaited a few seconds for the report.
JobReport awaitEnd(GridSession &c, Host &host, const std::u16string &id)
{
    JobReport last = queryJob(c, host, id);
    for (int tries = 0; tries < 50 && last.queried == VX_OK && !hasEnded(last); ++tries) {
        releaseReport(c, last);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        last = queryJob(c, host, id);
    }
    return last;
}

// What the job's callback and the interrupt watch hand over from their threads.
struct Progress {
    struct event {
        int32_t what;   // JOB_RUNNING, JOB_EXIT, or interrupted
        std::string host;
        int signal = 0;
        bool byWithdrawal = false;   // an end the withdrawal told on its own thread: it killed the job
    };
    static constexpr int32_t interrupted = -1;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<event> events;
    std::optional<std::thread::id> withdrawer;

    void post(event e)
    {
        {
            std::lock_guard guard(mutex);
            e.byWithdrawal = e.what == JOB_EXIT && withdrawer == std::this_thread::get_id();
            events.push_back(std::move(e));
        }
        changed.notify_one();
    }
    event next()
    {
        std::unique_lock guard(mutex);
        changed.wait(guard, [&] { return !events.empty(); });
        event e = events.front();
        events.pop_front();
        return e;
    }
    // The calling thread is about to withdraw the job: an end it tells the host of from now on is the withdrawal's.
    void withdrawing()
    {
        std::lock_guard guard(mutex);
        withdrawer = std::this_thread::get_id();
    }
    // Whether the status thread told the job's end (among the events not taken yet): the job ended before any
    // withdrawal could kill it.
    bool endTold()
    {
        std::lock_guard guard(mutex);
        return std::any_of(events.begin(), events.end(),
                           [](const event &e) { return e.what == JOB_EXIT && !e.byWithdrawal; });
    }

    static void callback(int32_t event, jobCallbackInfo *info)
    {
        auto *self = static_cast<Progress *>(info->userData);
        self->post({event, event == JOB_RUNNING && info->hostName ? toUtf8(info->hostName, info->hostNameLength)
                                                                  : std::string()});
    }
};

// A job the grid ended while its batch system still held it (failed by its pending-time limit or a pending
// reason, also a held rerun) has no end of its own: the withdrawal ends it there, and its record then has the end
// and the times the grid gave it. Without such a record it still has no exit code.
void recordGridEnd(GridSession &c, Host &host, const std::u16string &id, JobReport &last)
{
    JobReport after = awaitEnd(c, host, id);
    if (!hasEnded(after)) {
        releaseReport(c, after);
        last.status.exitCode = -1;
        return;
    }
    after.ended = last.ended;
    releaseReport(c, last);
    last = after;
}

// With --json, a failed start still gives its one object: the status and its text.
void printFailedStart(Host &host, vxStatus status)
{
    if (host.options.json) {
        JsonObject json;
        json.text("jobId", "").text("state", "failed");
        std::cout << addStatus(json, host.kernel(), status).str() << "\n";
    }
}

// The status the grid core ended a tracked job with: its doneEvent is posted right after the JOB_EXIT callback.
vxStatus endStatusOf(Host &host, job *jb)
{
    vxStatus status = VX_OK;
    int32_t index = 0;
    vxThread *self = kernelCurrentThread(host.kernel());
    if (!jb->doneEvent || threadWaitEvents(self, 1, &jb->doneEvent, &index, 0, -1) != VX_OK ||
        !eventIsPosted(jb->doneEvent, &status))
        return VX_OK;
    return status;
}

// The run's end after SIGINT, SIGTERM or SIGHUP: the job is withdrawn (destroyJob waits for it, then kills it),
// the run says what became of it, and exits as a signalled program would. A withdrawal the grid took is a kill,
// unless the job was seen to end before the kill: the status thread told its end, before the withdrawal or while
// it waited for the job, or a read afterwards finds that it ended by itself. A read that finds nothing (a provider
// may forget a job it has withdrawn) changes nothing.
int interruptRun(Host &host, GridSession &c, Progress &progress, job *jb, bool ran, const std::u16string &id,
                 const std::string &idText, int signal)
{
    std::cerr << "gridhost: run: " << signalWord(signal) << ", killing job " << idText << std::endl;
    host.forgetGridReports();
    progress.withdrawing();
    vxStatus destroyed = c.gp()->table.destroyJob(c.gp(), jb, host.errors());
    JobReport last;
    if (destroyed != VX_OK) {
        // The job may run on: what the grid answered is all there is to show of it.
        host.printFailure("destroyJob", destroyed);
        std::cerr << "gridhost: run: job " << idText << " may still run: the grid could not end it: "
                  << host.gridReason(destroyed) << std::endl;
        last.jobId = idText;
        last.queried = destroyed;
        last.killed = false;
    } else {
        bool endTold = progress.endTold();
        last = awaitEnd(c, host, id);
        last.killed = !endTold && !(hasEnded(last) && endedByItself(last.status));
        if (!*last.killed && hasEnded(last))
            progressOut(host) << alreadyEnded(idText, last.status.state, last.status.exitCode) << std::endl;
        else if (!*last.killed)
            progressOut(host) << "job " << idText << " had already ended" << std::endl;
        else if (hasEnded(last))
            progressOut(host) << "job " << idText << " killed: " << stateName(last.status.state) << std::endl;
        else if (last.queried == VX_OK)
            progressOut(host) << "job " << idText << " killed; the grid has not told its end yet: "
                              << stateName(last.status.state) << std::endl;
        else
            progressOut(host) << "job " << idText << " killed" << std::endl;
        if (*last.killed && last.queried != VX_OK) {
            // A job the grid no longer knows ended by the kill, with no exit code of its own.
            releaseReport(c, last);
            last.queried = VX_OK;
            last.status.exitCode = -1;
            last.ended = ran ? jobAbnormal : jobFailed;
        }
    }
    if (host.options.json)
        std::cout << last.json(host) << "\n";
    releaseReport(c, last);
    return exitSignalled + signal;
}

int runJob(Host &host, const JobOptions &args)
{
    Texts texts;
    hostJobParms parms;
    UserToken user(host);
    if (int refused = args.prepare(host, "run", texts, parms, user))
        return refused;
    Progress progress;
    InterruptWatch interrupts([&progress](int signal) { progress.post({Progress::interrupted, {}, signal}); });
    GridSession c(host, "run");
    if (!c.open())
        return exitGridFailed;
    if (interrupts.signal())
        return interrupts.exitCode(exitOk);   // nothing was started

    job *jb = nullptr;
    vxStatus status = c.gp()->table.startJobCB(c.gp(), c.conn(), &parms, &Progress::callback, &progress, &jb,
                                               host.errors());
    if (status != VX_OK) {
        host.printFailure("startJobCB", status);
        printFailedStart(host, status);
        return interrupts.exitCode(exitGridFailed);
    }
    char16_t idBuffer[256];
    int32_t idLength = 256;
    c.gp()->table.getJobID(c.gp(), jb, idBuffer, &idLength);
    std::u16string id(idBuffer, static_cast<size_t>(idLength > 0 ? idLength : 0));
    std::string idText = toUtf8(id.data(), static_cast<int32_t>(id.size()));

    // Until the status thread reports it running, a started job is pending.
    progressOut(host) << "job " << idText << " pending" << std::endl;

    bool ran = false;
    for (bool ended = false; !ended;) {
        Progress::event e = progress.next();
        if (e.what == Progress::interrupted)
            return interruptRun(host, c, progress, jb, ran, id, idText, e.signal);
        ran = ran || e.what == JOB_RUNNING;
        if (e.what == JOB_RUNNING)
            progressOut(host) << "job " << idText << " running on " << (e.host.empty() ? "(unknown host)" : e.host)
                              << std::endl;
        else
            ended = true;
    }

    JobReport last = queryJob(c, host, id);
    last.ended = endStatusOf(host, jb);
    vxStatus destroyed = c.gp()->table.destroyJob(c.gp(), jb, host.errors());
    (void)destroyed;   // the job has ended: withdrawing it is only clean-up
    if (*last.ended != VX_OK && last.queried == VX_OK && !hasEnded(last))
        recordGridEnd(c, host, id, last);
    if (last.queried != VX_OK)
        host.printFailure("getJobStatus", last.queried);
    // The job's own exit code when it ended by itself; 125 when the grid ended it: it never ran, it was killed,
    // it went beyond its run limit, a signal ended it, or it ended without an exit code of its own.
    int ownCode = last.queried == VX_OK ? last.status.exitCode : -1;
    int code = *last.ended == VX_OK ? exitOk : ownCode > 0 && ownCode < 256 ? ownCode : exitGridFailed;
    progressOut(host) << "job " << idText << " ended: " << stateName(last.state()) << ", " << exitText(ownCode)
                      << ", " << timesText(last.status) << std::endl;
    if (code == exitGridFailed)
        std::cerr << "gridhost: run: the grid ended job " << idText << ": " << statusText(host.kernel(), *last.ended)
                  << "\n";
    if (host.options.json)
        std::cout << last.json(host) << "\n";
    releaseReport(c, last);
    return code;
}

int submitJob(Host &host, const JobOptions &args)
{
    Texts texts;
    hostJobParms parms;
    UserToken user(host);
    if (int refused = args.prepare(host, "submit", texts, parms, user))
        return refused;
    GridSession c(host, "submit");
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

int killJob(Host &host, const std::string &given)
{
    std::optional<std::string> plain = plainJobId(given);
    if (!plain)
        return refuseJobId(host, "kill", given);
    const std::string &jobId = *plain;
    GridSession c(host, "kill");
    if (!c.open())
        return exitFailure;
    std::u16string id = toUtf16(jobId);
    JsonObject json;
    json.text("jobId", jobId);
    // killJob withdraws any ID without a word: a job the grid does not know is told apart first.
    JobReport known = queryJob(c, host, id);
    bool endedBefore = hasEnded(known);
    int32_t endState = known.status.state, endCode = known.status.exitCode;
    releaseReport(c, known);
    if (known.queried == VX_E_INVALID_PARM) {
        if (host.options.json)
            std::cout << addStatus(json, host.kernel(), VX_E_NOT_FOUND).str() << "\n";
        std::cerr << "gridhost: kill: the grid does not know job " << jobId << "\n";
        return exitFailure;
    }
    if (known.queried != VX_OK) {
        if (host.options.json)
            std::cout << addStatus(json, host.kernel(), known.queried).str() << "\n";
        host.printFailure("getJobStatus", known.queried);
        return exitFailure;
    }
    vxStatus status = c.gp()->table.killJob(c.gp(), c.conn(), id.data(), static_cast<int32_t>(id.size()), host.errors());
    if (status != VX_OK) {
        if (host.options.json)
            std::cout << addStatus(json, host.kernel(), status).str() << "\n";
        host.printFailure("killJob", status);
        return exitFailure;
    }
    // A job that had ended before the kill, or that ended by itself while the grid gave it time to, was not killed.
    bool killed = !endedBefore;
    if (killed) {
        JobReport after = queryJob(c, host, id);
        if (hasEnded(after) && endedByItself(after.status)) {
            killed = false;
            endState = after.status.state;
            endCode = after.status.exitCode;
        }
        releaseReport(c, after);
    }
    if (host.options.json)
        std::cout << addStatus(json.add("killed", killed ? "true" : "false"), host.kernel(), status).str() << "\n";
    else if (killed)
        std::cout << "job " << jobId << " killed\n";
    else
        std::cout << alreadyEnded(jobId, endState, endCode) << "\n";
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
