// The factory and destroy: version queries, environment settings, the record's fields, and failures.
#include <array>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "clustex_fixture.h"

namespace {

using FactoryTest = ClustexTest;

TEST_F(FactoryTest, VersionQueriesAnswer)
{
    int32_t major = 0, minor = 0, patch = 0;
    // The export answers with interface 5.1. The record's own queries below give interface 5.1.1
    // and grid 1.6.0.
    EXPECT_EQ(vxextver(kernel, &major, &minor), 0);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 1);

    gridParms *gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    EXPECT_EQ(gp->getInterfaceVersion(gp, &major, &minor, &patch), 0);
    EXPECT_EQ((std::array{major, minor, patch}), (std::array{5, 1, 1}));
    EXPECT_EQ(gp->getGridVersion(gp, &major, &minor, &patch), 0);
    EXPECT_EQ((std::array{major, minor, patch}), (std::array{1, 6, 0}));
    EXPECT_EQ(gp->destroy(gp->self), 0);
    EXPECT_EQ(live(), baseline);
}

TEST_F(FactoryTest, RecordIsFilledFieldByField)
{
    gridParms *gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    // Created by the factory directly, the loader fields stay null; the extension test shows a
    // kernel load filling them.
    EXPECT_EQ(gp->loaderModule, nullptr);
    EXPECT_EQ(gp->loaderKernel, nullptr);
    EXPECT_EQ(gp->release, nullptr);
    EXPECT_EQ(gp->self, gp);
    EXPECT_EQ(gp->reserved1, nullptr);
    EXPECT_EQ(gp->reserved2, nullptr);
    // The table holds the 24 operations in their slot order: hosts and jobrun call them by position.
    const auto slot = [](auto operation) { return reinterpret_cast<void *>(operation); };
    void *const expected[] = {
        slot(init),        slot(term),         slot(getNumNodes),  slot(getHostList),     slot(freeHostList),
        slot(getHost),     slot(freeHost),     slot(startJob),     slot(destroyJob),      slot(launchJob),
        slot(killJob),     slot(getCapabilities), slot(resvHost),  slot(freeResvHost),    slot(getMetaInfo),
        slot(freeMeta),    slot(getJobStatus), slot(freeJobStatus), slot(getJobID),       slot(getMetaInfo2),
        slot(getGridApps), slot(freeGridApps), slot(getGridAppsForUser), slot(startJobCB),
    };
    // Equal sizes mean the table holds exactly these 24 pointer slots and nothing more.
    ASSERT_EQ(sizeof(gridOperations), sizeof expected);
    // Reads the table as an array of pointers; failures name the slot starting from 1.
    const auto *slots = reinterpret_cast<void *const *>(&gp->table);
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(slots[i], expected[i]) << "slot " << i + 1;
    EXPECT_EQ(gp->kernel, kernel);
    EXPECT_NE(gp->pool, nullptr);
    EXPECT_NE(gp->osToKernel, nullptr);
    EXPECT_NE(gp->kernelToOs, nullptr);
    EXPECT_NE(gp->utf16ToKernel, nullptr);
    EXPECT_NE(gp->kernelToUtf16, nullptr);
    EXPECT_NE(gp->gridLock, nullptr);
    ASSERT_NE(gp->providers, nullptr);
    EXPECT_EQ(trackCount(gp->providers), 0);
    EXPECT_EQ(gp->security, kernel->ops->security(kernel));
    EXPECT_EQ(gp->socketExt, nullptr);
    EXPECT_EQ(gp->javaExt, nullptr);
    EXPECT_EQ(gp->jvmRefCnt, 0);
    EXPECT_EQ(gp->debugDir, nullptr);
    EXPECT_EQ(gp->debugDirLength, 0);
    for (int i = 0; i < CLUSTEX_AREA_COUNT; ++i)
        EXPECT_NE(gp->loggers[i], nullptr) << i;
    // 19 is the logger name's length in UTF-16 units.
    EXPECT_EQ(gp->loggers[AREA_HOST], logGetLogger(logs, u"App.vx.clustex.host", 19));
    EXPECT_EQ(gp->loggers[AREA_JAVA], logGetLogger(logs, u"App.vx.clustex.java", 19));
    destroy(gp);
    EXPECT_EQ(live(), baseline);
}

