// destroyJob with and without waiting, the count of starting jobs, and killJob.
#include "jobs_fixture.h"

namespace {

using DestroyTest = JobsTest;

TEST_F(DestroyTest, WaitingOnAnEndedJobReturnsAtOnceWithoutASecondNotification)
{
    connect();
    callbackLog log;
    job *jb = startWithCallback(log);
    ASSERT_NE(jb, nullptr);
    report(idOf(jb).c_str(), "hostA", JOB_STATE_RUNNING);
    report(idOf(jb).c_str(), "hostA", JOB_STATE_DONE);
    // Waiting on the done event first makes the job already ended when destroyJob waits, and the
    // destroy count is read only now so that the later +1 can only come from destroyJob.
    ASSERT_TRUE(waitFor(jb->doneEvent));
    int32_t destroys = count(&fake->destroyCalls);
    EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);
    // failed=0 shows the wait found the end already reported, so destroyJob adds no JOB_EXIT of
    // its own and the two callbacks both came from the status thread.
    EXPECT_TRUE(logged(u"destroyJob: ...wait complete, failed=0"));
    EXPECT_FALSE(logged(u"destroyJob: calling user callback with JOB_EXIT"));
    EXPECT_EQ(log.taken().size(), 2u) << "JOB_RUNNING and one JOB_EXIT";
    EXPECT_EQ(count(&fake->destroyCalls), destroys + 1) << "the job is withdrawn at the plug-in";
    EXPECT_STREQ(fake->lastDestroyed, "job1");
    EXPECT_EQ(starting(), 0) << "a job that ran leaves the count unchanged";
    EXPECT_EQ(live(), connectedBaseline);
}

TEST_F(DestroyTest, AJobThatDoesNotEndWithinTheWaitIsReportedAbnormal)
{
    setLevel(u"App.vx.clustex.jobd", VX_LOG_ALL);
    connect();
    // Two running jobs that never end, destroyed at the same time: one with events, one with a callback.
    vxEvent *exit = event();
    job *withEvents = start(jobTexts{}, nullptr, exit);
    callbackLog log;
    job *withCallback = startWithCallback(log);
    ASSERT_TRUE(withEvents && withCallback);
    report(idOf(withEvents).c_str(), "hostA", JOB_STATE_RUNNING);
    report(idOf(withCallback).c_str(), "hostA", JOB_STATE_RUNNING);
    // Both RUNNING states must reach the status thread before the destroys start, or the jobs
    // would not yet count as running.
    ASSERT_TRUE(awaitLine(u"jobStatusThread: 2 jobs found"));

    vxStatus first = -1, second = -1;
    // The two destroys overlap on two threads, so a single wait covers both jobs and logs failed=1
    // once.
    std::thread other([&] { first = gp->table.destroyJob(gp, withEvents, errors); });
    second = gp->table.destroyJob(gp, withCallback, errors);
    other.join();
    EXPECT_EQ(first, VX_OK);
    EXPECT_EQ(second, VX_OK);
    EXPECT_TRUE(logged(u"destroyJob: ...wait complete, failed=1"));
    // The event job never ended, so its exit event is posted with the abnormal status rather than
    // left unposted.
    EXPECT_EQ(postedWith(exit), GRID_E_JOB_ABNORMAL);
    auto calls = log.taken();
    ASSERT_EQ(calls.size(), 2u);
    // The second call is the JOB_EXIT that destroyJob itself makes for the callback job that never
    // reported an end.
    EXPECT_EQ(calls[1].event, JOB_EXIT);
    EXPECT_TRUE(logged(u"destroyJob: back from calling user callback"));
    EXPECT_EQ(count(&fake->liveJobs), 0) << "both were withdrawn";
    // Once both destroys return, no job is left counted as terminating.
    EXPECT_EQ(counterLoad(conn->jobsTerminating), 0);
    EXPECT_EQ(live(), connectedBaseline + 1) << "only the host's event remains";
}

