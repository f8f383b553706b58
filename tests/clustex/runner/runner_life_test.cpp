// The life of grid runners with a jobrun the test controls: reuse, one runner per connection, failing
// commands, jobrun's death, a jobrun that stops answering, ending a runner while it waits, the connection
// time-out, a connector without the link key, the end of the connection during a start, every allocation
// failure of a first start, and no password for a plug-in's jobrun.
#include <csignal>
#include <future>
#include <thread>

#include "runner_fixture.h"

namespace {

TEST_F(RunnerTest, OneJobrunPerUserUntilItsLastJobIsKilled)
{
    connect();
    // One job with the host's exit event, one with its callback; the plug-in monitors both.
    vxEvent *exit = event();
    job *first = start(asUser(), nullptr, exit);
    callbackLog log;
    job *second = startWithCallback(log, asUser());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(count(&fake->addMonitorCalls), 2);
    ASSERT_NE(first->runner, nullptr);
    EXPECT_EQ(first->runner, second->runner);
    EXPECT_EQ(first->runner->jobCount, 2);
    EXPECT_EQ(idOf(first), "101");
    EXPECT_EQ(idOf(second), "102");
    EXPECT_EQ(bytes(*first->providerHandle), "101");
    EXPECT_EQ(trackCount(conn->runners), 1);

    auto seen = notes();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].rfind("start uid=" + std::to_string(user.uid()) + " ", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find("key=yes"), std::string::npos);
    EXPECT_EQ(noted("start"), 1u) << "the second job reuses the same jobrun";
    EXPECT_EQ(seen[1].rfind("args -port=", 0), 0u) << seen[1];
    EXPECT_EQ(seen[1].find(' ', 5), std::string::npos) << "no debug arguments without debug lines: " << seen[1];
    EXPECT_EQ(seen[2].rfind("[INIT] [PROVNAME]:\"Fake\"", 0), 0u) << seen[2];
    EXPECT_NE(seen[3].find("[FLAGS]:\"0\""), std::string::npos) << "the run-as-user bit is not sent";

    // A destroy with waiting does not wait for a job of jobrun's: the plug-in stops monitoring it before jobrun
    // kills it, and the host hears of an abnormal end.
    block(15);
    auto destroyed = std::async(std::launch::async, [&] { return gp->table.destroyJob(gp, first, errors); });
    EXPECT_EQ(awaitBlocked(1, 30000), 1);
    EXPECT_EQ(noted("[KILLJOB]"), 0u) << "the kill comes after the monitor has let the job go";
    block(0);
    EXPECT_EQ(destroyed.get(), VX_OK);
    EXPECT_EQ(count(&fake->deleteMonitorCalls), 1);
    EXPECT_EQ(postedWith(exit), GRID_E_JOB_ABNORMAL);
    EXPECT_EQ(trackCount(conn->runners), 1);
    EXPECT_EQ(gp->table.destroyJob(gp, second, errors), VX_OK);
    EXPECT_EQ(count(&fake->deleteMonitorCalls), 2);
    auto calls = log.taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].event, JOB_EXIT);
    EXPECT_EQ(trackCount(conn->runners), 0);
    EXPECT_EQ(noted("[KILLJOB] [JOBID]:\"10"), 2u);
    EXPECT_EQ(noted("end term"), 1u);
}

