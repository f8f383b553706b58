// End to end through lsfplug9 and a private local grid with real processes: jobs that exit 0 and 3, one
// killed while running, ones that fail to start, one failed for its pending-time limit that runs later, and
// tracked and untracked starts.
#include <filesystem>
#include <functional>
#include <fstream>

#include "hostrecords.h"
#include "jobs_fixture.h"
#include "lsftestgrid.h"

namespace {

class LsfJobsTest : public ProvidersTest {
protected:
    void SetUp() override
    {
        ProvidersTest::SetUp();
        grid = std::make_unique<LsfTestGrid>("host hostA slots=1\nqueue normal\n");
        // A fixed one-second poll: each test waits for states, not for the adaptive interval.
        gp->pollDelay = 1;
        initTexts texts;
        texts.provider = u"LSF";
        texts.module = u"lsfplug9";
        texts.host = u"";
        ASSERT_EQ(initWith(texts, &conn), VX_OK);
        gate = grid->dir() / "gate";
    }
    void TearDown() override
    {
        if (conn)
            gp->table.term(gp, conn);
        for (vxEvent *e : events)
            e->ops->destroy(e);
        grid.reset();
        ProvidersTest::TearDown();
    }

    vxEvent *event()
    {
        vxAttributes none{};
        events.push_back(kernelCreateEvent(kernel, &none, nullptr, nullptr));
        return events.back();
    }
    // A shell job that waits for the gate file (the test's own gate unless another is given), then exits with the
    // code.
    jobTexts gatedJob(int exitCode, const std::filesystem::path &gateFile = {}) const
    {
        jobTexts t;
        t.command = u"/bin/sh";
        // At most two minutes: a test that fails before it opens the gate leaves no endless job behind.
        std::string script = "-c,'i=0; while [ ! -e " + (gateFile.empty() ? gate : gateFile).string() +
                             " ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done; exit " +
                             std::to_string(exitCode) + "'";
        t.arguments = std::u16string(script.begin(), script.end());
        return t;
    }
    void openGate(const std::filesystem::path &gateFile = {}) const
    {
        std::ofstream(gateFile.empty() ? gate : gateFile) << "go\n";
    }

    job *start(const jobTexts &texts, vxEvent *run, vxEvent *exit)
    {
        hostJobParms parms = texts.record();
        job *made = nullptr;
        EXPECT_EQ(gp->table.startJob(gp, conn, &parms, nullptr, nullptr, run, exit, &made, errors), VX_OK);
        return made;
    }
    static bool waitFor(vxEvent *e)
    {
        int32_t index = 0;
        return waitForEvents(nullptr, 1, &e, &index, false, 60000) == VX_OK;
    }
    static vxStatus postedWith(vxEvent *e)
    {
        vxStatus status = -1;
        return eventIsPosted(e, &status) ? status : -1;
    }
    // The batch job number of a job's ID.
    static LS_LONG_INT batchId(const job *jb)
    {
        return std::stoll(std::string(jb->jobID, jb->jobID + jb->jobIDLength));
    }
    std::u16string idOf(const job *jb) const { return std::u16string(jb->jobID, static_cast<size_t>(jb->jobIDLength)); }
    hostJobStatus statusOf(const std::u16string &id)
    {
        hostJobStatus s{};
        EXPECT_EQ(gp->table.getJobStatus(gp, conn, id.data(), static_cast<int32_t>(id.size()), &s, errors), VX_OK);
        return s;
    }

