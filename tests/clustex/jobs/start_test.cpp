// Tracked starts (startJob, startJobCB): the job record, the job track, the count of starting jobs, the
// status thread's wake, and starts that fail leaving nothing behind.
#include "jobs_fixture.h"

namespace {

using StartTest = JobsTest;

TEST_F(StartTest, TrackedStartEntersTheTrackAndWakesTheStatusThread)
{
    connect();
    // Before any job exists the status thread waits without a time limit, so this wait line is
    // awaited first to know the thread is idle when the start arrives.
    ASSERT_TRUE(awaitLine(u"jobStatusThread: waiting 4294967 seconds")) << "no jobs: no time limit";
    EXPECT_EQ(count(&fake->statusChecks), 0) << "nothing to poll before a start";

    vxEvent *run = event();
    vxEvent *exit = event();
    job *jb = start(jobTexts{}, run, exit);
    ASSERT_NE(jb, nullptr);
    EXPECT_EQ(idOf(jb), "job1");
    // The ID is kept with a terminator just past jobIDLength, which the check reads directly.
    EXPECT_EQ(jb->jobID[jb->jobIDLength], u'\0');
    EXPECT_EQ(jb->providerConn, conn);
    EXPECT_EQ(jb->errorContext, errors);
    EXPECT_EQ(jb->runEvent, run);
    EXPECT_EQ(jb->exitEvent, exit);
    EXPECT_NE(jb->doneEvent, nullptr);
    EXPECT_EQ(jb->started, 0);
    EXPECT_EQ(fake->lastJobFlags & JOBDESC_NO_MONITOR, 0u) << "a tracked job is monitored";
    EXPECT_STREQ(fake->lastCommand, "/bin/echo");

    // The track key is the ID's raw UTF-16 bytes, hence twice the length: "job1" has jobIDLength 4
    // and an 8-byte key.
    vxTrackEntry *entry = trackFindKey(conn->jobs, 0, nullptr, jb->jobID, 2 * jb->jobIDLength);
    ASSERT_NE(entry, nullptr) << "tracked under its ID characters";
    EXPECT_EQ(entry->value, jb);
    EXPECT_EQ(starting(), 1);
    // With no time limit on the thread's wait, a status check within 30 seconds can only come from
    // the start waking it.
    EXPECT_EQ(awaitChecks(1, 30000), 1) << "the start wakes the status thread";
    EXPECT_TRUE(awaitLine(u"jobStatusThread: waiting 1 seconds")) << "every second while a job starts";

    callbackLog log;
    // A callback start puts callback and userData on the record in place of events, and it adds a
    // second track entry and a second starting count.
    job *second = startWithCallback(log);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->callback, &callbackLog::callback);
    EXPECT_EQ(second->userData, &log);
    EXPECT_EQ(trackCount(conn->jobs), 2);
    EXPECT_EQ(starting(), 2);
    EXPECT_TRUE(takeReports().empty());

    // A job that never ran is still counted as starting, so each destroy also lowers that count,
    // bringing it to zero after both.
    EXPECT_EQ(destroyJobInternal(gp, jb, false, errors), VX_OK);
    EXPECT_EQ(destroyJobInternal(gp, second, false, errors), VX_OK);
    EXPECT_EQ(starting(), 0) << "neither job ever ran";
    EXPECT_EQ(trackCount(conn->jobs), 0);
    EXPECT_EQ(count(&fake->liveJobs), 0) << "both were withdrawn at the plug-in";
    EXPECT_EQ(live(), connectedBaseline + 2) << "only the host's two events remain";
}

