// The module and its table: one export, the flags, the slots, the version, start-up and silence.
#include <gtest/gtest.h>
#include <link.h>

#include <map>
#include <string>
#include <utility>

#include "lsflocal.h"
#include "plugintable.h"

namespace {

// One host with 3 slots, which the slot count below expects.
const char *const oneHost = "host hostA slots=3\nqueue normal\n";

// Parameterised by module name, so each build runs the same checks.
class EveryBuild : public testing::TestWithParam<const char *> {};

TEST_P(EveryBuild, BuildsTheTableAndExportsOnlyInitGrid) {
    LsfTestGrid grid(oneHost);
    loadedPlugin plugin(GetParam());
    ASSERT_EQ(plugin.initResult, 0);
    ASSERT_NE(plugin.context, nullptr);
    providerContext &c = *plugin.context;
    // The two header words and the 15 slots on this platform (68 bytes where pointers have 4).
    EXPECT_EQ(c.headerSize, static_cast<int32_t>(offsetof(providerContext, userData)));
    EXPECT_EQ(c.flags, 0xEBu);
    // Every one of the 15 table slots must be filled.
    void *const slots[] = {reinterpret_cast<void *>(c.termGrid),       reinterpret_cast<void *>(c.connectGrid),
                           reinterpret_cast<void *>(c.disconnectGrid), reinterpret_cast<void *>(c.getNumNodes),
                           reinterpret_cast<void *>(c.getHostList),    reinterpret_cast<void *>(c.freeHostList),
                           reinterpret_cast<void *>(c.startJob),       reinterpret_cast<void *>(c.jobStatusCheck),
                           reinterpret_cast<void *>(c.destroyJob),     reinterpret_cast<void *>(c.getVersion),
                           reinterpret_cast<void *>(c.resvHost),       reinterpret_cast<void *>(c.freeResvHost),
                           reinterpret_cast<void *>(c.getJobStatus),   reinterpret_cast<void *>(c.addJobToMonitor),
                           reinterpret_cast<void *>(c.deleteMonitoredJob)};
    for (void *slot : slots)
        EXPECT_NE(slot, nullptr);
    // userData is the pointer the loader passed to initGrid.
    EXPECT_EQ(c.userData, &plugin);

    int32_t major = -1, minor = -1, patch = -1;
    // getVersion is called with a null context, so it must not need one.
    c.getVersion(nullptr, &major, &minor, &patch);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 4);
    EXPECT_EQ(patch, 0);

    ASSERT_FALSE(plugin.lines.empty());
    EXPECT_EQ(plugin.lines[0].first, 0);
    // The first line logged is the start-up line, at level 0.
    EXPECT_EQ(plugin.lines[0].second.rfind("lsfplug: Enter, Module built ", 0), 0u) << plugin.lines[0].second;

    // None of these internal names can be found through the module handle.
    for (const char *hidden : {"termGrid", "connectGrid", "getNumNodes", "getHostList", "resvHost", "parseOpts",
                               "logMessage", "dupString", "freeOpts", "plugAlloc"})
        EXPECT_EQ(dlsym(plugin.module, hidden), nullptr) << hidden;
}

INSTANTIATE_TEST_SUITE_P(Modules, EveryBuild, testing::Values("lsfplug9", "lsfplug8", "lsfplug7", "lsfplug6"));

TEST(PluginTable, WithoutLogCallbackEveryOperationStillWorks) {
    LsfTestGrid grid(oneHost);
    // With no log callback, record is never called, so lines must stay empty after every operation
    // below.
    loadedPlugin plugin("lsfplug9", false);
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "QUEUE=normal");
    jobDesc job{};
    job.size = sizeof job;
    int32_t slots = -1;
    EXPECT_EQ(plugin.context->getNumNodes(plugin.context, conn.connection, &job, &slots), 0);
    EXPECT_EQ(slots, 3);
    hostRequest request{};
    // The list starts empty so STREQ checks text the plug-in wrote; freeHostList then releases it.
    providerText list{nullptr, 0};
    EXPECT_EQ(plugin.context->getHostList(plugin.context, conn.connection, &request, &list), 0);
    EXPECT_STREQ(list.text, "hostA");
    plugin.context->freeHostList(plugin.context, conn.connection, &list);
    char host[256];
    providerBuffer buffer{host, sizeof host};
    void *handle = nullptr;
    EXPECT_EQ(plugin.context->resvHost(plugin.context, conn.connection, &request, &handle, &buffer), 0);
    plugin.context->freeResvHost(plugin.context, conn.connection, handle);
    EXPECT_TRUE(plugin.lines.empty());
}

TEST(PluginTable, ConnectionOptionsAreEditedInPlace) {
    LsfTestGrid grid(oneHost);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "queue=normal jobslots=2");
    // The expected bytes show the names upper-cased and each '=' and space turned into a
    // terminator; the literal is split after the last escape so that the 2 is not read as part of
    // that octal escape.
    EXPECT_EQ(std::memcmp(conn.options.data(), "QUEUE\0normal\0JOBSLOTS\0" "2", 22), 0);
    EXPECT_EQ(plugin.count(4, "didededa.connectGrid: Enter"), 1u);
    EXPECT_EQ(plugin.count(4, "didededa.connectGrid: Exit"), 1u);
    // The option name is padded to a fixed width in this log line.
    EXPECT_EQ(plugin.count(4, "didededa.parseOpts: option JOBSLOTS       value is 2"), 1u);
}