    // The job's status once the grid has recorded its end (a kill takes effect a little later).
    hostJobStatus endOf(const std::u16string &id)
    {
        hostJobStatus s{};
        for (int i = 0; i < 600; ++i) {
            s = statusOf(id);
            if (s.state == JOB_STATE_DONE || s.state == JOB_STATE_FAILED)
                break;
            gp->table.freeJobStatus(gp, &s);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return s;
    }

    std::unique_ptr<LsfTestGrid> grid;
    std::filesystem::path gate;
    providerConn *conn = nullptr;
    std::vector<vxEvent *> events;

    int64_t starting() { return counterLoad(conn->jobsStarting); }
};

TEST_F(LsfJobsTest, JobsEndWithTheirExitCodes)
{
    struct endCase {
        int exitCode;
        vxStatus status;
    } cases[] = {{0, VX_OK}, {3, GRID_E_JOB_ABNORMAL}};
    for (const endCase &c : cases) {
        SCOPED_TRACE(c.exitCode);
        std::filesystem::remove(gate);
        vxEvent *run = event(), *exit = event();
        job *jb = start(gatedJob(c.exitCode), run, exit);
        ASSERT_NE(jb, nullptr);
        ASSERT_TRUE(waitFor(run));
        EXPECT_EQ(jb->started, 1);
        EXPECT_EQ(std::u16string(jb->hostName, static_cast<size_t>(jb->hostNameLength)), u"hostA");
        openGate();
        ASSERT_TRUE(waitFor(exit));
        EXPECT_EQ(postedWith(exit), c.status);
        hostJobStatus s = statusOf(idOf(jb));
        EXPECT_EQ(s.exitCode, c.exitCode);
        EXPECT_EQ(s.state, c.exitCode == 0 ? JOB_STATE_DONE : JOB_STATE_FAILED);
        gp->table.freeJobStatus(gp, &s);
        EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);
    }
    EXPECT_EQ(starting(), 0);
}

// A job killed on the grid itself, or through killJob by the ID of a job the connection tracks (the plug-in then
// lets go of the handle the record came with, which the record no longer uses): its host hears of the end once,
// whether it ran or not.
TEST_F(LsfJobsTest, JobsKilledRunningOrNotEndOnceForTheHost)
{
    struct killCase {
        const char *how;
        std::function<void(job *)> kill;
    } cases[] = {
        {"on the grid", [&](job *jb) { ASSERT_EQ(lsb_forcekilljob(batchId(jb)), 0); }},
        {"by killJob",
         [&](job *jb) {
             const std::u16string id = idOf(jb);
             ASSERT_EQ(gp->table.killJob(gp, conn, id.data(), static_cast<int32_t>(id.size()), errors), VX_OK);
         }},
    };
    for (const killCase &c : cases) {
        SCOPED_TRACE(c.how);
        vxEvent *run = event(), *exit = event();
        job *running = start(gatedJob(0), run, exit);
        ASSERT_NE(running, nullptr);
        ASSERT_TRUE(waitFor(run));

        // The only slot is taken: the next job waits, and is killed before it ever runs.
        vxEvent *queuedRun = event(), *queuedExit = event();
        job *queued = start(gatedJob(0), queuedRun, queuedExit);
        ASSERT_NE(queued, nullptr);
        c.kill(queued);
        ASSERT_TRUE(waitFor(queuedExit));
        EXPECT_EQ(postedWith(queuedExit), GRID_E_JOB_FAILED) << "it never ran";
        EXPECT_EQ(postedWith(queuedRun), -1);

        c.kill(running);
        ASSERT_TRUE(waitFor(exit));
        EXPECT_EQ(postedWith(exit), GRID_E_JOB_ABNORMAL) << "it ran, then was killed";

        EXPECT_EQ(gp->table.destroyJob(gp, queued, errors), VX_OK);
        EXPECT_EQ(gp->table.destroyJob(gp, running, errors), VX_OK);
        EXPECT_EQ(starting(), 0);
    }
}

TEST_F(LsfJobsTest, AJobFailedForItsPendingLimitThatRunsLaterEndsOnceForTheHost)
{
    setLevel(u"App.vx.clustex.stat", VX_LOG_ALL);
    // The only slot is taken, so the next job pends past its one-second limit and the plug-in fails it.
    vxEvent *run = event(), *exit = event();
    job *blocker = start(gatedJob(0), run, exit);
    ASSERT_NE(blocker, nullptr);
    ASSERT_TRUE(waitFor(run));
    std::filesystem::path laterGate = grid->dir() / "later";
    const jobTexts texts = gatedJob(0, laterGate);
    hostJobParms parms = texts.record();
    std::u16string options = u"MAXPENDINGTIME=1";
    parms.jobOptions = options.data();
    parms.jobOptionsLength = static_cast<int32_t>(options.size());
    callbackLog log;
    job *limited = nullptr;
    ASSERT_EQ(gp->table.startJobCB(gp, conn, &parms, &callbackLog::callback, &log, &limited, errors), VX_OK);
    ASSERT_TRUE(waitFor(limited->doneEvent));
    EXPECT_EQ(postedWith(limited->doneEvent), GRID_E_JOB_FAILED);

    // It stayed in the batch system: once the slot is free it runs, then ends. The host hears of neither.
    std::u16string id = idOf(limited);
    openGate();
    EXPECT_TRUE(awaitLine(u"jobStatusUpdate: job " + id + u" has ended, status=2 ignored"));
    openGate(laterGate);
    EXPECT_TRUE(awaitLine(u"jobStatusUpdate: job " + id + u" has ended, status=3 ignored"));
    auto calls = log.taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].event, JOB_EXIT);
    EXPECT_EQ(limited->started, 0);
    EXPECT_EQ(postedWith(limited->doneEvent), GRID_E_JOB_FAILED);
    EXPECT_EQ(gp->table.destroyJob(gp, limited, errors), VX_OK);
    EXPECT_EQ(gp->table.destroyJob(gp, blocker, errors), VX_OK);
    EXPECT_EQ(log.taken().size(), 1u);
    EXPECT_EQ(starting(), 0);
}