// One row per environment: null means the variable is unset; the last three fields are the values
// the record must then hold.
struct environmentCase {
    const char *debug;
    const char *delay;
    const char *kerberos;
    uint64_t mask;
    int64_t pollDelay;
    uint8_t useKerberos;
};

TEST_F(FactoryTest, ReadsNumericSettings)
{
    // Traced: "0x4001" and the decimal "16385" both give 0x4001; "x1E" reads as hex 30; "0x1G"
    // gives mask 0; kerberos "2" and "1" give 1, while "0" and "x" give 0; "x1ffffffff" needs more
    // than 32 bits and is kept whole.
    const environmentCase cases[] = {
        {"0x4001", "30", "0", 0x4001, 30, 0},
        {"16385", "x1E", "2", 0x4001, 30, 1},
        {"0x1G", nullptr, "1", 0, 0, 1},
        {nullptr, nullptr, nullptr, 0, 0, 0},
        {"x1ffffffff", "0", "x", 0x1ffffffffu, 0, 0},
        // Too long for the setting's buffer: taken as not set.
        {"000000000000000001", nullptr, nullptr, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // A null value unsets the variable, so no value from the previous row carries over.
        auto set = [](const char *name, const char *value) { value ? setenv(name, value, 1) : unsetenv(name); };
        set("ZOL_GRID_DEBUG", c.debug);
        set("ZOL_GRID_DELAY", c.delay);
        set("ZOL_GRID_USE_KERBEROS", c.kerberos);
        gridParms *gp = clustex(kernel, errors);
        ASSERT_NE(gp, nullptr);
        EXPECT_EQ(gp->debugMask, c.mask) << (c.debug ? c.debug : "unset");
        EXPECT_EQ(gp->pollDelay, c.pollDelay);
        EXPECT_EQ(gp->useKerberos, c.useKerberos);
        destroy(gp);
    }
    EXPECT_EQ(live(), baseline);
}

TEST_F(FactoryTest, KeepsTheDebugDirectoryAndLogsTheSettings)
{
    // The path contains a space, to show that the directory is kept whole.
    setenv("ZOL_GRID_DEBUG_DIR", "/tmp/grid debug", 1);
    setenv("ZOL_GRID_DEBUG", "1", 1);   // forces the init lines
    setLevel(u"App.vx.clustex", VX_LOG_DEBUG);
    gridParms *gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    ASSERT_NE(gp->debugDir, nullptr);
    // "/tmp/grid debug" is 15 units; the copy carries a zero unit after them.
    EXPECT_EQ(std::u16string(gp->debugDir, 15), u"/tmp/grid debug");
    EXPECT_EQ(gp->debugDirLength, 15);
    EXPECT_EQ(gp->debugDir[15], u'\0');
    EXPECT_TRUE(logged(u"clustex: ZOL_GRID_DEBUG=0x1"));
    EXPECT_TRUE(logged(u"clustex: ZOL_GRID_DEBUG_DIR=>/tmp/grid debug<"));
    // An unset delay is logged as 0x0; the mask is also printed in hex.
    EXPECT_TRUE(logged(u"clustex: ZOL_GRID_DELAY=0x0"));
    EXPECT_TRUE(logged(u"clustex: ZOL_GRID_USE_KERBEROS=0"));
    destroy(gp);

    // The factory's own Enter line is at level 3; its Exit line and destroy's lines at level 2.
    auto own = linesOf(u"App.vx.clustex");
    ASSERT_FALSE(own.empty());
    // At DEBUG level the factory's Enter line comes first and shows, and no Exit line appears.
    EXPECT_EQ(own.front().level, VX_LOG_DEBUG);
    EXPECT_EQ(own.front().text.rfind(u"clustex: Enter, Module built ", 0), 0u);
    for (const auto &line : own)
        EXPECT_EQ(line.text.find(u"Exit"), std::u16string::npos) << "level 3 does not show the Exit lines";

    lines.clear();
    setLevel(u"App.vx.clustex", VX_LOG_TRACE);
    gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    destroy(gp);
    own = linesOf(u"App.vx.clustex");
    // At TRACE level there are exactly four lines: the factory's Enter and Exit, then destroy's
    // Enter and Exit.
    ASSERT_EQ(own.size(), 4u);
    EXPECT_EQ(own[1].text.rfind(u"clustex: Exit, gridParms=0x", 0), 0u);
    EXPECT_EQ(own[1].level, VX_LOG_TRACE);
    EXPECT_EQ(own[2].text.rfind(u"destroy: Enter, gridParms=0x", 0), 0u);
    EXPECT_EQ(own[3].text, u"destroy: Exit");
}

TEST_F(FactoryTest, DestroyOfNullWritesItsLines)
{
    setLevel(u"App.vx.clustex", VX_LOG_TRACE);
    // destroy accepts null, returns 0 and still writes both of its lines.
    EXPECT_EQ(destroy(nullptr), 0);
    auto own = linesOf(u"App.vx.clustex");
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].text.rfind(u"destroy: Enter, gridParms=0x", 0), 0u);
    EXPECT_EQ(own[1].text, u"destroy: Exit");
}

