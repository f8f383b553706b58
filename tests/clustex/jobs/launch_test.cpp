// Untracked starts (launchJob), jobs without an ID, and the choice between the plug-in and the job runner.
#include "jobs_fixture.h"

namespace {

using LaunchTest = JobsTest;

TEST_F(LaunchTest, LaunchHandsBackTheIdCutToTheCapacityAndTracksNothing)
{
    connect();
    struct launchCase {
        int32_t capacity;
        std::u16string expected;
    } cases[] = {{16, u"job1"}, {4, u"job2"}, {2, u"jo"}, {0, u""}};
    for (const launchCase &c : cases) {
        SCOPED_TRACE(c.capacity);
        const jobTexts texts;
        hostJobParms parms = texts.record();
        // The buffer is filled with 'x' so that any character written past the ID, a terminator
        // included, would show.
        std::u16string buffer(16, u'x');
        int32_t length = c.capacity;
        EXPECT_EQ(gp->table.launchJob(gp, conn, &parms, buffer.data(), &length, errors), VX_OK);
        EXPECT_EQ(length, static_cast<int32_t>(c.expected.size()));
        EXPECT_EQ(buffer.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(buffer[c.expected.size()], u'x') << "no terminator is written";
        // Each launch reaches the plug-in marked as not to be monitored.
        EXPECT_EQ(fake->lastJobFlags & JOBDESC_NO_MONITOR, JOBDESC_NO_MONITOR) << "the plug-in does not monitor it";
    }
    EXPECT_EQ(trackCount(conn->jobs), 0);
    EXPECT_EQ(starting(), 0);
    // Waiting for this line first means the status thread has already settled into its wait, so
    // the zero check count below cannot simply be a pass that has not started yet.
    EXPECT_TRUE(awaitLine(u"jobStatusThread: waiting 4294967 seconds"));
    EXPECT_EQ(count(&fake->statusChecks), 0) << "an untracked start does not wake the status thread";
    EXPECT_TRUE(takeReports().empty());
    EXPECT_EQ(live(), connectedBaseline);
}

TEST_F(LaunchTest, AFailedLaunchIsReported)
{
    // The start result is set before connect, and the plug-in then refuses the launch.
    fake->startResult = PROVIDER_E_ARGUMENT;
    connect();
    const jobTexts texts;
    hostJobParms parms = texts.record();
    char16_t buffer[8] = {u'x'};
    int32_t length = 8;
    EXPECT_EQ(gp->table.launchJob(gp, conn, &parms, buffer, &length, errors), VX_E_INVALID_PARM);
    // On failure the length keeps the capacity it was given.
    EXPECT_EQ(length, 8);
    // Exactly one status is reported for the failure, the same one launchJob returns.
    EXPECT_EQ(takeReports(), std::vector<vxStatus>{VX_E_INVALID_PARM});
    EXPECT_EQ(live(), connectedBaseline);
}

TEST_F(LaunchTest, AnEmptyHandleGivesAJobWithoutAnId)
{
    fake->emptyHandles = 1;
    connect();
    const jobTexts texts;
    hostJobParms parms = texts.record();
    char16_t buffer[4] = {u'a', u'b', u'c', u'd'};
    // A capacity of 3 with four characters present shows that no character of the buffer is
    // touched.
    int32_t length = 3;
    EXPECT_EQ(gp->table.launchJob(gp, conn, &parms, buffer, &length, errors), VX_OK);
    EXPECT_EQ(length, 3) << "buffer and length stay as they were";
    EXPECT_EQ(std::u16string(buffer, 4), u"abcd");

    job *jb = start();
    ASSERT_NE(jb, nullptr);
    EXPECT_EQ(jb->jobID, nullptr);
    EXPECT_EQ(jb->jobIDLength, 0);
    // A tracked start counts the job as starting even when it has no ID.
    EXPECT_EQ(starting(), 1);
    int32_t destroys = count(&fake->destroyCalls);
    EXPECT_EQ(destroyJobInternal(gp, jb, false, errors), VX_OK);
    EXPECT_EQ(count(&fake->destroyCalls), destroys) << "a job without an ID calls no provider";
    EXPECT_EQ(starting(), 0) << "but it leaves the count of starting jobs";
    EXPECT_EQ(live(), connectedBaseline);
}

TEST_F(LaunchTest, OnlyAFullRecordWithATokenRunsAsTheUser)
{
    void *token = reinterpret_cast<void *>(0x1234);
    struct routeCase {
        const char *name;
        int32_t size;
        void *token;
        uint32_t pluginFlags;
        vxStatus status;
    } cases[] = {
        {"base record", HOSTJOB_PARMS_BASE_SIZE, token, RunAsUserJobs, VX_OK},
        {"full record without a token", HOSTJOB_PARMS_FULL_SIZE, nullptr, RunAsUserJobs, VX_OK},
        {"plug-in without run-as-user jobs", HOSTJOB_PARMS_FULL_SIZE, token, 0, VX_OK},
        // The runner route asks the token for its user: this one is no live token.
        {"full record with a token", HOSTJOB_PARMS_FULL_SIZE, token, RunAsUserJobs, VX_E_INVALID_PARM},
    };
    for (const routeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset plug-in, since the flags are ORed in and would otherwise
        // build up from case to case.
        fakeplugReset(fake);
        fake->acceptJobs = 1;
        fake->flags |= c.pluginFlags;
        connect();
        jobTexts texts;
        texts.size = c.size;
        texts.securityToken = c.token;
        texts.flags = HOSTJOB_RUN_AS_USER;
        hostJobParms parms = texts.record();
        char16_t buffer[16];
        int32_t length = 16;
        EXPECT_EQ(gp->table.launchJob(gp, conn, &parms, buffer, &length, errors), c.status);
        // Only the runner route fails, and it fails before the plug-in's start is ever called.
        EXPECT_EQ(count(&fake->startCalls), c.status == VX_OK ? 1 : 0);
        // Reports are cleared so that those of one case do not reach the next.
        takeReports();
        // Disconnecting lets the next case connect with its own plug-in flags.
        disconnect();
    }
}

}  // namespace
