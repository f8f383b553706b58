// Log lines: one formatted line per call, cut to 4095 bytes, nothing without a callback.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "logcapture.h"
#include "plugin.h"
#include "testhooks.h"

namespace {

// 5000 bytes of text must come back as exactly 4095.
TEST(LogLine, IsFormattedAndCutTo4095Bytes) {
    logCapture log;
    logMessage(log.context(), 3, "didededa.test: %d %s", 42, "x");
    std::string longText(5000, 'a');
    // The long text goes through "%s" so it is never read as a format.
    logMessage(log.context(), 0, "%s", longText.c_str());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], (std::pair<int, std::string>{3, "didededa.test: 42 x"}));
    EXPECT_EQ(log.lines[1].second, std::string(4095, 'a'));
}

// Here %p prints 0xab12. A "0x" written just before %p must not make "0x0x", and "%%" must still
// give one "%".
TEST(LogLine, APointerAfter0xShowsOnePrefix) {
    logCapture log;
    void *pointer = reinterpret_cast<void *>(uintptr_t{0xab12});
    logMessage(log.context(), 0, "handle=0x%p, %s=%p, %d%%", pointer, "next", pointer, 5);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "handle=0xab12, next=0xab12, 5%");
}

// A null context and a context without a callback must both return without calling anything.
TEST(LogLine, WithoutContextOrCallbackNothingHappens) {
    logMessage(nullptr, 0, "nothing %d", 1);
    pluginContext silent{};
    logMessage(&silent.provider, 0, "nothing %d", 2);
    // A line whose buffer cannot be allocated is dropped.
    logCapture log;
    // Failing the first allocation drops the line instead of logging a cut or empty one.
    lsfplugFailAllocation(1);
    logMessage(log.context(), 0, "dropped");
    lsfplugFailAllocation(0);
    EXPECT_TRUE(log.lines.empty());
}

// A null source gives null. A failed copy gives null and logs a level 0 line naming the text.
TEST(DupString, CopiesAndReportsAFailedCopy) {
    logCapture log;
    EXPECT_EQ(dupString(log.context(), nullptr), nullptr);
    char *copy = dupString(log.context(), "abc");
    EXPECT_STREQ(copy, "abc");
    plugFree(copy);
    lsfplugFailAllocation(1);
    EXPECT_EQ(dupString(log.context(), "abc"), nullptr);
    lsfplugFailAllocation(0);
    EXPECT_TRUE(log.has(0, "Cannot allocate memory for string abc"));
}

} // namespace
