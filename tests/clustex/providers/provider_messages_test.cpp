// Messages of a plug-in through its log callback: reports to the host at levels 1 to 3 (and unknown
// levels), lines on the prov logger at levels 0 and 4.
#include <gtest/gtest.h>

#include <cstring>

#include "providers_fixture.h"

namespace {

// Drives the test plug-in's log callback and reads back where its messages end up. sendAtLevels
// writes the wanted levels and text into the shared fake state, then runs one init and term cycle,
// during which the plug-in sends the text once per level. defaultReports and defaultLines read the
// kernel's default error context, which keeps reports and plain lines apart. The tests compare
// those two lists with the lines captured for the prov logger. SetUp calls setEcho with 0 on that
// context once the base fixture has booted the kernel.
class ProviderMessagesTest : public ProvidersTest {
protected:
    // Loads the test plug-in, which sends the message once per level, and ends it again.
    void sendAtLevels(std::initializer_list<int32_t> levels, const char *message)
    {
        // The count starts at zero and grows with each level, so afterwards it equals the number
        // of levels given.
        fake->messageCount = 0;
        for (int32_t level : levels)
            fake->messageLevels[fake->messageCount++] = level;
        // Passing the message through "%s" copies it verbatim, so a text such as "100%s" stays
        // literal text and is truncated to the buffer.
        std::snprintf(fake->messageText, sizeof fake->messageText, "%s", message);
        providerConn *conn = nullptr;
        ASSERT_EQ(initWith(initTexts{}, &conn), VX_OK);
        // Ending the connection at once keeps each call to one init and term cycle.
        gp->table.term(gp, conn);
    }

    std::vector<vxErrorRecord> defaultReports()
    {
        vxErrorContext *defaults = kernel->ops->defaultErrorContext(kernel);
        std::vector<vxErrorRecord> out;
        for (int32_t i = 0, n = defaults->ops->count(defaults); i < n; ++i) {
            vxErrorRecord record{};
            // A record that get cannot return is skipped, so the list may be shorter than count.
            if (defaults->ops->get(defaults, i, &record))
                out.push_back(record);
        }
        return out;
    }
    std::vector<std::u16string> defaultLines()
    {
        vxErrorContext *defaults = kernel->ops->defaultErrorContext(kernel);
        std::vector<std::u16string> out;
        for (int32_t i = 0, n = defaults->ops->lineCount(defaults); i < n; ++i) {
            const char16_t *text = nullptr;
            int32_t length = 0;
            if (defaults->ops->getLine(defaults, i, &text, &length))
                out.emplace_back(text, static_cast<size_t>(length));
        }
        return out;
    }
    void SetUp() override
    {
        ProvidersTest::SetUp();
        kernel->ops->defaultErrorContext(kernel)->ops->setEcho(kernel->ops->defaultErrorContext(kernel), 0);
    }
};

TEST_F(ProviderMessagesTest, ErrorLevelsReachTheHostWithTheirSeverity)
{
    sendAtLevels({1, 2, 3, 9, -1}, "queue closed 100%s");
    auto reports = defaultReports();
    ASSERT_EQ(reports.size(), 5u);
    // Levels 1, 2 and 3 map to severities 2, 3 and 4, and the unknown levels 9 and -1 map to 0.
    const int32_t severities[] = {2, 3, 4, 0, 0};
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].status, GRID_E_PROVIDER_MESSAGE);
        EXPECT_EQ(reports[i].severity, severities[i]);
        std::u16string text(reports[i].text, static_cast<size_t>(reports[i].textLength));
        EXPECT_NE(text.find(u"Fake"), std::u16string::npos) << "the provider's name";
        EXPECT_NE(text.find(u"queue closed 100%s"), std::u16string::npos) << "the message, as text";
    }
    // takeReports reads the caller's errors context, which is separate from the default one.
    EXPECT_TRUE(takeReports().empty()) << "the caller's own context gets none";
}

TEST_F(ProviderMessagesTest, InformationAndTraceNeedTheProvLoggerOrTheMaskBit)
{
    const std::u16string prov = u"App.vx.clustex.prov";
    sendAtLevels({0, 4}, "didededa.initGrid: %d %s");
    // At default levels, levels 0 and 4 reach neither the prov logger nor the default output.
    EXPECT_TRUE(linesOf(prov).empty());
    EXPECT_TRUE(defaultLines().empty());
    EXPECT_TRUE(defaultReports().empty());

    // At DEBUG only the level 0 message is written, so two sends give one line.
    setLevel(prov.c_str(), VX_LOG_DEBUG);   // information only
    sendAtLevels({0, 4}, "didededa.initGrid: %d %s");
    auto written = linesOf(prov);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].level, VX_LOG_DEBUG);
    EXPECT_EQ(written[0].text, u"didededa.initGrid: %d %s");

    lines.clear();
    setLevel(prov.c_str(), VX_LOG_TRACE);   // both
    // At TRACE the empty message is still dropped, so only the next call's line remains.
    sendAtLevels({0, 4, 0}, "");            // an empty message writes nothing
    sendAtLevels({4}, "didededa.connect: Enter");
    written = linesOf(prov);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].level, VX_LOG_TRACE);
    EXPECT_EQ(written[0].text, u"didededa.connect: Enter");
}

TEST_F(ProviderMessagesTest, MaskBit30ForcesThemToTheDefaultOutput)
{
    gp->debugMask = 0x40000000;
    sendAtLevels({0, 4}, "didededa.initGrid: Enter");
    EXPECT_TRUE(linesOf(u"App.vx.clustex.prov").empty());
    EXPECT_EQ(defaultLines(), (std::vector<std::u16string>{u"didededa.initGrid: Enter", u"didededa.initGrid: Enter"}));
    EXPECT_TRUE(defaultReports().empty());
}

TEST_F(ProviderMessagesTest, MessagesInTheOsEncodingArriveAsUnicode)
{
    setLevel(u"App.vx.clustex.prov", VX_LOG_DEBUG);
    sendAtLevels({0}, "h\xc3\xb4te \xe2\x82\xac");   // UTF-8, the locale's code set
    auto written = linesOf(u"App.vx.clustex.prov");
    ASSERT_EQ(written.size(), 1u);
    // Under UTF-8 the text decodes to Unicode; otherwise each of the 9 bytes becomes one code
    // unit.
    if (gp->cei == VX_ENC_UTF8)
        EXPECT_EQ(written[0].text, u"h\u00f4te \u20ac");
    else
        EXPECT_EQ(written[0].text.size(), std::strlen("h\xc3\xb4te \xe2\x82\xac"));
}

}  // namespace
