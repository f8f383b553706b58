// Provider text: the OS encoding, the raw UTF-16 form, and "\uXXXX" escapes.
#include "clustex_fixture.h"

namespace {

// One instance is created per test, so convert() can use its pool and its OS encoding setting.
class OsTextTest : public ClustexTest {
protected:
    void SetUp() override
    {
        ClustexTest::SetUp();
        gp = clustex(kernel, errors);
        ASSERT_NE(gp, nullptr);
    }
    void TearDown() override
    {
        if (gp)
            destroy(gp);
        ClustexTest::TearDown();
    }

    std::string convert(const std::u16string &t, bool escape)
    {
        providerText out{};
        // bytes() copies the result before the buffer is freed. Freeing it with poolFree keeps the
        // pool's live count balanced for other checks.
        EXPECT_EQ(convertToOsText(gp, t.data(), static_cast<int32_t>(t.size()), &out, escape), VX_OK);
        std::string result = bytes(out);
        if (out.text) {
            // The output must have a NUL just past length, even though length does not count it.
            EXPECT_EQ(out.text[out.length], '\0');
            poolFree(gp->pool, out.text);
        }
        return result;
    }

    // é in the OS encoding of this process.
    std::string eAcute() const { return gp->cei == VX_ENC_UTF8 ? "\xc3\xa9" : "\xe9"; }

    gridParms *gp = nullptr;
};

TEST_F(OsTextTest, EscapesEveryUnitAboveFF)
{
    const std::pair<std::u16string, std::string> cases[] = {
        {u"\u03a9", "\\u03A9"},
        {u"A\u20ac", "A\\u20AC"},
        {u"job-1", "job-1"},
        {u"\u0100\u00ff", "\\u0100"},   // U+00FF is left to the OS encoding, checked below
        {u"\U0001F600", "\\uD83D\\uDE00"},   // surrogate halves one by one
        {u"a\\u", "a\\u"},
    };
    for (const auto &[input, expected] : cases) {
        std::string result = convert(input, true);
        EXPECT_EQ(result.substr(0, expected.size()), expected);
    }
    // A mixed text shows both paths: U+00E9 is transcoded while U+4E2D is escaped.
    EXPECT_EQ(convert(u"caf\u00e9 \u4e2d", true), "caf" + eAcute() + " \\u4E2D");
}

TEST_F(OsTextTest, WithoutEscapingTranscodesOrKeepsTheUtf16Bytes)
{
    EXPECT_EQ(convert(u"caf\u00e9", false), "caf" + eAcute());

    // With transcoding switched off, the UTF-16 units are copied as raw bytes. Three units give 6
    // bytes in the machine's own byte order.
    gp->osTranscodingNeeded = 0;
    std::u16string t = u"ab\u03a9";
    std::string raw = convert(t, false);
    ASSERT_EQ(raw.size(), 6u);
    EXPECT_EQ(raw, std::string(reinterpret_cast<const char *>(t.data()), 6));
}

TEST_F(OsTextTest, EmptyInputLeavesTheOutputUntouched)
{
    char marker[] = "keep";
    providerText out{marker, 4};
    // A null text, or a length of 0, returns VX_OK and writes nothing. The marker and length 4
    // survive both calls.
    EXPECT_EQ(convertToOsText(gp, nullptr, 3, &out, false), VX_OK);
    EXPECT_EQ(convertToOsText(gp, u"abc", 0, &out, true), VX_OK);
    EXPECT_EQ(out.text, marker);
    EXPECT_EQ(out.length, 4);
}

TEST_F(OsTextTest, FailureLeavesNothingBehind)
{
    // failAllocation(n) makes the n-th allocation fail. Raising n from 1 until the call succeeds
    // covers every step. Each failure must return VX_E_NOMEM, leave out as it was, and free
    // whatever was already allocated.
    for (bool escape : {false, true}) {
        int64_t before = live();
        bool succeeded = false;
        for (int64_t n = 1; n < 20 && !succeeded; ++n) {
            char marker[] = "keep";
            providerText out{marker, 4};
            kernel->ops->failAllocation(kernel, n);
            vxStatus status = convertToOsText(gp, u"x\u03a9y", 3, &out, escape);
            // Injection is switched off straight after the call, so the checks that follow
            // allocate normally.
            kernel->ops->failAllocation(kernel, 0);
            if (status == VX_OK) {
                succeeded = true;
                ASSERT_NE(out.text, marker);
                poolFree(gp->pool, out.text);
            } else {
                EXPECT_EQ(status, VX_E_NOMEM) << n;
                EXPECT_EQ(out.text, marker);
                EXPECT_EQ(out.length, 4);
            }
            EXPECT_EQ(live(), before) << "escape " << escape << ", failing allocation " << n;
        }
        EXPECT_TRUE(succeeded);
    }
}

}  // namespace