// jobrun runs as the job's user, who can read what it is sent: the jobrun of a plug-in provider gets an empty
// password in the "[INIT]" it deciphers, though the connection has one.
TEST_F(RunnerTest, APlugInsJobrunReceivesNoPassword)
{
    setenv("VX_SITE_KEY", testSiteKey, 1);
    initTexts texts;
    texts.password = u"Grid-login-pw";
    vxStatus status = initWith(texts, &conn);
    unsetenv("VX_SITE_KEY");
    ASSERT_EQ(status, VX_OK);
    job *made = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    EXPECT_EQ(noted("[INIT] "), 1u);
    for (const auto &line : notes()) {
        if (line.rfind("[INIT] ", 0) == 0) {
            EXPECT_NE(line.find(" [USERNAME]:\"alice\" [PASSWORD]:\"\" [TIMEOUT]:"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(gp->table.destroyJob(gp, made, errors), VX_OK);
}

TEST_F(RunnerTest, EachConnectionHasItsOwnRunner)
{
    connect();
    providerConn *other = nullptr;
    initTexts texts;
    texts.host = u"otherhost";
    ASSERT_EQ(initWith(texts, &other), VX_OK);
    vxStatus status = 0;
    job *a = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    job *b = startAs(other, &status);
    ASSERT_EQ(status, VX_OK);
    EXPECT_NE(a->runner, b->runner);
    EXPECT_EQ(noted("start"), 2u);
    gp->table.term(gp, other);   // ends its jobs and its runner
    EXPECT_EQ(noted("end term"), 1u);
}

TEST_F(RunnerTest, FailingCommands)
{
    struct failCase {
        const char *plan;
        vxStatus status;
        size_t runners;   // left in the track
        int32_t addMonitorResult = 0;
    } cases[] = {
        {"initfail", 0x81ffe802, 0},
        {"initfail inserts", GRID_E_PROVIDER, 0},   // a status whose text needs inserts is not passed on
        {"startfail", 0x81ffe801, 0},
        {"", GRID_E_JOB_INFO, 0, PROVIDER_E_NO_JOB_INFO},   // the plug-in cannot monitor the job: it is killed
        {"nokey", GRID_E_PROVIDER, 0},
        {"badprompt", GRID_E_PROVIDER, 0},
    };
    connect();
    for (const failCase &c : cases) {
        SCOPED_TRACE(c.plan);
        std::remove(logPath.c_str());
        setPlan(c.plan);
        fake->addMonitorResult = c.addMonitorResult;
        vxStatus status = 0;
        EXPECT_EQ(startAs(conn, &status), nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(trackCount(conn->runners), static_cast<int64_t>(c.runners));
        takeReports();
    }
    // jobrun without the link key never deciphers a thing; the one with a wrong prompt gets no command.
    EXPECT_EQ(noted("[INIT]"), 0u);
}

TEST_F(RunnerTest, FirstStartFailureSendsTermAndLaterFailuresKeepTheRunner)
{
    connect();
    setPlan("startfail");
    vxStatus status = 0;
    startAs(conn, &status);
    EXPECT_EQ(status, 0x81ffe801u);
    EXPECT_EQ(noted("end term"), 1u);

    std::remove(logPath.c_str());
    setPlan("startfail2 killfail");
    job *first = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    jobRunner *runner = first->runner;
    EXPECT_EQ(startAs(conn, &status), nullptr);
    EXPECT_EQ(status, 0x81ffe801u);
    EXPECT_EQ(trackCount(conn->runners), 1);
    EXPECT_EQ(runner->jobCount, 1);

    // A failing kill is the destroy's failure, and leaves the count and the runner; the connection's end takes it.
    EXPECT_EQ(gp->table.destroyJob(gp, first, errors), 0x81ffe802u);
    EXPECT_EQ(runner->jobCount, 1);
    EXPECT_EQ(trackCount(conn->runners), 1);
    EXPECT_EQ(noted("end"), 0u);
    disconnect();
    EXPECT_EQ(noted("end term"), 1u);
}

TEST_F(RunnerTest, JobrunDyingWhileIdleFailsTheNextCommands)
{
    connect();
    setPlan("dieidle");
    vxStatus status = 0;
    job *first = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    jobRunner *runner = first->runner;
    int32_t index = 0;
    // The thread notices when it next sends.
    EXPECT_EQ(startAs(conn, &status), nullptr);
    EXPECT_EQ(status, GRID_E_PROVIDER);
    EXPECT_EQ(waitForEvents(nullptr, 1, &runner->threadExitEvent, &index, false, 30000), VX_OK);
    EXPECT_EQ(startAs(conn, &status), nullptr);
    EXPECT_EQ(status, GRID_E_PROVIDER) << "at once, with the thread's final status";
    EXPECT_EQ(trackCount(conn->runners), 1);
    EXPECT_EQ(gp->table.destroyJob(gp, first, errors), GRID_E_PROVIDER) << "no jobrun killed the job";
}

// A jobrun that stops answering (its user can stop it) holds a command, and the provider lock with it, no
// longer than twice the connection's time-out: the link ends, the command fails and jobrun is killed.
TEST_F(RunnerTest, StoppedJobrunFailsTheCommandWithinTheTimeOut)
{
    setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
    initTexts texts;
    texts.timeout = 3;
    ASSERT_EQ(initWith(texts, &conn), VX_OK);
    vxStatus status = 0;
    job *made = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    pid_t pid = jobrunPid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    EXPECT_EQ(gp->table.destroyJob(gp, made, errors), GRID_E_PROVIDER);
    EXPECT_TRUE(logged(u"jobRunnerThread: command response read failed, exiting"));
    EXPECT_TRUE(logged(u"jobRunnerThread: jobrun did not terminate so we will kill it"));
    bool ended = !stillRuns(pid);
    EXPECT_TRUE(ended) << "the stopped jobrun still runs";
    if (!ended)
        kill(pid, SIGKILL);
}

// The connection's time-out is in seconds: a jobrun that connects 2 seconds late makes it within 5, and one
// that never connects is given up after 1 and killed.
TEST_F(RunnerTest, ConnectionTimeOut)
{
    struct timeoutCase {
        int32_t timeout;
        const char *plan;
        vxStatus status;
    } cases[] = {{5, "late", VX_OK}, {1, "noconnect", VX_E_TIMEOUT}};
    setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
    for (const timeoutCase &c : cases) {
        SCOPED_TRACE(c.plan);
        std::remove(logPath.c_str());
        initTexts texts;
        texts.timeout = c.timeout;
        ASSERT_EQ(initWith(texts, &conn), VX_OK);
        setPlan(c.plan);
        vxStatus status = 0;
        job *made = startAs(conn, &status);
        EXPECT_EQ(status, c.status);
        if (made)
            gp->table.destroyJob(gp, made, errors);
        EXPECT_EQ(trackCount(conn->runners), 0);
        disconnect();
        takeReports();
    }
    EXPECT_TRUE(logged(u"jobRunnerThread: jobrun did not terminate so we will kill it"));
    pid_t pid = jobrunPid();
    ASSERT_NE(pid, 0);
    EXPECT_FALSE(stillRuns(pid)) << "the jobrun that never connected still runs";
}

// Ending the connection while a start waits for jobrun, for its "[STARTJOB]" reply, or for the reply of a later
// start: the start fails at once with the link's status, nothing is used after it is freed, jobrun ends.
TEST_F(RunnerTest, TermDuringAStart)
{
    struct termCase {
        const char *plan;
        bool firstStarts;       // a first job starts before the start that waits
        const char16_t *awaited;   // the line that shows the start waits
        const char *waitsFor;      // what jobrun noted when the start waits (its start, at least)
    } cases[] = {
        {"noconnect", false, u"jobRunnerThread: waiting for connection or death", "start"},
        {"hang", false, u"jobRunnerThread: command sent, waiting for response", "[STARTJOB]"},
        {"hang2", true, u"jobRunnerThread: command sent, waiting for response", "[STARTJOB]"},
    };
    setLevel(u"App.vx.clustex.grun", VX_LOG_ALL);
    for (const termCase &c : cases) {
        SCOPED_TRACE(c.plan);
        std::remove(logPath.c_str());
        {
            std::lock_guard guard(mutex);
            lines.clear();
        }
        setPlan(c.plan);
        connect();
        vxStatus status = 0;
        if (c.firstStarts) {
            ASSERT_NE(startAs(conn, &status), nullptr);
            std::lock_guard guard(mutex);
            lines.clear();
        }
        auto start = std::async(std::launch::async, [this] {
            vxStatus started = 0;
            job *made = startAs(conn, &started);
            EXPECT_EQ(made, nullptr);
            return started;
        });
        ASSERT_TRUE(awaitLine(c.awaited));
        // jobrun has started (and noted it), and has what the start waits on.
        for (int i = 0; i < 3000 && (jobrunPid() == 0 || noted(c.waitsFor) < (c.firstStarts ? 2u : 1u)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_t pid = jobrunPid();
        gp->table.term(gp, conn);
        conn = nullptr;
        EXPECT_EQ(start.get(), GRID_E_PROVIDER);
        ASSERT_NE(pid, 0);
        EXPECT_FALSE(stillRuns(pid)) << "jobrun still runs";
        takeReports();
    }
}

// A runner made by jobRunnerInit on a thread of its own, so that the test can tell it to die meanwhile.
class RunnerDieTest : public RunnerTest {
protected:
    jobRunner *makeRunner(std::future<vxStatus> &init)
    {
        auto *runner = static_cast<jobRunner *>(poolAlloc(gp->pool, sizeof(jobRunner), VX_POOL_ZERO));
        init = std::async(std::launch::async, [this, runner] { return jobRunnerInit(conn, runner, token, nullptr); });
        return runner;
    }
};

TEST_F(RunnerDieTest, WhileWaitingForTheConnection)
{
    connect();
    setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
    setPlan("noconnect");
    std::future<vxStatus> init;
    jobRunner *runner = makeRunner(init);
    ASSERT_TRUE(awaitLine(u"jobRunnerThread: waiting for connection or death"));
    for (int i = 0; i < 3000 && jobrunPid() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    eventPost(runner->dieEvent, 0);
    EXPECT_EQ(init.get(), GRID_E_PROVIDER) << "the start fails, though the thread ends with 0";
    EXPECT_TRUE(logged(u"jobRunnerThread: we were told to die, exiting"));
    // jobrun never ends by itself: given 5 seconds, it is killed.
    EXPECT_TRUE(logged(u"jobRunnerThread: jobrun did not terminate so we will kill it"));
    pid_t pid = jobrunPid();
    ASSERT_NE(pid, 0);
    EXPECT_FALSE(stillRuns(pid));
    jobRunnerTerm(runner);
}

TEST_F(RunnerDieTest, WhileWaitingForAReply)
{
    connect();
    setLevel(u"App.vx.clustex.grun", VX_LOG_ALL);
    setPlan("hang");
    std::future<vxStatus> init;
    jobRunner *runner = makeRunner(init);
    ASSERT_EQ(init.get(), VX_OK);
    jobTexts texts = asUser();
    hostJobParms parms = texts.record();
    job record{};
    auto command = std::async(std::launch::async, [&] {
        return jobRunnerPerformCommand(runner, RUNNER_COMMAND_STARTJOB, &record, &parms);
    });
    for (int i = 0; i < 3000 && noted("[STARTJOB]") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(noted("[STARTJOB]"), 1u);
    // With the runner's trace lines on, jobrun is asked for its own, in a file named after the master's user.
    EXPECT_EQ(noted("args -port="), 1u);
    auto seen = notes();
    EXPECT_NE(seen[1].find(" -trace -file=jobrun.root."), std::string::npos) << seen[1];
    // What jobRunnerTerm posts; the waiting command returns through the thread's end.
    eventPost(runner->dieEvent, 0);
    EXPECT_EQ(command.get(), GRID_E_PROVIDER);
    EXPECT_TRUE(logged(u"jobRunnerThread: command response read failed, exiting"));
    EXPECT_EQ(noted("end term"), 1u) << "[TERM] goes out after the failed read";
    jobRunnerTerm(runner);
}

// Every allocation of a first start may fail: each failure gives a clean status and leaves nothing. A start
// can succeed with an allocation failed (a listening socket of the second family), so the loop goes on until
// several starts in a row have succeeded.
TEST_F(RunnerTest, AllocationFailuresOfAFirstStart)
{
    fake->flags &= ~PollsJobStatus;   // no status thread takes allocations meanwhile
    connect();
    vxStatus status = 0;
    job *warm = startAs(conn, &status);   // the extensions stay loaded from here on
    ASSERT_EQ(status, VX_OK);
    gp->table.destroyJob(gp, warm, errors);
    int64_t before = live();
    for (int64_t n = 1, successes = 0; successes < 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 400);
        kernel->ops->failAllocation(kernel, n);
        job *made = startAs(conn, &status);
        kernel->ops->failAllocation(kernel, 0);
        if (status == VX_OK) {
            ++successes;
            gp->table.destroyJob(gp, made, errors);
        } else {
            successes = 0;
            EXPECT_EQ(made, nullptr);
            EXPECT_TRUE(status == VX_E_NOMEM || status == GRID_E_PROVIDER || status == GRID_E_THREAD ||
                        status == VX_E_CIPHER_UNAVAILABLE || status == VX_E_OS_ERROR)
                << std::hex << status;
        }
        EXPECT_EQ(trackCount(conn->runners), 0);
        EXPECT_EQ(live(), before);
        takeReports();
    }
}

}  // namespace
