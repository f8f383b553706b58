// Slot counts from the cluster: host status masks, queue limits and shares, JOBSLOTS and failed queries.
#include <gtest/gtest.h>

#include "lsflocal.h"
#include "plugintable.h"

namespace {

// hostA has 4 slots and hostB has 2, so a sum over both hosts is 6.
const char *const twoHostsOnly = "host hostA slots=4\nhost hostB slots=2\n";
// The queue cases build on the hosts alone; the other tests use this version, which adds queue
// normal.
const std::string twoHosts = std::string(twoHostsOnly) + "queue normal\n";

struct slotQuery {
    int32_t result;
    int32_t count;
};

// The option text gets a terminator that its counted length leaves out; both outputs start at -1,
// so a count that is never written shows.
slotQuery countSlots(pluginConnectionHandle &conn, const std::string &jobOptions = "", textList resources = {}) {
    std::vector<char> options(jobOptions.begin(), jobOptions.end());
    options.push_back('\0');
    jobDesc job{};
    job.size = sizeof job;
    job.jobOptions = providerText{options.data(), static_cast<int32_t>(jobOptions.size())};
    job.resources = resources.data();
    job.resourceCount = resources.size();
    slotQuery q{-1, -1};
    q.result = conn.plugin.context->getNumNodes(conn.plugin.context, conn.connection, &job, &q.count);
    return q;
}

TEST(SlotCount, ConnectionJobSlotsAnswersWithoutTheCluster) {
    LsfTestGrid grid(twoHosts);
    // The batch library is initialised here because the test queries it directly below.
    ASSERT_EQ(lsb_init(const_cast<char *>("test")), 0);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "JOBSLOTS=16");
    // Any host or queue query would consume these failures.
    ASSERT_EQ(lsflocal_fail_next("hostinfo", 1, LSBE_SYS_CALL), 0);
    ASSERT_EQ(lsflocal_fail_next("queueinfo", 1, LSBE_SYS_CALL), 0);
    // The connection's JOBSLOTS=16 wins over the job's JOBSLOTS=3.
    slotQuery q = countSlots(conn, "JOBSLOTS=3");
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(q.count, 16);
    int numHosts = 0;
    EXPECT_EQ(lsb_hostinfo(nullptr, &numHosts), nullptr);
    EXPECT_EQ(lsberrno, LSBE_SYS_CALL);
    EXPECT_EQ(plugin.count(4, "didededa.getNumNodesInternal: enter, ResourceString='<null>', jobSlots=16"), 1u);
    EXPECT_EQ(plugin.count(0, "didededa.getNumNodes: exit, status=0, numNodes=16"), 1u);
}

TEST(SlotCount, JobSlotsOfTheJobAloneHaveNoEffect) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    slotQuery q = countSlots(conn, "JOBSLOTS=3");
    EXPECT_EQ(q.result, 0);
    // Without JOBSLOTS on the connection the count is the host sum, 4 + 2.
    EXPECT_EQ(q.count, 6);
}

struct queueCase {
    const char *name;
    const char *config; // added to the two hosts
    const char *jobOptions;
    int32_t expected;
};

// Worked against the 6 host slots: share=50 doubles 6 to 12 and share=100 keeps it; hostlimit=1
// gives 1 per host, so 2; for mixed, the smallest of 6, slots 4 and userlimit 3 is 3, which
// share=50 doubles to 6. A queue with no record falls back to the sum, 6.
const queueCase queueCases[] = {
    {"DefaultQueueNormal", "queue normal slots=5\n", "", 5},
    {"QueueWithoutRecordSumsTheHosts", "queue normal slots=1\n", "QUEUE=nosuch", 6},
    {"ShareOfFiftyDoubles", "queue normal\nqueue half share=50\n", "QUEUE=half", 12},
    {"ShareOfHundredKeeps", "queue full share=100\n", "QUEUE=full", 6},
    {"PerHostLimit", "queue small hostlimit=1\n", "QUEUE=small", 2},
    {"PerUserLimit", "queue mine userlimit=5\n", "QUEUE=mine", 5},
    {"QueueSlots", "queue capped slots=3\n", "QUEUE=capped", 3},
    {"SmallestLimitThenShare", "queue mixed slots=4 userlimit=3 share=50\n", "QUEUE=mixed", 6},
};

class QueueLimits : public testing::TestWithParam<queueCase> {};

