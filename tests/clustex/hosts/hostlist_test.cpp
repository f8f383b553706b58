// Host lists: usable hosts of the grid as UTF-16 text, IGNOREFULL, the plug-in's text always handed back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "grid_fixture.h"

namespace {

using HostListTest = GridTest;

// hostA is the only host with the gpu resource, and hostC has a single slot.
const char *const threeHosts = "host hostA slots=2 resources=gpu\nhost hostB slots=2\nhost hostC slots=1\n"
                               "queue normal\n";

TEST_F(HostListTest, UsableHostsWithAndWithoutIgnoreFull)
{
    LsfTestGrid grid(threeHosts);
    setLevel(u"App.vx.clustex.host", VX_LOG_TRACE);
    // hostB is given limits that, as the message says, leave it with no free slots, so only lists
    // that ignore full hosts include it.
    ASSERT_EQ(lsflocal_set_host_limits("hostB", 0, -1), 0) << "a host without free slots is full";
    providerConn *plain = connectLsf();
    providerConn *ignoring = connectLsf(u"IGNOREFULL=1");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(ignoring, nullptr);

    listing all = listHosts(plain);
    EXPECT_EQ(all.status, VX_OK);
    // The length counts UTF-16 units without the closing zero, so "hostA,hostC" gives 5 + 1 + 5 =
    // 11.
    EXPECT_EQ(all.text, u"hostA,hostC");
    EXPECT_EQ(all.length, 11);
    EXPECT_EQ(listHosts(ignoring).text, u"hostA,hostB,hostC");
    EXPECT_EQ(listHosts(ignoring, u"gpu").text, u"hostA") << "resources narrow the list";
    // The candidate hosts come back in the order given, and hostB stays in because this connection
    // ignores full hosts.
    EXPECT_EQ(listHosts(ignoring, u"", u"hostC,hostB").text, u"hostC,hostB") << "so do the candidate hosts";
    EXPECT_TRUE(logged(u"getHostList: hostList=hostA,hostC"));
    EXPECT_TRUE(logged(u"getHostList: input list=hostC,hostB"));
    EXPECT_TRUE(takeReports().empty()) << "getHostList reports nothing";
}

TEST_F(HostListTest, EveryAllocationFailureLeavesNothingBehind)
{
    LsfTestGrid grid(threeHosts);
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    int64_t before = live();
    // Allocation n fails on each pass, for n = 1, 2 and so on, until the call no longer needs the
    // failing allocation and succeeds. Each failing pass must return VX_E_NOMEM with no list and
    // no change in the live count. The ASSERT_LT at 100 ends the loop if success never comes.
    for (int64_t n = 1;; ++n) {
        kernel->ops->failAllocation(kernel, n);
        listing got = listHosts(conn, u"gpu", u"hostA,hostB");
        kernel->ops->failAllocation(kernel, 0);
        EXPECT_EQ(live(), before) << "allocation " << n;
        if (got.status == VX_OK) {
            EXPECT_EQ(got.text, u"hostA");
            break;
        }
        EXPECT_EQ(got.status, VX_E_NOMEM) << "allocation " << n;
        EXPECT_FALSE(got.present);
        ASSERT_LT(n, 100);
    }
}

// The test plug-in's host-list slots, set by the test: the answer, and what came back to the plug-in.
struct hostListSlots {
    // The slots are static inline members so that the plain functions installed in the plug-in
    // table can read and set them without any captured state.
    static inline int32_t result;
    static inline std::string answer;
    static inline bool null;
    static inline int32_t freed;
    static inline int32_t resourceCount, hostCount;
    static inline std::string firstHost;

