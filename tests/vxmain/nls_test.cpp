// NLS: encoding ids, transcoders to and from the kernel's UTF-16, sizes and errors.
#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

class NlsTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The NLS service is taken only after the kernel has booted.
        nls = kernel->ops->nls(kernel);
    }
    // Converts from the kernel's UTF-16 into encoding to with a transcoder of its own; lengths are
    // in bytes, hence size * 2, and out changes only on VX_OK.
    vxStatus fromKernel(int32_t to, const std::u16string &text, std::string &out)
    {
        vxTranscoder *tc = nlsOpenFromKernel(nls, to, nullptr);
        EXPECT_NE(tc, nullptr);
        char buffer[64];
        int32_t bytes = -1;
        vxStatus status = transcode(tc, text.data(), static_cast<int32_t>(text.size() * 2), buffer, sizeof buffer, &bytes, 0);
        if (status == VX_OK)
            out.assign(buffer, static_cast<size_t>(bytes));
        // Destroyed through its own ops table whatever the status, so failed conversions leave no
        // allocation.
        tc->ops->destroy(tc);
        return status;
    }
    vxNls *nls = nullptr;
};

TEST_F(NlsTest, AccentAndEuroToUtf8AndLatin1)
{
    std::string out;
    ASSERT_EQ(fromKernel(VX_ENC_UTF8, u"\u00e9\u20ac", out), VX_OK);
    // é takes two UTF-8 bytes and € three, five in all.
    EXPECT_EQ(out, "\xc3\xa9\xe2\x82\xac");
    ASSERT_EQ(fromKernel(VX_ENC_LATIN1, u"caf\u00e9", out), VX_OK);
    EXPECT_EQ(out, "caf\xe9");
    // The euro has no ISO-8859-1 form.
    EXPECT_EQ(fromKernel(VX_ENC_LATIN1, u"\u20ac", out), VX_E_BAD_FORMAT);
    int32_t bytes = -1;
    // Measuring alone already fails on the euro; the length 2 is in bytes, one unit.
    EXPECT_EQ(nlsConvertedSize(nls, VX_ENC_UTF16, u"\u20ac", 2, VX_ENC_LATIN1, &bytes), VX_E_BAD_FORMAT);
    EXPECT_EQ(live(), baseline);
}

TEST_F(NlsTest, ToKernelSizesAndShortBuffers)
{
    vxTranscoder *tc = nlsOpenToKernel(nls, VX_ENC_UTF8, nullptr);
    ASSERT_NE(tc, nullptr);
    const char utf8[] = "\xc3\xa9\xe2\x82\xac!";
    char16_t out[4];
    int32_t bytes = -1;
    // Six UTF-8 bytes become three units, and bytes counts output bytes: 3 × 2 = 6, which fits the
    // 8-byte buffer.
    ASSERT_EQ(transcode(tc, utf8, 6, out, sizeof out, &bytes, 0), VX_OK);
    EXPECT_EQ(bytes, 6);
    EXPECT_EQ(std::u16string(out, 3), u"\u00e9\u20ac!");
    // A capacity of 4 bytes holds only two of the three units.
    EXPECT_EQ(transcode(tc, utf8, 6, out, 4, &bytes, 0), VX_E_BUFFER_TOO_SMALL);
    // The bytes 0xff and 0xfe never occur in UTF-8, so the input is refused.
    EXPECT_EQ(transcode(tc, "\xff\xfe", 2, out, sizeof out, &bytes, 0), VX_E_BAD_FORMAT);
    tc->ops->destroy(tc);

    int32_t size = -1;
    // 4 input bytes are two units; é (2) plus € (3) gives 5.
    ASSERT_EQ(nlsConvertedSize(nls, VX_ENC_UTF16, u"\u00e9\u20ac", 4, VX_ENC_UTF8, &size), VX_OK);
    EXPECT_EQ(size, 5);
    // With the same encoding on both sides the size equals the input's 4 bytes.
    ASSERT_EQ(nlsConvertedSize(nls, VX_ENC_UTF16, u"ab", 4, VX_ENC_UTF16, &size), VX_OK);
    EXPECT_EQ(size, 4);
    EXPECT_FALSE(nlsNeedsTranscoding(nls, VX_ENC_UTF16, VX_ENC_UTF16));
    EXPECT_TRUE(nlsNeedsTranscoding(nls, VX_ENC_UTF8, VX_ENC_UTF16));
    int32_t cei = nlsGetCei(nls);
    EXPECT_TRUE(cei == VX_ENC_UTF8 || cei == VX_ENC_LATIN1);
    // An unknown encoding id gives no transcoder at all, not a status.
    EXPECT_EQ(nlsOpenToKernel(nls, 999, nullptr), nullptr);
}

