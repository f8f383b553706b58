// Ending a connection (term) on one host thread while another is inside an operation on it: the end waits for
// the operation, which ends with its own status; an operation that begins meanwhile is refused; getHost's wait
// for its job ends with the connection.
#include <future>

#include "hostrecords.h"
#include "jobs_fixture.h"

namespace {

using namespace std::chrono_literals;

// Lets the blocked plug-in calls go on when a test leaves early; declared after the futures that wait for them,
// so that it goes first.
struct unblockOnExit {
    fakeplugBlockFn block;
    ~unblockOnExit() { block(0); }
};

class ConnectionEndTest : public JobsTest {
protected:
    void SetUp() override
    {
        JobsTest::SetUp();
        fake->hostSlots = 1;
        // No status thread unless a test asks for one: every pass would wait for the provider lock that a blocked
        // operation holds.
        fake->flags = (fake->flags & ~PollsJobStatus) | CanReserveHosts;
        setLevel(u"App.vx.clustex.term", VX_LOG_ALL);
        setLevel(u"App.vx.clustex.jobs", VX_LOG_ALL);
    }
    void TearDown() override
    {
        block(0);
        JobsTest::TearDown();
    }

    // term on a thread of its own.
    std::future<vxStatus> termMeanwhile()
    {
        providerConn *ending = conn;
        conn = nullptr;   // the fixture ends nothing more
        return std::async(std::launch::async, [this, ending] { return gp->table.term(gp, ending); });
    }
    // The end of the connection waits for the operations still inside (getHost counts once more for its start).
    bool termWaits(int inside = 1)
    {
        return awaitLine(u"termConnection: waiting for the end of operations in progress (" +
                         std::u16string(1, static_cast<char16_t>(u'0' + inside)) + u")");
    }

    template <typename T>
    static T within(std::future<T> &result)
    {
        EXPECT_EQ(result.wait_for(60s), std::future_status::ready) << "no answer within a minute";
        return result.get();
    }

