// The kernel formatter: C number directives and the UTF-16 and 8-bit text directives.
#include "kernel_fixture.h"

namespace {

// Fixture whose format helper hands its variadic arguments to kernelFormatV and keeps the status,
// so a test can check the status after it compares the text.
class FormatTest : public KernelTest {
protected:
    std::u16string format(const char16_t *fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        char16_t out[256];
        int32_t length = -1;
        // The 0 after the format is a format length; a later test shows that a nonzero length
        // limits how much of the format is read.
        status = kernelFormatV(kernel, fmt, 0, out, 256, &length, args);
        va_end(args);
        // length is set by the call and used only on VX_OK; any other status gives an empty
        // string, with the status kept for the test.
        return status == VX_OK ? std::u16string(out, static_cast<size_t>(length)) : std::u16string();
    }
    vxStatus status = VX_OK;
};

TEST_F(FormatTest, NumberDirectivesFollowC)
{
    EXPECT_EQ(format(u"%d|%i|%u|%x|%X|%%", -5, 7, 4000000000u, 0xbeefu, 0xbeefu), u"-5|7|4000000000|beef|BEEF|%");
    EXPECT_EQ(format(u"[%5d][%-5d][%05d][%+d][%.3d]", 42, 42, 42, 42, 7), u"[   42][42   ][00042][+42][007]");
    EXPECT_EQ(format(u"%ld %lld %llx", -9000000000L, 123456789012LL, 0x1234567890abcdefULL),
              u"-9000000000 123456789012 1234567890abcdef");
    EXPECT_EQ(format(u"%.2f %c%c", 3.14159, u'O', u'\u20ac'), u"3.14 O\u20ac");
    // %p gives 16 uppercase hex digits with zero padding, so 0xabc becomes 0000000000000ABC; the
    // 0x in front comes from the format.
    EXPECT_EQ(format(u"0x%p", reinterpret_cast<void *>(0xabc)), u"0x0000000000000ABC");
}

TEST_F(FormatTest, TextDirectives)
{
    const char16_t counted[] = u"providerXYZ";   // only the first 8 units are the text
    EXPECT_EQ(format(u"<%s>", u"Grid \u00e9t\u00e9"), u"<Grid \u00e9t\u00e9>");
    EXPECT_EQ(format(u"<%.*s>", 8, counted), u"<provider>");
    // A width taken from the arguments with * cuts the text to 3 units, while a width written in
    // the format, such as %10s, pads.
    EXPECT_EQ(format(u"<%*s>", 3, counted), u"<pro>");
    // A precision of 0 prints nothing for the null pointer, and the euro counts as one of the four
    // units.
    EXPECT_EQ(format(u"<%.*s|%.*s>", 0, static_cast<const char16_t *>(nullptr), 4, u"a\u20acbc"), u"<|a\u20acbc>");
    EXPECT_EQ(format(u"<%hs> <%.*hs>", "plain", 3, "abcdef"), u"<plain> <abc>");
    EXPECT_EQ(format(u"<%10s|%-4s>", u"right", u"l"), u"<     right|l   >");
    EXPECT_EQ(format(u"<%s>", static_cast<const char16_t *>(nullptr)), u"<(null)>");
}

TEST_F(FormatTest, MeasuringAndShortBuffers)
{
    int32_t length = -1;
    // With a null buffer and capacity 0 the call only measures: length is 13 units, the terminator
    // not counted.
    ASSERT_EQ(kernelFormat(kernel, u"job %d of %.*s", 0, nullptr, 0, &length, 12, 3, u"abcdef"), VX_OK);
    EXPECT_EQ(length, 13);   // "job 12 of abc"
    char16_t small[8];
    length = -1;
    // 8 units hold 7 characters and the terminator, so the output is cut to "job 12 " while length
    // still reports the full 13.
    EXPECT_EQ(kernelFormat(kernel, u"job %d of %.*s", 0, small, 8, &length, 12, 3, u"abcdef"), VX_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 13);
    EXPECT_EQ(std::u16string(small), u"job 12 ");   // cut and terminated
    // 14 is 13 characters plus the terminator, the smallest buffer that gives VX_OK.
    char16_t exact[14];
    ASSERT_EQ(kernelFormat(kernel, u"job %d of %.*s", 0, exact, 14, &length, 12, 3, u"abcdef"), VX_OK);
    EXPECT_EQ(std::u16string(exact), u"job 12 of abc");
    // A format length counts characters; the rest of the format is not read.
    ASSERT_EQ(kernelFormat(kernel, u"%d-and-more", 2, exact, 14, &length, 5), VX_OK);
    EXPECT_EQ(std::u16string(exact), u"5");
}

}  // namespace