TEST_F(NlsTest, AKeptTranscoderConvertsEachTextAsAFreshOneWould)
{
    // One transcoder per direction, used again and again: plain ASCII, other text, empty, and texts longer than
    // the buffer they are given (what does not fit is counted, so the size said is the whole).
    vxTranscoder *toKernel = nlsOpenToKernel(nls, VX_ENC_UTF8, nullptr);
    vxTranscoder *fromKernel = nlsOpenFromKernel(nls, VX_ENC_UTF8, nullptr);
    ASSERT_NE(toKernel, nullptr);
    ASSERT_NE(fromKernel, nullptr);
    std::string longAscii(600, 'h'), longAccents;
    std::u16string longAsciiUnits(600, u'h'), longAccentUnits;
    for (int i = 0; i < 300; ++i) {
        longAccents += "\xc3\xa9";
        longAccentUnits += u'\u00e9';
    }
    const struct {
        std::string utf8;
        std::u16string units;
    } cases[] = {{"job123", u"job123"},   {"caf\xc3\xa9", u"caf\u00e9"}, {"", u""},
                 {"\x7f\x01", u"\x7f\x01"}, {longAscii, longAsciiUnits},  {longAccents, longAccentUnits}};
    // Two rounds, so every case also runs on transcoders that have already converted all the
    // others, the long texts included.
    for (int round = 0; round < 2; ++round) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.utf8.size());
            // One spare unit of room; bytes / 2 gives the units written.
            std::vector<char16_t> units(c.units.size() + 1);
            int32_t bytes = -1;
            ASSERT_EQ(transcode(toKernel, c.utf8.data(), static_cast<int32_t>(c.utf8.size()), units.data(),
                                static_cast<int32_t>(units.size() * 2), &bytes, 0),
                      VX_OK);
            EXPECT_EQ(std::u16string(units.data(), static_cast<size_t>(bytes) / 2), c.units);
            std::string back(c.utf8.size() + 1, '\0');
            ASSERT_EQ(transcode(fromKernel, c.units.data(), static_cast<int32_t>(c.units.size() * 2), back.data(),
                                static_cast<int32_t>(back.size()), &bytes, 0),
                      VX_OK);
            EXPECT_EQ(back.substr(0, static_cast<size_t>(bytes)), c.utf8);
            if (c.units.empty())
                continue;
            // Two bytes hold a single unit, too small for any nonempty case, yet bytes reports the
            // whole size: the 600-unit texts give 1200.
            char16_t small[2];
            bytes = -1;
            EXPECT_EQ(transcode(toKernel, c.utf8.data(), static_cast<int32_t>(c.utf8.size()), small, 2, &bytes, 0),
                      VX_E_BUFFER_TOO_SMALL);
            EXPECT_EQ(bytes, static_cast<int32_t>(c.units.size() * 2));
            int32_t size = -1;
            // Measuring back to UTF-8 gives the original byte count, for example 600 for the 300
            // two-byte accents.
            ASSERT_EQ(nlsConvertedSize(nls, VX_ENC_UTF16, c.units.data(), static_cast<int32_t>(c.units.size() * 2),
                                       VX_ENC_UTF8, &size),
                      VX_OK);
            EXPECT_EQ(size, static_cast<int32_t>(c.utf8.size()));
        }
    }
    toKernel->ops->destroy(toKernel);
    fromKernel->ops->destroy(fromKernel);
    EXPECT_EQ(live(), baseline);
}

}  // namespace
