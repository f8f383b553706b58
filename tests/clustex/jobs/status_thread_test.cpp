// The status thread: the interval it chooses, and how reported states move tracked jobs on and tell the host.
#include <memory>

#include "jobs_fixture.h"

namespace {

using StatusThreadTest = JobsTest;

// The status thread's wait follows its jobs. It has no limit with none, one second while any is
// starting, and 7 seconds once all 25 run.
TEST_F(StatusThreadTest, IntervalFollowsTheJobsOfTheConnection)
{
    connect();
    ASSERT_TRUE(awaitLine(u"jobStatusThread: waiting 4294967 seconds"));
    EXPECT_TRUE(logged(u"jobStatusThread: 0 jobs found"));

    std::vector<job *> jobs;
    for (int i = 0; i < 25; ++i)
        jobs.push_back(start());
    EXPECT_TRUE(awaitLine(u"jobStatusThread: waiting 1 seconds")) << "jobs are starting";

    for (job *jb : jobs)
        report(idOf(jb).c_str(), "hostA", JOB_STATE_RUNNING);
    EXPECT_TRUE(awaitLine(u"jobStatusThread: 25 jobs found"));
    EXPECT_TRUE(awaitLine(u"jobStatusThread: waiting 7 seconds")) << "5000 ms and 1000 ms per 10 jobs";
    EXPECT_EQ(starting(), 0);
    for (job *jb : jobs)
        EXPECT_EQ(destroyJobInternal(gp, jb, false, errors), VX_OK);
}

// With pollDelay set, the thread waits that fixed time on every pass, even while a job starts, and
// it skips counting the track.
TEST_F(StatusThreadTest, AFixedDelayReplacesTheAdaptiveInterval)
{
    gp->pollDelay = 3;
    connect();
    job *jb = start();
    ASSERT_TRUE(awaitLine(u"jobStatusThread: waiting 3 seconds"));
    EXPECT_TRUE(awaitLine(u"jobStatusThread: jobsStarting=1, jobsTerminating=0, delay=3"));
    // Every wait line on the stat logger must show the fixed delay, not only the one that was
    // awaited.
    for (const capturedLine &line : linesOf(u"App.vx.clustex.stat")) {
        if (line.text.starts_with(u"jobStatusThread: waiting")) {
            EXPECT_EQ(line.text, u"jobStatusThread: waiting 3 seconds") << "also while a job starts";
        }
    }
    EXPECT_FALSE(logged(u"jobStatusThread: 1 jobs found")) << "the track is not counted";
    EXPECT_EQ(destroyJobInternal(gp, jb, false, errors), VX_OK);
}

// One job per case gets its reports in turn. A final state posts exit and done with the case
// status, and run only when the first report was running. An end after running is
// GRID_E_JOB_ABNORMAL unless it is done, and a second running report counts as such an end. An end
// before running is GRID_E_JOB_FAILED.
TEST_F(StatusThreadTest, FinalStatesTellTheHostOnce)
{
    connect();
    struct finalCase {
        const char *name;
        std::vector<int32_t> states;
        vxStatus status;
    } cases[] = {
        {"done", {JOB_STATE_DONE}, VX_OK},
        {"ran, then done", {JOB_STATE_RUNNING, JOB_STATE_DONE}, VX_OK},
        {"running twice", {JOB_STATE_RUNNING, JOB_STATE_RUNNING}, GRID_E_JOB_ABNORMAL},
        {"ran, then failed", {JOB_STATE_RUNNING, JOB_STATE_FAILED}, GRID_E_JOB_ABNORMAL},
        {"ran, then undetermined", {JOB_STATE_RUNNING, JOB_STATE_UNDETERMINED}, GRID_E_JOB_ABNORMAL},
        {"ran, then an unknown state", {JOB_STATE_RUNNING, 9}, GRID_E_JOB_ABNORMAL},
        {"failed before running", {JOB_STATE_PENDING, JOB_STATE_FAILED}, GRID_E_JOB_FAILED},
        {"undetermined before running", {JOB_STATE_UNDETERMINED}, GRID_E_JOB_FAILED},
        {"unknown state before running", {-1}, GRID_E_JOB_FAILED},
    };
    struct started {
        job *jb;
        vxEvent *run, *exit;
    };
    std::vector<started> jobs;
    for (const finalCase &c : cases) {
        // Each job gets its own run and exit events so its posts can be read apart from the
        // others.
        started s{nullptr, event(), event()};
        s.jb = start(jobTexts{}, s.run, s.exit);
        ASSERT_NE(s.jb, nullptr);
        jobs.push_back(s);
        for (int32_t state : c.states)
            report(idOf(s.jb).c_str(), "hostA", state);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // doneEvent is posted last of the three.
        ASSERT_TRUE(waitFor(jobs[i].jb->doneEvent));
        EXPECT_EQ(postedWith(jobs[i].exit), cases[i].status);
        EXPECT_EQ(postedWith(jobs[i].jb->doneEvent), cases[i].status);
        bool ran = cases[i].states.front() == JOB_STATE_RUNNING;
        // postedWith gives -1 for an event never posted, so a job that never ran shows -1 on its
        // run event.
        EXPECT_EQ(postedWith(jobs[i].run), ran ? VX_OK : -1);
        EXPECT_EQ(jobs[i].jb->started, ran ? 1 : 0);
    }
    // job2 is the second job started, the "ran, then done" case, since IDs are numbered in start
    // order.
    EXPECT_TRUE(awaitLine(u"jobStatusUpdate: job job2 completed successfully"));
    // Ended jobs stay tracked, and one that never ran stays counted as starting until it is destroyed.
    EXPECT_EQ(trackCount(conn->jobs), static_cast<int64_t>(jobs.size()));
    // Four cases never reported running first (done, failed before running, undetermined,
    // unknown), so exactly four stay counted.
    EXPECT_EQ(starting(), 4);
    for (started &s : jobs)
        EXPECT_EQ(gp->table.destroyJob(gp, s.jb, errors), VX_OK);
    EXPECT_EQ(starting(), 0);
    EXPECT_TRUE(takeReports().empty());
}

// After a final state, each later report is logged as ignored and changes neither the done status
// nor what the callback heard.
TEST_F(StatusThreadTest, ReportsAfterTheEndChangeNothing)
{
    connect();
    struct afterEndCase {
        const char *name;
        std::vector<int32_t> states;
        vxStatus status;
        std::vector<int32_t> events;   // what the host's callback hears
        std::u16string lastIgnored;    // the last state reported after the end
    } cases[] = {
        // A job failed while pending stays in the batch system, and may run and end there later.
        {"failed while pending, then ran and ended", {JOB_STATE_FAILED, JOB_STATE_RUNNING, JOB_STATE_DONE},
         GRID_E_JOB_FAILED, {JOB_EXIT}, u"3"},
        {"done, then running and failed", {JOB_STATE_DONE, JOB_STATE_RUNNING, JOB_STATE_FAILED}, VX_OK, {JOB_EXIT},
         u"4"},
        {"ran and failed, then running again", {JOB_STATE_RUNNING, JOB_STATE_FAILED, JOB_STATE_RUNNING},
         GRID_E_JOB_ABNORMAL, {JOB_RUNNING, JOB_EXIT}, u"2"},
    };
    std::vector<std::unique_ptr<callbackLog>> logs;
    std::vector<job *> jobs;
    for (const afterEndCase &c : cases) {
        logs.push_back(std::make_unique<callbackLog>());
        jobs.push_back(startWithCallback(*logs.back()));
        ASSERT_NE(jobs.back(), nullptr);
        for (int32_t state : c.states)
            report(idOf(jobs.back()).c_str(), "hostA", state);
    }
    // Ignored reports post nothing to wait on, so settle() is awaited before the results are read.
    ASSERT_TRUE(settle());
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(postedWith(jobs[i]->doneEvent), cases[i].status);
        std::vector<int32_t> heard;
        for (const callbackLog::call &call : logs[i]->taken())
            heard.push_back(call.event);
        EXPECT_EQ(heard, cases[i].events);
        // started is 1 only for the case whose first notice was JOB_RUNNING.
        EXPECT_EQ(jobs[i]->started, cases[i].events.front() == JOB_RUNNING ? 1 : 0);
        std::u16string id(jobs[i]->jobID, static_cast<size_t>(jobs[i]->jobIDLength));
        // The ignored state appears in the log as its number, given per case as lastIgnored.
        EXPECT_TRUE(logged(u"jobStatusUpdate: job " + id + u" has ended, status=" + cases[i].lastIgnored + u" ignored"));
    }
    // The two that never ran stay counted as starting until they are destroyed.
    EXPECT_EQ(starting(), 2);
    for (job *jb : jobs)
        EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);
    EXPECT_EQ(starting(), 0);
    // taken() is read again after the destroy; the counts are unchanged, so the destroy added no
    // callback call.
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(logs[i]->taken().size(), cases[i].events.size()) << "no notice from the destroy";
}