TEST_P(QueueLimits, BoundTheSum) {
    // Each case adds its queue lines to the two hosts, with no queue normal unless the case names
    // it.
    LsfTestGrid grid(std::string(twoHostsOnly) + GetParam().config);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    slotQuery q = countSlots(conn, GetParam().jobOptions);
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(q.count, GetParam().expected) << plugin.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueLimits, testing::ValuesIn(queueCases),
                         [](const testing::TestParamInfo<queueCase> &info) { return info.param.name; });

TEST(SlotCount, HostsOwnUserLimitBoundsItsSlots) {
    // hostA's userlimit of 1 cuts its 4 slots to 1, and with hostB's 2 that makes 3, while the log
    // still reports the 4 slots hostA has.
    LsfTestGrid grid("host hostA slots=4 userlimit=1\nhost hostB slots=2\nqueue normal\n");
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    EXPECT_EQ(countSlots(conn).count, 3);
    EXPECT_EQ(plugin.count(4, "didededa.getNumNodesInternal: host 0 has status 0x0 and 4 job slots"), 1u)
        << plugin.dump();
}

struct maskCase {
    int status;
    bool counts9; // hostA's 4 slots count in lsfplug9
    bool counts6; // and in lsfplug6
};

// Expected counts for each status of hostA: 6 when its 4 slots count, otherwise hostB's 2.
const maskCase maskCases[] = {
    {0x0, true, true},          {0x1, true, true},          {0x4, true, false},     {0x20004, false, false},
    {0x10000, true, true},      {0x10004, true, false},     {0x30004, false, false}, {0x8, false, false},
    {0x10, true, true},         {0x40000, false, true},     {0x1000, false, false},  {0x2000, true, true},
};

class HostStatusMask : public testing::TestWithParam<maskCase> {};

TEST_P(HostStatusMask, DecidesWhetherAHostCounts) {
    LsfTestGrid grid(twoHosts);
    ASSERT_EQ(lsflocal_set_host_status("hostA", GetParam().status), 0);
    for (const char *module : {"lsfplug9", "lsfplug8", "lsfplug7", "lsfplug6"}) {
        // lsfplug9, lsfplug8 and lsfplug7 use counts9; only lsfplug6 uses counts6.
        bool counts = std::string(module) == "lsfplug6" ? GetParam().counts6 : GetParam().counts9;
        loadedPlugin plugin(module);
        ASSERT_EQ(plugin.initResult, 0);
        pluginConnectionHandle conn(plugin, "");
        slotQuery q = countSlots(conn);
        EXPECT_EQ(q.result, 0);
        EXPECT_EQ(q.count, counts ? 6 : 2) << module << " status 0x" << std::hex << GetParam().status << "\n"
                                           << plugin.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostStatusMask, testing::ValuesIn(maskCases),
                         [](const testing::TestParamInfo<maskCase> &info) {
                             char name[32];
                             // Names such as status0x20004 stay unique because each status appears
                             // once in the table.
                             std::snprintf(name, sizeof name, "status0x%x", info.param.status);
                             return std::string(name);
                         });

TEST(SlotCount, FailedHostQueries) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");

    // A requirement no host meets: not enough eligible hosts.
    slotQuery q = countSlots(conn, "", {"nosuchresource"});
    EXPECT_EQ(q.result, PROVIDER_E_RESOURCE);
    EXPECT_EQ(q.count, 0);

    // A requirement error from the host query is reported the same way.
    ASSERT_EQ(lsflocal_fail_next("hostinfo", 1, LSBE_BAD_RESREQ), 0);
    q = countSlots(conn);
    EXPECT_EQ(q.result, PROVIDER_E_RESOURCE);
    EXPECT_EQ(q.count, 0);

    // Any other failure: no slots, but no failure either; the library's texts are logged as errors.
    size_t errorsBefore = 0;
    for (const auto &line : plugin.lines)
        errorsBefore += line.first == 3;
    ASSERT_EQ(lsflocal_fail_next("hostinfo", 1, LSBE_SYS_CALL), 0);
    q = countSlots(conn);
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(q.count, 0);
    size_t errorsAfter = 0;
    for (const auto &line : plugin.lines)
        errorsAfter += line.first == 3;
    EXPECT_GT(errorsAfter, errorsBefore);
    // One line for each of the three failed queries in this test.
    EXPECT_EQ(plugin.count(0, "didededa.getNumNodesInternal: no host info returned"), 3u);
}

TEST(SlotCount, ResourcesNarrowTheHosts) {
    LsfTestGrid grid("host hostA slots=4 resources=gpu\nhost hostB slots=2\nqueue normal\n");
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    // Only hostA has gpu, so only its 4 slots count.
    slotQuery q = countSlots(conn, "", {"gpu"});
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(q.count, 4);
}

} // namespace