// Every allocation and object creation of the factory fails in turn, in the factory's order of steps. Each
// failure gives NULL, leaves nothing behind, writes its line and reports exactly its row's statuses: a refused
// kernel creation reports VX_E_NOMEM itself (it is given errObj), and the factory adds its own report only where
// it has one. A failing conversion of the plug-in path is the exception: the instance goes on with an empty
// path. The loop ends when the factory succeeds with its path.
TEST_F(FactoryTest, FailureAtEveryStepReportsItsRowAndLeavesNothingBehind)
{
    using report = std::pair<vxStatus, int32_t>;
    const report outOfMemory{VX_E_NOMEM, GRID_SEVERITY_FAILURE};
    struct failureRow {
        const char16_t *line;
        std::vector<report> reports;
    };
    // Rows follow the order in which the factory allocates; only the pool's failure carries two
    // reports.
    const failureRow rows[] = {
        {nullptr, {outOfMemory, outOfMemory}},   // the pool: the kernel's report, then the factory's
        {nullptr, {outOfMemory}},                // the record
        {nullptr, {outOfMemory}},                // the debug directory's copy
        {u"clustex: Cannot get OS to VX handle", {outOfMemory}},
        {u"clustex: Cannot get VX to OS handle", {outOfMemory}},
        {u"clustex: Cannot get UTF16 to VX handle", {outOfMemory}},
        {u"clustex: Cannot get VX to UTF16 handle", {outOfMemory}},
        {u"clustex: Cannot create plugin path", {outOfMemory}},   // its three work buffers
        {u"clustex: Cannot create plugin path", {outOfMemory}},
        {u"clustex: Cannot create plugin path", {outOfMemory}},
        {u"clustex: Cannot create grid lock", {outOfMemory}},
        {u"clustex: Cannot create providers track", {outOfMemory}},
    };
    // ZOLROOT makes the factory build a plug-in path, "/opt/zol/core/zolmisc", and the debug
    // directory adds its copy as a step.
    setenv("ZOL_GRID_DEBUG_DIR", "/tmp/dir", 1);
    setenv("ZOLROOT", "/opt/zol", 1);
    // The init logger at DEBUG level captures the "Cannot" lines that each row expects.
    setLevel(u"App.vx.clustex.init", VX_LOG_DEBUG);
    setLevel(u"App.vx.clustex", VX_LOG_TRACE);
    // From the third row on, a record exists and the factory cleans up through destroy, which
    // shows as "destroy: Exit".
    const size_t rowsWithoutRecord = 2;   // the pool and the record: nothing for destroy to take down
    auto failureLines = [this]() {
        std::vector<std::u16string> out;
        for (const auto &line : linesOf(u"App.vx.clustex.init"))
            if (line.text.rfind(u"clustex: Cannot", 0) == 0)
                out.push_back(line.text);
        return out;
    };
    size_t row = 0;
    bool succeeded = false;
    int withoutPath = 0;
    // Each pass fails the nth allocation. The loop stops at the first success that has a plug-in
    // path, or after 199 passes.
    for (int64_t n = 1; n < 200 && !succeeded; ++n) {
        lines.clear();
        kernel->ops->failAllocation(kernel, n);
        gridParms *gp = clustex(kernel, errors);
        kernel->ops->failAllocation(kernel, 0);
        std::vector<report> reports;
        for (int32_t i = 0, count = errors->ops->count(errors); i < count; ++i) {
            vxErrorRecord record{};
            ASSERT_TRUE(errors->ops->get(errors, i, &record));
            reports.emplace_back(record.status, record.severity);
        }
        errors->ops->clear(errors);
        // A non-null result without a path is a tolerated conversion failure: it is counted, and
        // its length must be 0.
        if (gp) {
            EXPECT_TRUE(reports.empty()) << "at " << n;
            EXPECT_TRUE(failureLines().empty()) << "at " << n;
            if (gp->pluginPath.text) {
                succeeded = true;
                EXPECT_EQ(bytes(gp->pluginPath), "/opt/zol/core/zolmisc");
            } else {
                ++withoutPath;
                EXPECT_EQ(gp->pluginPath.length, 0);
            }
            destroy(gp);
        } else {
            // More failing passes than rows means a failure at a step the table does not list.
            ASSERT_LT(row, std::size(rows)) << "a failure beyond the factory's steps at " << n;
            const failureRow &expected = rows[row++];
            EXPECT_EQ(reports, expected.reports) << "at " << n;
            std::vector<std::u16string> expectedLines;
            if (expected.line)
                expectedLines.push_back(expected.line);
            EXPECT_EQ(failureLines(), expectedLines) << "at " << n;
            bool destroyed = false;
            for (const auto &line : linesOf(u"App.vx.clustex"))
                destroyed |= line.text == u"destroy: Exit";
            // row was already incremented, so, for example, the debug-directory row (row 3) must
            // show destroy's lines.
            EXPECT_EQ(destroyed, row > rowsWithoutRecord) << "destroy's lines at " << n;
        }
        // Every pass, whether it failed or succeeded, must return the allocation count to the
        // baseline.
        EXPECT_EQ(live(), baseline) << "after failing allocation " << n;
    }
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(row, std::size(rows)) << "every step failed once";
    // At least one pass must have gone on with an empty plug-in path.
    EXPECT_GE(withoutPath, 1);
}

