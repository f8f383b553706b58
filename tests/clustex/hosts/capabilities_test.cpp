// Capabilities and slot counts: the plug-in's flag bits as capability bytes, and the grid's job slots for a job.
#include <gtest/gtest.h>

#include "grid_fixture.h"

namespace {

using CapabilitiesTest = GridTest;

// The plug-in's flag bits come back as four capability bytes. The test expects only 0x08 in byte 1
// and 0x20 in byte 3, with the other two bytes zero.
TEST_F(CapabilitiesTest, LsfPluginFlagsGiveTheirOwnBits)
{
    LsfTestGrid grid("host hostA slots=2\nqueue normal\n");
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    // Every byte starts at 0xff, so the zero checks fail for any byte that getCapabilities does
    // not write.
    uint8_t caps[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(gp->table.getCapabilities(gp, conn, caps, errors), VX_OK);
    EXPECT_EQ(caps[0], 0);
    EXPECT_EQ(caps[1], 0x08);
    EXPECT_EQ(caps[2], 0);
    EXPECT_EQ(caps[3], 0x20);
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(CapabilitiesTest, ConnectionWithoutProviderIsNotInitialized)
{
    // A connection whose provider has neither a plug-in nor a Java reference.
    provider prov{};
    // The connection is built by hand rather than through connectWith. Its provider is
    // zero-filled, so it has neither a plug-in nor a Java reference, and no entry in conns is left
    // for TearDown to pass to term.
    providerConn conn{};
    conn.gridParms = gp;
    conn.provider = &prov;
    // The bytes start nonzero, so the OR check below shows that all four are cleared even though
    // the call fails.
    uint8_t caps[4] = {1, 2, 3, 4};
    EXPECT_EQ(gp->table.getCapabilities(gp, &conn, caps, errors), GRID_E_NOT_INITIALIZED);
    EXPECT_EQ(caps[0] | caps[1] | caps[2] | caps[3], 0);
    EXPECT_TRUE(takeReports().empty()) << "getCapabilities reports nothing";

    jobTexts job;
    job.command = u"true";
    hostJobParms parms = job.record();
    // For the same connection, getNumNodes returns a count of 0 and reports
    // GRID_E_NOT_INITIALIZED, while getCapabilities reports nothing.
    EXPECT_EQ(gp->table.getNumNodes(gp, &conn, &parms, errors), 0);
    EXPECT_EQ(takeReports(), std::vector<vxStatus>{GRID_E_NOT_INITIALIZED});
}

TEST_F(CapabilitiesTest, SlotCountComesFromTheHostsAndTheQueue)
{
    LsfTestGrid grid("host hostA slots=2\nhost hostB slots=1 resources=gpu\nhost hostC slots=4\nqueue normal\n"
                     "queue capped slots=3\n");
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    struct row {
        std::u16string resources;
        std::u16string options;
        int64_t slots;
    };
    // Three cases against the grid above. With no resources, the count is 7, the slots of hostA,
    // hostB and hostC (2 + 1 + 4). With gpu, only hostB qualifies, giving 1. With QUEUE=capped,
    // the queue's 3 slots cap the hosts' 7.
    for (const row &r : {row{u"", u"", 7}, row{u"gpu", u"", 1}, row{u"", u"QUEUE=capped", 3}}) {
        jobTexts job;
        job.command = u"true";
        job.resources = r.resources;
        job.options = r.options;
        hostJobParms parms = job.record();
        EXPECT_EQ(gp->table.getNumNodes(gp, conn, &parms, errors), r.slots)
            << std::string(r.resources.begin(), r.resources.end());
    }
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(CapabilitiesTest, SlotCountFailureIsReportedWithTheMappedStatus)
{
    LsfTestGrid grid("host hostA slots=2\nqueue normal\n");
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    jobTexts job;
    job.command = u"true";
    job.resources = u"nosuchresource";
    hostJobParms parms = job.record();
    // Only the upper 32 bits of the 64-bit result are checked here; the failure itself shows up as
    // the mapped report.
    EXPECT_EQ(gp->table.getNumNodes(gp, conn, &parms, errors) >> 32, 0) << "the high half is always 0";
    EXPECT_EQ(takeReports(), std::vector<vxStatus>{GRID_E_INVALID_RESOURCE});
}

TEST_F(CapabilitiesTest, PluginResultsAboveEightAreProviderErrors)
{
    fake->flags = PollsJobStatus;
    providerConn *conn = connectFake();
    ASSERT_NE(conn, nullptr);
    // These are static so that the capture-free lambda can still reach them and convert to the
    // table's plain function pointer.
    static int32_t answer;
    static int32_t count;
    conn->provider->table->getNumNodes = [](providerContext *, pluginConnection *, jobDesc *, int32_t *n) {
        *n = count;
        return answer;
    };
    jobTexts job;
    job.command = u"true";
    hostJobParms parms = job.record();
    struct row {
        int32_t result;
        int32_t count;
        vxStatus status;
        int64_t returned;
    };
    // Each row gives the plug-in's result and count, the expected report and the return value.
    // With result 0 and count -1, the return is 0xffffffff, the count's 32 bits taken as unsigned.
    // With results 9 and 42, the report is GRID_E_PROVIDER, and the count still comes back (2 for
    // the first). With result 6, the report is GRID_E_INVALID_RESOURCE and the return is 0.
    for (const row &r : {row{0, -1, VX_OK, 0xffffffffLL}, row{9, 2, GRID_E_PROVIDER, 2}, row{42, 0, GRID_E_PROVIDER, 0},
                         row{6, 0, GRID_E_INVALID_RESOURCE, 0}}) {
        answer = r.result;
        count = r.count;
        EXPECT_EQ(gp->table.getNumNodes(gp, conn, &parms, errors), r.returned) << r.result;
        std::vector<vxStatus> expected;
        // A row whose status is zero expects no report at all.
        if (r.status)
            expected.push_back(r.status);
        EXPECT_EQ(takeReports(), expected) << r.result;
    }
}

}  // namespace
