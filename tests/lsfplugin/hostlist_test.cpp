// Host lists: usable hosts, IGNOREFULL, requested hosts, resources and repeated load records.
#include <gtest/gtest.h>

#include "lsflocal.h"
#include "plugintable.h"

namespace {

// hostA alone carries the gpu resource, and hostC has a single slot.
const char *const threeHosts = "host hostA slots=2 resources=gpu\nhost hostB slots=2\nhost hostC slots=1\n"
                               "queue normal\n";

// present tells a null list apart from an empty one; text holds a copy taken before the list is
// freed.
struct listing {
    int32_t result;
    bool present;
    std::string text;
};

// The request points into the caller's lists, which live until the call returns. The plug-in's
// list is copied, its length checked and then freed at once, so no test holds plug-in memory.
listing listHosts(pluginConnectionHandle &conn, textList hosts = {}, textList resources = {}) {
    hostRequest request{};
    request.resources = resources.data();
    request.resourceCount = resources.size();
    request.hosts = hosts.data();
    request.hostCount = hosts.size();
    providerText list{nullptr, 0};
    listing out{};
    out.result = conn.plugin.context->getHostList(conn.plugin.context, conn.connection, &request, &list);
    out.present = list.text != nullptr;
    if (list.text != nullptr) {
        out.text.assign(list.text);
        // The reported length excludes the terminator: "hostA,hostC" must give 11.
        EXPECT_EQ(list.length, static_cast<int32_t>(out.text.size()));
        conn.plugin.context->freeHostList(conn.plugin.context, conn.connection, &list);
    }
    return out;
}

TEST(HostList, ListsUsableHostsNarrowedByResourcesAndNames) {
    LsfTestGrid grid(threeHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    listing all = listHosts(conn);
    EXPECT_EQ(all.result, 0);
    EXPECT_EQ(all.text, "hostA,hostB,hostC") << plugin.dump();
    EXPECT_EQ(listHosts(conn, {}, {"gpu"}).text, "hostA");
    EXPECT_EQ(listHosts(conn, {"hostC", "hostB"}).text, "hostC,hostB"); // in the order the cluster answers

    // Status 0x8 on hostB drops it from the list, and the plug-in logs the raw and the effective
    // status it judged.
    ASSERT_EQ(lsflocal_set_host_status("hostB", 0x8), 0);
    EXPECT_EQ(listHosts(conn).text, "hostA,hostC");
    EXPECT_EQ(plugin.count(0, "didededa.getHostList: host hostB status is 0x00000008, effective status=0x00000008"),
              1u)
        << plugin.dump();
    // Level 4 carries the exit line with the final list.
    EXPECT_GE(plugin.count(4, "didededa.getHostList: exit, status=0, hostList=hostA,hostC"), 1u);
}

TEST(HostList, IgnoreFullListsHostsWhoseSlotsAreAllInUse) {
    LsfTestGrid grid(threeHosts);
    // A host without free slots is full.
    ASSERT_EQ(lsflocal_set_host_limits("hostB", 0, -1), 0);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    {
        pluginConnectionHandle conn(plugin, "");
        EXPECT_EQ(listHosts(conn).text, "hostA,hostC");
    }
    {
        // IGNOREFULL comes from the connection options. The log shows hostB's full status 0x10
        // turned into an effective 0.
        pluginConnectionHandle conn(plugin, "IGNOREFULL=1");
        EXPECT_EQ(listHosts(conn).text, "hostA,hostB,hostC");
        EXPECT_EQ(plugin.count(0, "didededa.getHostList: host hostB status is 0x00000010, effective status=0x00000000"),
                  1u);
    }
    // IGNOREFULL clears only the full bit.
    ASSERT_EQ(lsflocal_set_host_status("hostB", 0x8), 0);
    // With 0x8 added, clearing the full bit is not enough, so hostB stays out.
    pluginConnectionHandle conn(plugin, "IGNOREFULL=1");
    EXPECT_EQ(listHosts(conn).text, "hostA,hostC");
}

TEST(HostList, UsableMaskOfEachGeneration) {
    LsfTestGrid grid(threeHosts);
    // 0x40000 makes a host unusable only for the newer libraries; 0x4 for every generation.
    ASSERT_EQ(lsflocal_set_host_status("hostB", 0x40000), 0);
    ASSERT_EQ(lsflocal_set_host_status("hostC", 0x4), 0);
    // Each module is loaded fresh. lsfplug6 still lists hostB with status 0x40000, while both
    // generations drop hostC.
    for (const char *module : {"lsfplug9", "lsfplug6"}) {
        loadedPlugin plugin(module);
        ASSERT_EQ(plugin.initResult, 0);
        pluginConnectionHandle conn(plugin, "");
        EXPECT_EQ(listHosts(conn).text, std::string(module) == "lsfplug6" ? "hostA,hostB" : "hostA") << module;
    }
}

TEST(HostList, FailedLoadQueryGivesNoListAndNoFailure) {
    LsfTestGrid grid(threeHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    // Only the next load query fails, with LSE_LIM_DOWN.
    ASSERT_EQ(lsflocal_fail_next("loadinfo", 1, LSE_LIM_DOWN), 0);
    listing l = listHosts(conn);
    EXPECT_EQ(l.result, 0);
    EXPECT_FALSE(l.present);
    EXPECT_EQ(plugin.count(4, "didededa.getHostList: exit, status=0, hostList=NULL"), 1u);
    size_t errors = 0;
    // Each line is a (level, text) pair; level 3 lines are counted as error reports.
    for (const auto &line : plugin.lines)
        errors += line.first == 3;
    EXPECT_GE(errors, 1u) << plugin.dump();
}

} // namespace