// Each case arranges the plug-in or the texts so that startJob fails. It then checks the status,
// the reports, how often the plug-in's start was reached, and that no track entry, starting count,
// plug-in job or extra object is left.
TEST_F(StartTest, FailedStartsReportTheirStatusAndLeaveNothing)
{
    void *token = reinterpret_cast<void *>(0x1234);
    struct startCase {
        const char *name;
        void (*arrange)(fakeplugState *, jobTexts &);
        vxStatus status;
        int32_t pluginStarts;
        size_t reports = 1;              // of the status
        const char16_t *why = nullptr;   // the text of a report before them that says why
    } cases[] = {
        {"the plug-in cannot submit", [](fakeplugState *f, jobTexts &) { f->acceptJobs = 0; }, GRID_E_JOB_FAILED, 1},
        {"a closed queue", [](fakeplugState *f, jobTexts &) { f->startResult = PROVIDER_E_QUEUE; }, GRID_E_JOB_QUEUE,
         1},
        {"a bad resource", [](fakeplugState *f, jobTexts &) { f->startResult = PROVIDER_E_RESOURCE; },
         GRID_E_INVALID_RESOURCE, 1},
        {"no command", [](fakeplugState *, jobTexts &t) { t.command.clear(); }, VX_E_INVALID_PARM, 0},
        // The security service reports the token it does not know, then the start its failure.
        {"run as the user with a token that is not live",
         [](fakeplugState *f, jobTexts &t) {
             // Run-as-user needs the plug-in flag and a full-size record carrying
             // HOSTJOB_RUN_AS_USER. The token set in the loop is not live, so the start is refused
             // only after the security service's own report.
             f->flags |= RunAsUserJobs;
             t.size = HOSTJOB_PARMS_FULL_SIZE;
             t.flags = HOSTJOB_RUN_AS_USER;
         },
         VX_E_INVALID_PARM, 0, 2},
        // Refused before jobrun or the token is used: nothing would follow the job.
        {"run as the user on a plug-in that cannot monitor jobrun's jobs",
         [](fakeplugState *f, jobTexts &t) {
             // The same run-as-user setup as the case above, but the plug-in is made to lack a job
             // monitor, so the refusal comes before the token is looked at.
             f->flags |= RunAsUserJobs;
             f->nullSlot = 14;
             t.size = HOSTJOB_PARMS_FULL_SIZE;
             t.flags = HOSTJOB_RUN_AS_USER;
         },
         GRID_E_NOT_SUPPORTED, 0, 1,
         u"Fake: a job run as the requesting user is followed through the plug-in's job monitor, and this plug-in "
         u"has none (no addJobToMonitor): it cannot be started as a tracked job"},
    };
    for (startCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the plug-in and reconnects to start clean. acceptJobs is set again
        // after the reset, so only the first case's arrange turns submission off.
        fakeplugReset(fake);
        fake->acceptJobs = 1;
        jobTexts texts;
        texts.securityToken = token;
        c.arrange(fake, texts);
        connect();
        int32_t startsBefore = count(&fake->startCalls);
        hostJobParms parms = texts.record();
        // made begins non-null, so the check below proves that a failed start writes nullptr
        // instead of leaving the output untouched.
        job *made = reinterpret_cast<job *>(1);
        EXPECT_EQ(gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors), c.status);
        EXPECT_EQ(made, nullptr);
        // The expected reports are c.reports copies of the case status, for example two
        // VX_E_INVALID_PARM for the token case. A reason text puts GRID_E_PROVIDER_MESSAGE in
        // front, and its text is read as entry 0.
        std::vector<vxStatus> reports(c.reports, c.status);
        if (c.why) {
            reports.insert(reports.begin(), GRID_E_PROVIDER_MESSAGE);
            vxErrorRecord record{};
            ASSERT_TRUE(errors->ops->get(errors, 0, &record));
            EXPECT_EQ(std::u16string(record.text, static_cast<size_t>(record.textLength)), c.why);
        }
        EXPECT_EQ(takeReports(), reports);
        // Only the plug-in's own failures reach its start call. Missing-command and run-as-user
        // refusals come earlier and add 0.
        EXPECT_EQ(count(&fake->startCalls) - startsBefore, c.pluginStarts);
        EXPECT_EQ(trackCount(conn->jobs), 0);
        EXPECT_EQ(starting(), 0);
        EXPECT_EQ(count(&fake->liveJobs), 0);
        EXPECT_EQ(live(), connectedBaseline);
        disconnect();
        // Returning to the instance baseline after disconnect shows that the failed start left
        // nothing tied to the connection.
        EXPECT_EQ(live(), instanceBaseline);
    }
}

TEST_F(StartTest, StartOnAConnectionWithoutAProviderIsRefused)
{
    // A zero-initialised providerConn has no provider, so startJobCB must refuse before using it
    // and create nothing.
    providerConn empty{};
    const jobTexts texts;
    hostJobParms parms = texts.record();
    job *made = nullptr;
    EXPECT_EQ(gp->table.startJobCB(gp, &empty, &parms, nullptr, nullptr, &made, errors), GRID_E_NOT_INITIALIZED);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(takeReports(), std::vector<vxStatus>{GRID_E_NOT_INITIALIZED});
    EXPECT_EQ(live(), instanceBaseline);
}

TEST_F(StartTest, EveryAllocationFailureIsUndone)
{
    connect();
    jobTexts texts;
    hostJobParms parms = texts.record();
    // Fails the nth allocation for n = 1, 2, and so on until a start succeeds. Every failing n
    // must undo all of its work and report its status last. The first n past the start's
    // allocations ends the loop, and the cap of 100 stops a runaway.
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        job *made = nullptr;
        kernel->ops->failAllocation(kernel, n);
        vxStatus status = gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors);
        // Failures are turned off right after the call so the checks and the destroy below
        // allocate normally.
        kernel->ops->failAllocation(kernel, 0);
        if (status == VX_OK) {
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(destroyJobInternal(gp, made, false, errors), VX_OK);
            EXPECT_EQ(live(), connectedBaseline);
            break;
        }
        // Either status is accepted for a failed allocation, and the hex output makes any other
        // code readable.
        EXPECT_TRUE(status == VX_E_NOMEM || status == VX_E_OS_ERROR) << std::hex << status;
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(takeReports().back(), status);
        EXPECT_EQ(trackCount(conn->jobs), 0);
        EXPECT_EQ(starting(), 0);
        EXPECT_EQ(count(&fake->liveJobs), 0) << "a job the plug-in started is withdrawn again";
        EXPECT_EQ(live(), connectedBaseline);
        ASSERT_LT(n, 100);
    }
}

}  // namespace