    // After the end: nothing of the connection left in the instance or in the plug-in.
    void expectAllEnded()
    {
        EXPECT_EQ(count(&fake->liveJobs), 0);
        EXPECT_EQ(fake->liveConnections, 0);
        EXPECT_EQ(live(), instanceBaseline);
    }
};

// Each operation blocked in its plug-in slot while another thread ends the connection.
TEST_F(ConnectionEndTest, TermWaitsForAnOperationInThePlugin)
{
    using call = std::function<int64_t(gridParms *, vxErrorContext *, providerConn *, job *)>;
    struct endCase {
        const char *operation;
        int32_t slot;   // where the operation waits
        bool tracked;   // a tracked job is started for it first
        call run;
        int64_t result;
    } cases[] = {
        {"getNumNodes", 4, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) {
             jobTexts texts;
             hostJobParms parms = texts.record();
             return gp->table.getNumNodes(gp, c, &parms, errors);
         },
         1},
        {"getHostList", 5, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) -> int64_t {
             hostQuery query{};
             char16_t *list = nullptr;
             int32_t length = 0;
             vxStatus status = gp->table.getHostList(gp, c, &query, &list, &length, errors);
             bool got = list && std::u16string(list, static_cast<size_t>(length)) == u"hostA";
             gp->table.freeHostList(gp, c, list);
             return got ? status : -1;
         },
         VX_OK},
        {"resvHost", 11, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) -> int64_t {
             hostQuery query{};
             void *reservation = nullptr;
             char16_t host[64] = {};
             int32_t length = 64;
             vxStatus status = gp->table.resvHost(gp, c, &query, &reservation, host, &length, errors);
             return reservation && length == 5 ? status : -1;
         },
         VX_OK},
        {"freeResvHost", 12, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) -> int64_t {
             static char reservation[] = "reservation";
             gp->table.freeResvHost(gp, c, reservation, errors);
             return 0;
         },
         0},
        {"getJobStatus", 13, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) -> int64_t {
             hostJobStatus record{};
             vxStatus status = gp->table.getJobStatus(gp, c, u"job9", 4, &record, errors);
             bool running = record.state == JOB_STATE_RUNNING && record.hostsLength == 5;
             gp->table.freeJobStatus(gp, &record);
             return running ? status : -1;
         },
         VX_OK},
        {"startJob", 7, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) -> int64_t {
             jobTexts texts;
             hostJobParms parms = texts.record();
             job *made = nullptr;   // the end of the connection destroys it
             vxStatus status =
                 gp->table.startJob(gp, c, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors);
             return made ? status : -1;
         },
         VX_OK},
        {"startJobCB", 7, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) -> int64_t {
             static callbackLog log;
             jobTexts texts;
             hostJobParms parms = texts.record();
             job *made = nullptr;
             vxStatus status =
                 gp->table.startJobCB(gp, c, &parms, &callbackLog::callback, &log, &made, errors);
             return made ? status : -1;
         },
         VX_OK},
        {"launchJob", 7, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) -> int64_t {
             jobTexts texts;
             hostJobParms parms = texts.record();
             char16_t id[32];
             int32_t length = 32;
             vxStatus status = gp->table.launchJob(gp, c, &parms, id, &length, errors);
             return length > 0 ? status : -1;
         },
         VX_OK},
        {"destroyJob", 9, true,
         [](gridParms *gp, vxErrorContext *errors, providerConn *, job *jb) -> int64_t {
             eventPost(jb->doneEvent, 0);   // it has ended: no wait for it
             return gp->table.destroyJob(gp, jb, errors);
         },
         VX_OK},
        {"freeHost", 9, true,
         [](gridParms *gp, vxErrorContext *errors, providerConn *, job *jb) -> int64_t {
             return gp->table.freeHost(gp, jb, errors);
         },
         VX_OK},
        {"killJob", 9, false,
         [](gridParms *gp, vxErrorContext *errors, providerConn *c, job *) -> int64_t {
             return gp->table.killJob(gp, c, u"job9", 4, errors);
         },
         VX_OK},
    };
    for (const endCase &c : cases) {
        SCOPED_TRACE(c.operation);
        {
            std::lock_guard guard(mutex);
            lines.clear();
        }
        connect();
        job *jb = c.tracked ? start() : nullptr;
        block(c.slot);
        std::future<int64_t> operation;
        std::future<vxStatus> ended;
        unblockOnExit unblock{block};
        operation = std::async(std::launch::async, [this, &c, on = conn, jb] { return c.run(gp, errors, on, jb); });
        ASSERT_EQ(awaitBlocked(1, 30000), 1);
        ended = termMeanwhile();
        ASSERT_TRUE(termWaits());
        EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout) << "term ended under the operation";
        block(0);
        EXPECT_EQ(within(operation), c.result);
        EXPECT_EQ(within(ended), VX_OK);
        expectAllEnded();
        takeReports();
    }
}