TEST_F(LsfJobsTest, DestroyingARunningJobWithdrawsItFromTheGrid)
{
    vxEvent *run = event(), *exit = event();
    job *jb = start(gatedJob(0), run, exit);
    ASSERT_NE(jb, nullptr);
    ASSERT_TRUE(waitFor(run));
    std::u16string id = idOf(jb);
    EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);
    EXPECT_EQ(postedWith(exit), GRID_E_JOB_ABNORMAL) << "it did not end within the wait";
    hostJobStatus s = endOf(id);
    EXPECT_EQ(s.state, JOB_STATE_FAILED) << "its process was killed";
    gp->table.freeJobStatus(gp, &s);
}

TEST_F(LsfJobsTest, ARefusedSubmissionStartsNothing)
{
    ASSERT_EQ(lsflocal_set_queue_open("normal", 0), 0);
    const jobTexts texts = gatedJob(0);
    hostJobParms parms = texts.record();
    job *made = nullptr;
    vxStatus status = gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors);
    EXPECT_EQ(status, GRID_E_JOB_QUEUE);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(takeReports(), std::vector<vxStatus>{status});
    EXPECT_EQ(trackCount(conn->jobs), 0);
    EXPECT_EQ(starting(), 0);
}

TEST_F(LsfJobsTest, AnUntrackedJobRunsWithoutReports)
{
    const jobTexts texts = gatedJob(7);
    hostJobParms parms = texts.record();
    char16_t id[32];
    int32_t length = 32;
    ASSERT_EQ(gp->table.launchJob(gp, conn, &parms, id, &length, errors), VX_OK);
    ASSERT_GT(length, 0);
    EXPECT_EQ(trackCount(conn->jobs), 0);
    openGate();
    std::u16string launched(id, static_cast<size_t>(length));
    hostJobStatus s = endOf(launched);
    EXPECT_EQ(s.state, JOB_STATE_FAILED);
    EXPECT_EQ(s.exitCode, 7);
    gp->table.freeJobStatus(gp, &s);
}

}  // namespace