TEST(PluginTable, DisconnectReleasesTheFollowedJobs) {
    LsfTestGrid grid(oneHost);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    {
        pluginConnectionHandle conn(plugin, "");
        for (const char *id : {"17", "18"}) {
            // Each id is 2 characters long, which is the counted length given.
            jobHandle handle{const_cast<char *>(id), 2};
            EXPECT_EQ(plugin.context->addJobToMonitor(plugin.context, conn.connection, &handle), 0);
        }
    }
    EXPECT_EQ(plugin.count(0, "didededa.freeJob: freeing job 17"), 1u);
    EXPECT_EQ(plugin.count(0, "didededa.freeJob: freeing job 18"), 1u);
    // A null connection is passed as well; the test only needs the call to return.
    plugin.context->disconnectGrid(plugin.context, nullptr);
}

TEST(PluginTable, InitFailsWhenTheBatchServiceCannotBeReached) {
    LsfTestGrid grid(oneHost);
    // The variable is removed right after the load, so it affects only this load.
    setenv("LSF_LOCAL_NOSTART", "1", 1);
    loadedPlugin plugin("lsfplug9");
    unsetenv("LSF_LOCAL_NOSTART");
    EXPECT_EQ(plugin.initResult, PROVIDER_E_FAILURE);
    // A failed start leaves context null, so the destructor skips termGrid.
    EXPECT_EQ(plugin.context, nullptr);
    size_t errors = 0;
    for (const auto &line : plugin.lines)
        errors += line.first == 3;
    EXPECT_GE(errors, 1u) << plugin.dump();
}

TEST(PluginTable, TermGridRunsTheLibraryCleanUpInTheLsf9And8BuildsOnly) {
    LsfTestGrid grid(oneHost);
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    submit request{};
    submitReply reply{};
    // Every resource limit is left at the library's default.
    for (int &limit : request.rLimits)
        limit = DEFAULT_RLIMIT;
    request.command = const_cast<char *>("true");
    request.cwd = const_cast<char *>(grid.dir().c_str());
    // A positive job id means the submission succeeded.
    LS_LONG_INT job = lsb_submit(&request, &reply);
    ASSERT_GT(job, 0) << lsb_sysmsg();
    // The clean-up closes the job information the library holds for the thread that ends the plug-in.
    for (auto [module, cleansUp] : {std::pair{"lsfplug9", true}, {"lsfplug8", true}, {"lsfplug7", false},
                                    {"lsfplug6", false}}) {
        loadedPlugin plugin(module);
        ASSERT_EQ(plugin.initResult, 0);
        // 1 is the number of jobs matched for this id.
        ASSERT_EQ(lsb_openjobinfo(job, nullptr, nullptr, nullptr, nullptr, ALL_JOB), 1) << lsb_sysmsg();
        EXPECT_EQ(plugin.context->termGrid(plugin.context), 0);
        // termGrid has already run, so clearing context stops the destructor from running it
        // again.
        plugin.context = nullptr;
        EXPECT_EQ(plugin.count(4, "didededa.termGrid: Enter"), 1u);
        // readjobinfo returns null after termGrid only in the builds whose clean-up closed the job
        // information.
        EXPECT_EQ(lsb_readjobinfo(nullptr) == nullptr, cleansUp) << module;
        // Closing here lets the next module's openjobinfo start afresh.
        lsb_closejobinfo();
    }
}

// The modules a process loads at run time align their thread-local blocks to 64 bytes: glibc allocates such
// a block with malloc, and the AddressSanitizer runtime misreads the bounds of one that begins 16 bytes into a
// page (LeakSanitizer then faults at exit).
TEST(PluginTable, ThreadLocalBlocksAreAlignedTo64Bytes) {
    LsfTestGrid grid(oneHost);
    for (const char *module : {"lsfplug9", "lsfplug8", "lsfplug7", "lsfplug6"}) {
        loadedPlugin plugin(module);
        ASSERT_EQ(plugin.initResult, 0);
        std::map<std::string, size_t> alignments;   // file name: alignment of its thread-local block
        // Walks every loaded object and records the alignment of its PT_TLS segment under the
        // file's base name.
        dl_iterate_phdr(
            [](dl_phdr_info *info, size_t, void *data) {
                std::string path = info->dlpi_name ? info->dlpi_name : "";
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_TLS)
                        (*static_cast<std::map<std::string, size_t> *>(data))[path.substr(path.rfind('/') + 1)] =
                            info->dlpi_phdr[i].p_align;
                return 0;
            },
            &alignments);
        for (const std::string &file : {std::string(module) + ".so", std::string("liblsf.so")})
            EXPECT_GE(alignments[file], 64u) << file;
    }
}

} // namespace