// While the end waits for one operation, every operation that begins on the connection is refused at once, and
// the jobs it would have touched are left to the end.
TEST_F(ConnectionEndTest, OperationsThatBeginDuringTheEndAreRefused)
{
    connect();
    job *jb = start();
    ASSERT_NE(jb, nullptr);
    block(4);
    providerConn *ending = conn;
    std::future<int64_t> inside;
    std::future<vxStatus> ended;
    unblockOnExit unblock{block};
    inside = std::async(std::launch::async, [this, ending] {
        jobTexts texts;
        hostJobParms parms = texts.record();
        return gp->table.getNumNodes(gp, ending, &parms, errors);
    });
    ASSERT_EQ(awaitBlocked(1, 30000), 1);
    ended = termMeanwhile();
    ASSERT_TRUE(termWaits());
    takeReports();

    jobTexts texts;
    hostJobParms parms = texts.record();
    hostQuery query{};
    struct refusedCase {
        const char *operation;
        std::function<vxStatus()> run;
    } cases[] = {
        {"getCapabilities",
         [&] {
             uint8_t capabilities[4];
             return gp->table.getCapabilities(gp, ending, capabilities, errors);
         }},
        {"getNumNodes",
         [&] {
             int64_t slots = gp->table.getNumNodes(gp, ending, &parms, errors);
             auto reports = takeReports();
             return slots == 0 && reports.size() == 1 ? reports[0] : VX_OK;
         }},
        {"getHostList",
         [&] {
             char16_t *list = nullptr;
             int32_t length = 0;
             return gp->table.getHostList(gp, ending, &query, &list, &length, errors);
         }},
        {"resvHost",
         [&] {
             void *reservation = nullptr;
             char16_t host[64];
             int32_t length = 64;
             return gp->table.resvHost(gp, ending, &query, &reservation, host, &length, errors);
         }},
        {"getJobStatus",
         [&] {
             hostJobStatus record{};
             return gp->table.getJobStatus(gp, ending, jb->jobID, jb->jobIDLength, &record, errors);
         }},
        {"startJob",
         [&] {
             job *made = nullptr;
             return gp->table.startJob(gp, ending, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors);
         }},
        {"launchJob",
         [&] {
             char16_t id[32];
             int32_t length = 32;
             return gp->table.launchJob(gp, ending, &parms, id, &length, errors);
         }},
        {"getHost",
         [&] {
             char16_t *host = nullptr;
             int32_t length = 0;
             job *handle = nullptr;
             return gp->table.getHost(gp, ending, &parms, &host, &length, &handle, errors);
         }},
        {"getJobID",
         [&] {
             char16_t id[32];
             int32_t length = 32;
             return gp->table.getJobID(gp, jb, id, &length);
         }},
        {"killJob", [&] { return gp->table.killJob(gp, ending, jb->jobID, jb->jobIDLength, errors); }},
        {"destroyJob", [&] { return gp->table.destroyJob(gp, jb, errors); }},
        {"freeHost", [&] { return gp->table.freeHost(gp, jb, errors); }},
    };
    for (const refusedCase &c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(c.run(), GRID_E_NOT_INITIALIZED);
        takeReports();
    }
    EXPECT_EQ(count(&fake->startCalls), 1) << "only the first job was started";
    EXPECT_EQ(count(&fake->destroyCalls), 0) << "the end destroys the job, after the operation inside";
    EXPECT_EQ(ended.wait_for(0ms), std::future_status::timeout);
    block(0);
    EXPECT_EQ(within(inside), 1);
    EXPECT_EQ(within(ended), VX_OK);
    EXPECT_EQ(count(&fake->destroyCalls), 1);
    expectAllEnded();
}

// getHost waits for its job's run without a time limit: the end of the connection ends the wait, getHost gives
// its job up itself and says why, whether it waited for the run or was still in the plug-in's start.
TEST_F(ConnectionEndTest, GetHostEndsWithTheConnection)
{
    struct getHostCase {
        const char *where;
        int32_t slot;   // 0: the start is done, getHost waits for the run
    } cases[] = {{"waiting for the run", 0}, {"in the plug-in's start", 7}};
    fake->flags |= PollsJobStatus;
    for (const getHostCase &c : cases) {
        SCOPED_TRACE(c.where);
        {
            std::lock_guard guard(mutex);
            lines.clear();
        }
        connect();
        int32_t destroys = count(&fake->destroyCalls);
        block(c.slot);
        char16_t *host = reinterpret_cast<char16_t *>(1);
        int32_t hostLength = -1;
        job *handle = reinterpret_cast<job *>(1);
        providerConn *on = conn;
        std::future<vxStatus> got, ended;
        unblockOnExit unblock{block};
        got = std::async(std::launch::async, [&, on] {
            jobTexts texts;
            hostJobParms parms = texts.record();
            return gp->table.getHost(gp, on, &parms, &host, &hostLength, &handle, errors);
        });
        if (c.slot) {
            ASSERT_EQ(awaitBlocked(1, 30000), 1);
        } else {
            for (int i = 0; i < 3000 && trackCount(on->jobs) == 0; ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(trackCount(on->jobs), 1) << "the job was started and tracked";
        }
        ended = termMeanwhile();
        if (c.slot) {
            ASSERT_TRUE(termWaits(2));
            block(0);
        }
        EXPECT_EQ(within(got), GRID_E_NOT_INITIALIZED);
        EXPECT_EQ(within(ended), VX_OK);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(host, reinterpret_cast<char16_t *>(1)) << "no host text was handed out";
        EXPECT_TRUE(logged(u"getHost: the connection ends, the job is given up"));
        EXPECT_EQ(count(&fake->destroyCalls), destroys + 1) << "the job was withdrawn at the plug-in";
        expectAllEnded();
        takeReports();
    }
}

}  // namespace
