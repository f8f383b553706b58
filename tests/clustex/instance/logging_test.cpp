// Area lines: the loggers' levels, the debug mask that forces an area, and where forced lines go.
#include "clustex_fixture.h"

namespace {

// Each test builds its own instance with create(). The tests only set ZOL_GRID_DEBUG just before
// clustex() runs, so the mask is read when the instance is created. Lines forced into the kernel's
// default error context are read back through fallback.
class LoggingTest : public ClustexTest {
protected:
    void SetUp() override
    {
        ClustexTest::SetUp();
        // fallback is the kernel's default error context. Echo is switched off so that forced
        // lines are kept for fallbackLines() instead of being printed. It is cleared so each test
        // starts with no lines.
        fallback = kernel->ops->defaultErrorContext(kernel);
        fallback->ops->setEcho(fallback, 0);
        fallback->ops->clear(fallback);
    }
    void TearDown() override
    {
        if (gp)
            destroy(gp);
        if (fallback) {
            // Clearing first keeps this test's lines out of later tests. Echo is then restored to
            // 1 so that later users of the default context see its lines printed again.
            fallback->ops->clear(fallback);
            fallback->ops->setEcho(fallback, 1);
        }
        ClustexTest::TearDown();
    }

    void create(const char *mask)
    {
        // A null mask removes the variable, so the instance starts with no forced area. The
        // variable must be changed before clustex() runs, because later changes are not seen by an
        // existing instance.
        mask ? setenv("ZOL_GRID_DEBUG", mask, 1) : unsetenv("ZOL_GRID_DEBUG");
        gp = clustex(kernel, errors);
        ASSERT_NE(gp, nullptr);
        // Both sinks are emptied after construction, so lines written while the instance was being
        // built never count against a test's expectations.
        lines.clear();
        fallback->ops->clear(fallback);
    }

    // One detail line on every area, naming the area.
    void writeEveryArea()
    {
        // Each area writes at VX_LOG_DEBUG. With no logger level set, a line appears only for an
        // area the mask forces.
        for (int area = 0; area < CLUSTEX_AREA_COUNT; ++area)
            CLX_LOG(gp, area, VX_LOG_DEBUG, "area %d", area);
    }

    std::vector<std::u16string> fallbackLines()
    {
        std::vector<std::u16string> out;
        for (int32_t i = 0; i < fallback->ops->lineCount(fallback); ++i) {
            const char16_t *t = nullptr;
            int32_t length = 0;
            // A line that getLine cannot return is skipped rather than stored as an empty entry.
            if (fallback->ops->getLine(fallback, i, &t, &length))
                out.emplace_back(t, static_cast<size_t>(length));
        }
        return out;
    }