    static int32_t getHostList(providerContext *, pluginConnection *, hostRequest *request, providerText *out)
    {
        resourceCount = request->resourceCount;
        hostCount = request->hostCount;
        // The first candidate is copied from its text and length only when a host list was sent at
        // all.
        firstHost = request->hostCount ? std::string(request->hosts[0].text, request->hosts[0].length) : "";
        // A text is produced only when null is not set and the result is zero. The copy includes
        // the closing zero, while length counts only the characters.
        if (!null && result == 0) {
            out->text = static_cast<char *>(std::malloc(answer.size() + 1));
            std::memcpy(out->text, answer.c_str(), answer.size() + 1);
            out->length = static_cast<int32_t>(answer.size());
        }
        return result;
    }
    static void freeHostList(providerContext *, pluginConnection *, providerText *text)
    {
        // freed counts how many texts clustex has handed back to the plug-in.
        ++freed;
        std::free(text->text);
    }
    // install resets the answer, result, null and freed slots. The request slots are overwritten
    // by every getHostList call.
    static void install(providerConn *conn)
    {
        result = 0;
        answer.clear();
        null = false;
        freed = 0;
        conn->provider->table->getHostList = getHostList;
        conn->provider->table->freeHostList = freeHostList;
    }
};

TEST_F(HostListTest, EmptyPluginTextIsStillHandedBack)
{
    setLevel(u"App.vx.clustex.host", VX_LOG_TRACE);
    providerConn *conn = connectFake();
    ASSERT_NE(conn, nullptr);
    hostListSlots::install(conn);

    // The plug-in answers with an allocated empty text. clustex gives the caller no list and a
    // length of 0, yet still returns that text to the plug-in exactly once.
    listing empty = listHosts(conn);
    EXPECT_EQ(empty.status, VX_OK);
    EXPECT_FALSE(empty.present);
    EXPECT_EQ(empty.length, 0);
    EXPECT_EQ(hostListSlots::freed, 1) << "the empty text goes back to the plug-in";
    EXPECT_EQ(hostListSlots::resourceCount, 0);
    EXPECT_EQ(hostListSlots::hostCount, 0);
    EXPECT_TRUE(logged(u"getHostList: hostList=<null>"));
    EXPECT_TRUE(logged(u"getHostList: Exit, hostList=<null>, status=0x0 (No error)"));

    // With null set, the plug-in writes no text, so freeHostList is not called and freed stays at
    // 1.
    hostListSlots::null = true;
    EXPECT_FALSE(listHosts(conn).present);
    EXPECT_EQ(hostListSlots::freed, 1) << "no text, nothing to give back";

    hostListSlots::null = false;
    // A failing result makes the plug-in write no text even though answer is set.
    // PROVIDER_E_RESOURCE reaches the caller as GRID_E_INVALID_RESOURCE, and nothing is handed
    // back.
    hostListSlots::result = PROVIDER_E_RESOURCE;
    hostListSlots::answer = "ignored";
    listing failed = listHosts(conn);
    EXPECT_EQ(failed.status, GRID_E_INVALID_RESOURCE);
    EXPECT_FALSE(failed.present);
    EXPECT_EQ(hostListSlots::freed, 1) << "after a failure nothing is given back";
}

TEST_F(HostListTest, CandidateHostsAreEscapedForThePlugin)
{
    fake->flags = PollsJobStatus | EscapesUnicode;
    providerConn *conn = connectFake();
    ASSERT_NE(conn, nullptr);
    hostListSlots::install(conn);
    // "h\u00e9te" in the OS encoding: UTF-8, or ISO-8859-1 in the C locale.
    hostListSlots::answer = gp->cei == VX_ENC_UTF8 ? "h\xc3\xa9te" : "h\xe9te";
    listing got = listHosts(conn, u"", u"n\u0153ud");
    EXPECT_EQ(hostListSlots::firstHost, "n\\u0153ud");
    EXPECT_EQ(got.text, u"h\u00e9te") << "the provider text comes back as UTF-16";
    // The plug-in's text, in the OS encoding, comes back as four UTF-16 units, one per character.
    EXPECT_EQ(got.length, 4);
}

TEST_F(HostListTest, FreeHostListOfNothingDoesNothing)
{
    // With a null connection and a null list, freeHostList does nothing and allocates nothing, so
    // the live count stays at the instance baseline.
    gp->table.freeHostList(gp, nullptr, nullptr);
    EXPECT_EQ(live(), instanceBaseline);
}

}  // namespace