TEST_F(DestroyTest, AWaitingDestroyWakesTheStatusThread)
{
    connect();
    // A hundred running jobs: the thread then waits fifteen seconds, longer than a destroy waits.
    std::vector<job *> jobs;
    for (int i = 0; i < 100; ++i)
        jobs.push_back(start());
    for (job *jb : jobs)
        report(idOf(jb).c_str(), "hostA", JOB_STATE_RUNNING);
    // After this line the status thread sleeps longer than a destroy waits, so failed=0 below can
    // only mean the destroy woke it.
    ASSERT_TRUE(awaitLine(u"jobStatusThread: waiting 15 seconds"));

    callbackLog log;
    job *last = jobs.back();
    jobs.pop_back();
    report(idOf(last).c_str(), "hostA", JOB_STATE_DONE);
    EXPECT_EQ(gp->table.destroyJob(gp, last, errors), VX_OK);
    EXPECT_TRUE(logged(u"destroyJob: ...wait complete, failed=0")) << "the end was reported within the wait";
    // The other 99 jobs are freed without waiting so that the live count returns to the connected
    // baseline.
    for (job *jb : jobs)
        EXPECT_EQ(destroyJobInternal(gp, jb, false, errors), VX_OK);
    EXPECT_EQ(live(), connectedBaseline);
}

TEST_F(DestroyTest, DestroyWithoutWaitingNeverNotifies)
{
    connect();
    vxEvent *run = event();
    vxEvent *exit = event();
    job *jb = start(jobTexts{}, run, exit);
    ASSERT_NE(jb, nullptr);
    report(idOf(jb).c_str(), "hostA", JOB_STATE_RUNNING);
    ASSERT_TRUE(waitFor(run));
    // The plug-in now rejects the withdrawal, and destroyJobInternal passes its status on as a
    // host status.
    fake->destroyResult = PROVIDER_E_ARGUMENT;
    EXPECT_EQ(destroyJobInternal(gp, jb, false, errors), VX_E_INVALID_PARM) << "the plug-in's result, mapped";
    // -1 means the exit event was never posted: a destroy without waiting posts nothing.
    EXPECT_EQ(postedWith(exit), -1);
    EXPECT_FALSE(logged(u"destroyJob: waiting..."));
    // The two extra live objects are the run and exit events created by event(), which last until
    // TearDown.
    EXPECT_EQ(live(), connectedBaseline + 2) << "the record is freed all the same";
    EXPECT_EQ(destroyJobInternal(gp, nullptr, true, errors), VX_OK) << "a NULL job is accepted";
}

TEST_F(DestroyTest, TermDestroysTheJobsStillTracked)
{
    connect();
    start();
    start();
    ASSERT_EQ(count(&fake->liveJobs), 2);
    // term withdraws each job the connection still tracks at the plug-in before it frees the
    // connection.
    disconnect();
    EXPECT_EQ(count(&fake->liveJobs), 0);
    // instanceBaseline is the count from before connect, so no job record, event or connection
    // object outlives term.
    EXPECT_EQ(live(), instanceBaseline);
}

TEST_F(DestroyTest, KillJobWithdrawsByIdText)
{
    connect();
    const jobTexts texts;
    hostJobParms parms = texts.record();
    char16_t id[16];
    // On entry the length is the buffer's capacity in characters; on return it holds the length of
    // the ID.
    int32_t length = 16;
    ASSERT_EQ(gp->table.launchJob(gp, conn, &parms, id, &length, errors), VX_OK);
    ASSERT_EQ(count(&fake->liveJobs), 1);
    EXPECT_EQ(gp->table.killJob(gp, conn, id, length, errors), VX_OK);
    EXPECT_STREQ(fake->lastDestroyed, "job1");
    EXPECT_EQ(count(&fake->liveJobs), 0);

    fake->destroyResult = PROVIDER_E_NO_JOB_INFO;
    // An ID the plug-in does not know, with a non-ASCII character, to check the text conversion
    // and the mapping of the plug-in's failure.
    const std::u16string unknown = u"n\u00e9 42";
    EXPECT_EQ(gp->table.killJob(gp, conn, unknown.data(), static_cast<int32_t>(unknown.size()), errors),
              GRID_E_JOB_INFO);
    // The UTF-16 ID reaches the plug-in as its UTF-8 bytes.
    EXPECT_STREQ(fake->lastDestroyed, "n\xc3\xa9 42") << "OS text, not escaped";
    // A null connection is refused before anything reaches the plug-in.
    EXPECT_EQ(gp->table.killJob(gp, nullptr, id, length, errors), GRID_E_NOT_INITIALIZED);
    EXPECT_TRUE(takeReports().empty()) << "killJob only returns its status";
    EXPECT_EQ(live(), connectedBaseline);
}

}  // namespace