    gridParms *gp = nullptr;
    vxErrorContext *fallback = nullptr;
};

// Mask 0x800 forces the area numbered 10, which is AREA_HOST in the next test's table. The host
// logger has no level set, so the forced line goes to the default context. Mask 0x400 matches no
// area, so it forces nothing.
TEST_F(LoggingTest, HostAreaIsForcedByBit11AndBit10ForcesNothing)
{
    create("0x800");
    writeEveryArea();
    EXPECT_EQ(fallbackLines(), std::vector<std::u16string>{u"area 10"});
    EXPECT_TRUE(lines.empty()) << "forced lines of a logger that is off go to the default context";

    // create() assigns gp again, so after this only the second instance is left for TearDown to
    // destroy.
    destroy(gp);
    create("0x400");
    writeEveryArea();
    EXPECT_TRUE(fallbackLines().empty());
    EXPECT_TRUE(lines.empty());
}

TEST_F(LoggingTest, EveryAreaHasItsBitAndTheListAreaIsNeverWritten)
{
    // Each area is paired with exactly one mask bit. Bit 0x400 and the list area do not appear in
    // the table.
    const std::pair<int, const char *> cases[] = {
        {AREA_INIT, "0x1"},    {AREA_TERM, "0x2"},    {AREA_LOAD, "0x4"},    {AREA_UNLD, "0x8"},
        {AREA_CONN, "0x10"},   {AREA_DISC, "0x20"},   {AREA_NODE, "0x40"},   {AREA_JOBS, "0x80"},
        {AREA_JOBD, "0x100"},  {AREA_STAT, "0x200"},  {AREA_HOST, "0x800"},  {AREA_UTIL, "0x1000"},
        {AREA_META, "0x2000"}, {AREA_GRUN, "0x4000"}, {AREA_PROV, "0x40000000"}, {AREA_JAVA, "0x80000000"},
    };
    for (auto [area, mask] : cases) {
        create(mask);
        writeEveryArea();
        // The text has the same form as the one writeEveryArea writes. It is ASCII, so widening it
        // unit by unit gives the same UTF-16 text.
        std::string expected = "area " + std::to_string(area);
        EXPECT_EQ(fallbackLines(), std::vector<std::u16string>{std::u16string(expected.begin(), expected.end())})
            << mask;
        destroy(gp);
        gp = nullptr;
    }

    // Every bit set: all areas but list; bits above the low 32 count for nothing.
    create("0xffffffff");
    writeEveryArea();
    // The 16 lines are one per area in the table above, and none comes from the list area.
    EXPECT_EQ(fallbackLines().size(), 16u);
    destroy(gp);
    // Only the upper 32 bits are set here, and no line appears.
    create("0xffffffff00000000");
    writeEveryArea();
    EXPECT_TRUE(fallbackLines().empty());

    // The list logger stays silent even when enabled.
    setLevel(u"App.vx.clustex.list", VX_LOG_ALL);
    // Even with the list logger at VX_LOG_ALL, this line reaches neither the loggers' lines nor
    // the default context.
    CLX_LOG(gp, AREA_LIST, VX_LOG_DEBUG, "list line");
    EXPECT_TRUE(lines.empty());
}

TEST_F(LoggingTest, EnabledLoggerWritesDetailsAndTheMaskAddsEnterAndExit)
{
    setLevel(u"App.vx.clustex.jobs", VX_LOG_DEBUG);
    create(nullptr);
    // VX_LOG_TRACE is below the DEBUG level set above, so only the Submitting line is kept. The %s
    // argument takes UTF-16 text, as u"sleep 1" shows.
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJob: Enter, conn=0x%p", static_cast<void *>(nullptr));
    CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "startJob: Submitting %s", u"sleep 1");
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJob: Exit, status=0x%x (%s)", 0u, statusText(0));
    auto jobs = linesOf(u"App.vx.clustex.jobs");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].text, u"startJob: Submitting sleep 1");
    EXPECT_EQ(jobs[0].level, VX_LOG_DEBUG);

    destroy(gp);
    create("0x80");
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJob: Enter");
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "startJob: Exit, status=0x%x (%s)", GRID_E_JOB_FAILED,
            statusText(GRID_E_JOB_FAILED));
    jobs = linesOf(u"App.vx.clustex.jobs");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].text, u"startJob: Enter");
    EXPECT_EQ(jobs[0].level, VX_LOG_TRACE);
    // 0x81ffe803 is the value of GRID_E_JOB_FAILED and "Job failed to run" is its text, both
    // checked in status_test.
    EXPECT_EQ(jobs[1].text, u"startJob: Exit, status=0x81ffe803 (Job failed to run)");
    EXPECT_EQ(jobs[1].level, VX_LOG_TRACE);
    EXPECT_TRUE(fallbackLines().empty());
}

TEST_F(LoggingTest, InheritedLevelDecidesWhenTheLoggerHasNone)
{
    // Only the parent logger has a level. The stat logger has none of its own, so it takes TRACE
    // from its parent.
    setLevel(u"App.vx.clustex", VX_LOG_TRACE);
    create(nullptr);
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "getJobStatus: Enter");
    ASSERT_EQ(linesOf(u"App.vx.clustex.stat").size(), 1u);

    // An own level above the parent's turns the area off again.
    setLevel(u"App.vx.clustex.stat", VX_LOG_WARN);
    CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "getJobStatus: detail");
    EXPECT_EQ(linesOf(u"App.vx.clustex.stat").size(), 1u);
}

TEST_F(LoggingTest, LogWriteIgnoresANullLogger)
{
    create(nullptr);
    // A null logger produces no line in either sink and is not dereferenced.
    logWrite(nullptr, VX_LOG_DEBUG, "1", "test.cpp", u"nothing");
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(fallbackLines().empty());
}

TEST_F(LoggingTest, ReportStatusGoesToTheGivenOrTheDefaultContext)
{
    create(nullptr);
    // With a context given, the report goes to errors and is read back with takeReports().
    reportStatus(errors, GRID_SEVERITY_FAILURE, GRID_E_NOT_INITIALIZED);
    EXPECT_EQ(takeReports(), std::vector<vxStatus>{GRID_E_NOT_INITIALIZED});
    // The count is taken first so the new record can be found at index before, whatever the
    // context held already.
    int32_t before = fallback->ops->count(fallback);
    // With a null context the report falls back to the default context. The record keeps the given
    // severity of 2.
    reportStatus(nullptr, 2, GRID_E_PROVIDER_MESSAGE, 3, u"LSF", 4, u"down");
    ASSERT_EQ(fallback->ops->count(fallback), before + 1);
    vxErrorRecord record{};
    ASSERT_TRUE(fallback->ops->get(fallback, before, &record));
    EXPECT_EQ(record.status, GRID_E_PROVIDER_MESSAGE);
    EXPECT_EQ(record.severity, 2);
}

}  // namespace
