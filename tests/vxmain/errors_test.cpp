// Error contexts and the message catalogue.
#include "kernel_fixture.h"

namespace {

class ErrorsTest : public KernelTest {
protected:
    // The variadic arguments are passed on as a va_list to messageText. length starts at -1, and a
    // non-OK status yields "<failed>", so a failed lookup shows up in the comparison instead of as
    // garbage text.
    std::u16string message(vxStatus code, ...)
    {
        va_list args;
        va_start(args, code);
        char16_t buffer[256];
        int32_t length = -1;
        // The default context belongs to the kernel; it is only borrowed here and never destroyed.
        vxErrorContext *errors = kernel->ops->defaultErrorContext(kernel);
        vxStatus status = errors->ops->messageText(errors, code, buffer, 256, &length, args);
        va_end(args);
        // Only length units are taken from the buffer, so no terminator is assumed.
        return status == VX_OK ? std::u16string(buffer, static_cast<size_t>(length)) : u"<failed>";
    }
};

TEST_F(ErrorsTest, CatalogueTextsWithArguments)
{
    EXPECT_EQ(message(0x81ffe81du), u"Cannot find jobrun proxy");
    EXPECT_EQ(message(0x803fc002u), u"Out of memory");
    // Each text argument is a length and pointer pair. With 12, only the first 12 units of "queue
    // closed!!" are used, which drops the two exclamation marks.
    EXPECT_EQ(message(0x81ffe813u, 6, u"lsfLSF", 12, u"queue closed!!"), u"lsfLSF: queue closed");
    // Likewise 4 keeps only the first four units of the six-unit name.
    EXPECT_EQ(message(0x81ffe814u, 4, u"SASApp"), u"Application server SASA was not found in the metadata");
    // A code with no catalogue entry is still OK and yields a fallback text holding the code in
    // eight hex digits.
    EXPECT_EQ(message(0x12345678u), u"Unknown error 0x12345678");
    // Every status the grid extension can report has a text of its own.
    for (vxStatus code : {0x803fc006u, 0x803fc064u, 0x803fc268u, 0x813fc108u, 0x80bfd144u, 0x807ff00cu, 0x81ffe811u,
                          0x81ffe812u, 0x81ffe815u, 0x81ffe816u, 0x81ffe817u, 0x81ffe818u, 0x81ffe819u, 0x81ffe81au,
                          0x81ffe81bu, 0x81ffe81cu})
        EXPECT_EQ(message(code, 0, u"").find(u"Unknown"), std::u16string::npos) << std::hex << code;
}

TEST_F(ErrorsTest, ReportsAndLinesAreKeptUntilCleared)
{
    // A created context, unlike the default one, must be destroyed; the live check at the end
    // proves that destroy frees the records and lines too.
    vxErrorContext *errors = kernel->ops->createErrorContext(kernel);
    ASSERT_NE(errors, nullptr);
    errorReport(errors, 4, 0x81ffe80au);
    errorReport(errors, 2, 0x81ffe813u, 3, u"lsf", 2, u"hi");
    // errorWrite adds a text line, not a record. That is why count stays 2, and the trailing
    // newline is not kept in the stored line.
    errorWrite(errors, 0, u"listHosts: %d hosts\n", 0, 3);
    ASSERT_EQ(errors->ops->count(errors), 2);
    vxErrorRecord record{};
    // get is zero-based and returns 1 when the index exists; index 1 is the second report, and
    // index 2 (past the end) returns 0.
    ASSERT_EQ(errors->ops->get(errors, 1, &record), 1);
    EXPECT_EQ(record.severity, 2);
    EXPECT_EQ(record.status, 0x81ffe813u);
    // The record text is built from the two pairs, 3 of "lsf" and 2 of "hi".
    EXPECT_EQ(std::u16string(record.text, static_cast<size_t>(record.textLength)), u"lsf: hi");
    EXPECT_EQ(errors->ops->get(errors, 2, &record), 0);
    const char16_t *line = nullptr;
    int32_t length = 0;
    ASSERT_EQ(errors->ops->getLine(errors, 0, &line, &length), 1);
    EXPECT_EQ(std::u16string(line, static_cast<size_t>(length)), u"listHosts: 3 hosts");
    // clear empties both the records and the lines.
    errors->ops->clear(errors);
    EXPECT_EQ(errors->ops->count(errors), 0);
    EXPECT_EQ(errors->ops->lineCount(errors), 0);
    errors->ops->destroy(errors);
    EXPECT_EQ(live(), baseline);
}

}  // namespace
