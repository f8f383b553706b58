// Load records that name a host more than once. The local cluster answers each host once, so this program
// puts its own ls_loadinfo in front of the library's: it answers every record of the real one twice.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "plugintable.h"

namespace {
std::vector<hostLoad> doubled;
}

extern "C" __attribute__((visibility("default"))) hostLoad *ls_loadinfo(char *resreq, int *numhosts, int options,
                                                                        char *fromhost, char **hostlist,
                                                                        int listsize, char ***indxnamelist) {
    using loadFn = hostLoad *(*)(char *, int *, int, char *, char **, int, char ***);
    static auto real = reinterpret_cast<loadFn>(dlsym(RTLD_NEXT, "ls_loadinfo"));
    hostLoad *records = real(resreq, numhosts, options, fromhost, hostlist, listsize, indxnamelist);
    if (records == nullptr)
        return nullptr;
    doubled.clear();
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < *numhosts; ++i)
            doubled.push_back(records[i]);
    *numhosts = static_cast<int>(doubled.size());
    return doubled.data();
}

namespace {

TEST(HostList, AHostInSeveralLoadRecordsIsListedOnce) {
    LsfTestGrid grid("host hostA slots=2\nhost hostB slots=2\nqueue normal\n");
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    hostRequest request{};
    providerText list{nullptr, 0};
    ASSERT_EQ(plugin.context->getHostList(plugin.context, conn.connection, &request, &list), 0);
    EXPECT_STREQ(list.text, "hostA,hostB");
    plugin.context->freeHostList(plugin.context, conn.connection, &list);
    EXPECT_EQ(plugin.count(0, "didededa.getHostList: host list entry #3 is hostB"), 1u) << plugin.dump();
    EXPECT_EQ(plugin.count(0, "didededa.getHostList: host hostB added to list"), 1u);
    EXPECT_EQ(plugin.count(0, "didededa.getHostList: host hostA added to list"), 1u);
}

} // namespace