// Running, then failed: the callback hears JOB_RUNNING and then JOB_EXIT, and during JOB_EXIT
// doneEvent is still unposted.
TEST_F(StatusThreadTest, CallbackHearsRunningThenExitBeforeTheDoneEvent)
{
    connect();
    callbackLog log;
    job *jb = startWithCallback(log);
    ASSERT_NE(jb, nullptr);
    vxStatus doneSeen = 0;
    // during runs inside each callback call, and here it samples doneEvent only at the JOB_EXIT
    // call.
    log.during = [&](int32_t event) {
        if (event == JOB_EXIT)
            doneSeen = postedWith(jb->doneEvent);
    };
    // A report with no host text still hands the callback an empty host, and it leaves hostName as
    // an empty, terminated string instead of null.
    report(idOf(jb).c_str(), nullptr, JOB_STATE_RUNNING);
    report(idOf(jb).c_str(), nullptr, JOB_STATE_FAILED);
    ASSERT_TRUE(waitFor(jb->doneEvent));
    EXPECT_EQ(doneSeen, -1) << "doneEvent is posted after the JOB_EXIT callback";
    EXPECT_EQ(postedWith(jb->doneEvent), GRID_E_JOB_ABNORMAL);
    auto calls = log.taken();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, JOB_RUNNING);
    EXPECT_TRUE(calls[0].hostGiven) << "a running report without hosts still gives a host text";
    EXPECT_EQ(calls[0].host, u"");
    EXPECT_EQ(calls[1].event, JOB_EXIT);
    EXPECT_EQ(jb->hostNameLength, 0);
    ASSERT_NE(jb->hostName, nullptr);
    EXPECT_EQ(jb->hostName[0], u'\0');
    EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);
    // The log's calls are counted again after destroyJob, so a destroy of an ended job must not
    // notify once more.
    EXPECT_EQ(log.taken().size(), 2u) << "no second end notification";
}

