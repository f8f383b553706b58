// Sharing with the real plug-in on a private local grid: one provider across letter case, one connection
// per host, user and options, and a connection that still works after one term of two.
#include <gtest/gtest.h>

#include "providers_fixture.h"

#ifdef HAVE_LSFPLUG9
#include "lsftestgrid.h"
#endif

namespace {

using LsfplugSharingTest = ProvidersTest;

#ifdef HAVE_LSFPLUG9

// Asks the plug-in for the slot count through the connection: it answers only while connected.
int32_t slotsThrough(gridParms *gp, providerConn *conn)
{
    provider *prov = conn->provider;
    hostJobParms parms{};
    parms.size = HOSTJOB_PARMS_BASE_SIZE;
    jobDesc *desc = nullptr;
    EXPECT_EQ(createJobDesc(prov, &parms, true, &desc), VX_OK);
    int32_t slots = -1;
    lockAcquire(prov->lock, 1, 1);
    int32_t result = prov->table->getNumNodes(prov->table, conn->pluginConnection, desc, &slots);
    lockRelease(prov->lock);
    freeJobDesc(gp, &desc);
    EXPECT_EQ(result, PROVIDER_OK);
    return slots;
}

TEST_F(LsfplugSharingTest, ProvidersAndConnectionsAreSharedByTheirKeys)
{
    LsfTestGrid grid("host hostA slots=2\nhost hostB slots=1\nqueue normal\n");
    initTexts first;
    first.provider = u"LSF";
    first.module = u"lsfplug9";
    first.host = u"Master";
    first.user = u"alice";
    first.options = u"QUEUE=normal";
    first.password = u"pw-a";
    initTexts second = first;
    second.provider = u"lsf";
    second.module = u"LSFPLUG9";
    second.host = u"MASTER";
    second.user = u"ALICE";
    second.port = 1;
    second.password = u"pw-b";
    initTexts third = first;
    third.options = u"QUEUE=other";

    providerConn *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(initWith(first, &a), VX_OK) << "the plug-in loads and connects";
    ASSERT_EQ(initWith(second, &b), VX_OK);
    EXPECT_EQ(b, a) << "same host, user and options in another case, another port and password";
    EXPECT_EQ(a->cnt, 2u);
    EXPECT_EQ(a->provider->cnt, 2u);
    ASSERT_EQ(initWith(third, &c), VX_OK);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->provider, a->provider);
    EXPECT_NE(a->statusThread, nullptr) << "lsfplug polls job status";
    EXPECT_NE(c->statusThread, nullptr);
    EXPECT_EQ(providerCount(), 1);

    gp->table.term(gp, b);
    EXPECT_EQ(a->cnt, 1u);
    EXPECT_EQ(slotsThrough(gp, a), 3) << "one term of two leaves the connection working";

    gp->table.term(gp, a);
    gp->table.term(gp, c);
    EXPECT_EQ(providerCount(), 0);
    EXPECT_EQ(live(), instanceBaseline);
    takeReports();
}

#else

TEST_F(LsfplugSharingTest, ProvidersAndConnectionsAreSharedByTheirKeys)
{
    GTEST_SKIP() << "lsfplug9 and its client library are not part of this build";
}

#endif

}  // namespace