TEST_F(FactoryTest, PoolFailureReportsOutOfMemoryToTheDefaultContextWithoutErrObj)
{
    vxErrorContext *fallback = kernel->ops->defaultErrorContext(kernel);
    // Echo is off and old records are cleared, so only the record this factory call adds is read.
    fallback->ops->setEcho(fallback, 0);
    fallback->ops->clear(fallback);
    // Fails the first allocation, which per the failure rows is the pool.
    kernel->ops->failAllocation(kernel, 1);
    EXPECT_EQ(clustex(kernel, nullptr), nullptr);
    kernel->ops->failAllocation(kernel, 0);
    ASSERT_GE(fallback->ops->count(fallback), 1);
    vxErrorRecord record{};
    ASSERT_TRUE(fallback->ops->get(fallback, fallback->ops->count(fallback) - 1, &record));
    EXPECT_EQ(record.status, VX_E_NOMEM);
    EXPECT_EQ(record.severity, 4);
    EXPECT_EQ(live(), baseline);
}

TEST_F(FactoryTest, InstancesAreIndependent)
{
    gridParms *a = clustex(kernel, errors);
    gridParms *b = clustex(kernel, errors);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each instance gets its own pool, lock and provider track.
    EXPECT_NE(a->pool, b->pool);
    EXPECT_NE(a->gridLock, b->gridLock);
    EXPECT_NE(a->providers, b->providers);
    destroy(a);
    destroy(b);
    EXPECT_EQ(live(), baseline);
}

}  // namespace