// A job with both an exit event and a callback: exit is posted with VX_OK before the callback
// runs, and doneEvent only after it returns.
TEST_F(StatusThreadTest, ExitEventIsPostedBeforeTheCallbackWithTheSameStatus)
{
    connect();
    // A job with both: the host's exit event, through startJob, and the callback, set on the record.
    vxEvent *exit = event();
    job *jb = start(jobTexts{}, nullptr, exit);
    ASSERT_NE(jb, nullptr);
    callbackLog log;
    vxStatus exitAtCallback = -1, doneAtCallback = -1;
    log.during = [&](int32_t) {
        exitAtCallback = postedWith(exit);
        doneAtCallback = postedWith(jb->doneEvent);
    };
    {
        // The callback fields are changed under the provider's lock, because the status thread may
        // read the record at any time after the start.
        lockAcquire(conn->provider->lock, 1, 1);
        jb->callback = &callbackLog::callback;
        jb->userData = &log;
        lockRelease(conn->provider->lock);
    }
    report(idOf(jb).c_str(), "hostA", JOB_STATE_DONE);
    ASSERT_TRUE(waitFor(jb->doneEvent));
    EXPECT_EQ(exitAtCallback, VX_OK);
    EXPECT_EQ(doneAtCallback, -1);
    EXPECT_EQ(postedWith(jb->doneEvent), VX_OK);
    EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);
}

// The first running report posts run and points the caller's host pointers at the record's own
// hostName, not at a copy.
TEST_F(StatusThreadTest, TheFirstRunningReportFillsTheHostsPointers)
{
    connect();
    vxEvent *run = event();
    char16_t *host = nullptr;
    int32_t hostLength = -1;
    job *jb = start(jobTexts{}, run, nullptr, &host, &hostLength);
    ASSERT_NE(jb, nullptr);
    report(idOf(jb).c_str(), "hostA hostB", JOB_STATE_RUNNING);
    ASSERT_TRUE(waitFor(run));
    EXPECT_EQ(postedWith(run), VX_OK);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(std::u16string(host, static_cast<size_t>(hostLength)), u"hostA hostB");
    EXPECT_EQ(host, jb->hostName);
    EXPECT_EQ(starting(), 0);

    // A second running report ends the job; the hosts it names are not the job's.
    report(idOf(jb).c_str(), "hostC", JOB_STATE_RUNNING);
    ASSERT_TRUE(waitFor(jb->doneEvent));
    // The second report's "hostC" reaches neither the caller's pointers nor the record.
    EXPECT_EQ(std::u16string(host, static_cast<size_t>(hostLength)), u"hostA hostB");
    EXPECT_EQ(std::u16string(jb->hostName, static_cast<size_t>(jb->hostNameLength)), u"hostA hostB");
    EXPECT_EQ(destroyJobInternal(gp, jb, false, errors), VX_OK);
}

// A pending report, a report for an unknown ID and one with an empty ID post no event and leave
// the job starting and tracked.
TEST_F(StatusThreadTest, PendingAndUnknownReportsChangeNothing)
{
    connect();
    vxEvent *run = event();
    vxEvent *exit = event();
    job *jb = start(jobTexts{}, run, exit);
    ASSERT_NE(jb, nullptr);
    report(idOf(jb).c_str(), "hostA", JOB_STATE_PENDING);
    report("nosuch", "hostA", JOB_STATE_RUNNING);
    report("", "hostA", JOB_STATE_DONE);
    ASSERT_TRUE(settle());
    // The unknown ID is logged as not found in the connection.
    EXPECT_TRUE(logged(u"jobStatusUpdate: job nosuch not found in connection"));
    EXPECT_EQ(postedWith(run), -1);
    EXPECT_EQ(postedWith(exit), -1);
    EXPECT_EQ(postedWith(jb->doneEvent), -1);
    EXPECT_EQ(jb->started, 0);
    EXPECT_EQ(starting(), 1);
    EXPECT_EQ(trackCount(conn->jobs), 1);
    EXPECT_EQ(destroyJobInternal(gp, jb, false, errors), VX_OK);
}

}  // namespace
