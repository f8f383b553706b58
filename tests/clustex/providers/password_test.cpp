// The security service's password encoding: method 6 under the site key, method 5 without one, and
// decoding that takes both forms and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "providers_fixture.h"

namespace {

// The key is unset both before the base SetUp and in TearDown, so each test's kernel starts
// without one and no test passes one on to the next. Each test gets its own pool, destroyed at the
// end.
class PasswordTest : public ClustexTest {
protected:
    void SetUp() override
    {
        unsetenv("VX_SITE_KEY");
        ClustexTest::SetUp();
        security = kernel->ops->security(kernel);
        ASSERT_NE(security, nullptr);
        pool = kernelCreatePool(kernel, nullptr, nullptr, nullptr);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override
    {
        if (pool)
            poolDestroy(pool);
        unsetenv("VX_SITE_KEY");
        ClustexTest::TearDown();
    }

    // Status 0 counts as success; only then is the text copied, checked for a terminating unit
    // just past its length, and freed.
    vxStatus encode(int32_t method, const std::u16string &plain, std::u16string &out)
    {
        char16_t *text = nullptr;
        int32_t length = 0;
        vxStatus status = securityEncodePassword(security, pool, method, plain.data(),
                                                 static_cast<int32_t>(plain.size()), &text, &length, nullptr);
        if (status == 0) {
            out.assign(text, static_cast<size_t>(length));
            EXPECT_EQ(text[length], u'\0');
            poolFree(pool, text);
        }
        return status;
    }
    vxStatus decode(const std::u16string &encoded, std::u16string &out)
    {
        char16_t *text = nullptr;
        int32_t length = 0;
        vxStatus status = securityDecodePassword(security, pool, encoded.data(), static_cast<int32_t>(encoded.size()),
                                                 &text, &length, nullptr);
        if (status == 0) {
            out.assign(text, static_cast<size_t>(length));
            poolFree(pool, text);
        }
        return status;
    }

    vxSecurity *security = nullptr;
    vxPool *pool = nullptr;
};

// Mixes Latin-1, BMP characters and a surrogate pair, so encoding is checked on multi-unit text.
const std::u16string secret = u"s3cr\u00e9t \u20ac\u4e2d\U0001F600";

TEST_F(PasswordTest, SealedFormNeedsTheSiteKeyAndRoundTrips)
{
    std::u16string sealed, back;
    EXPECT_EQ(encode(6, secret, sealed), VX_E_METHOD_UNAVAILABLE) << "no key, no method 6";

    setenv("VX_SITE_KEY", testSiteKey, 1);
    ASSERT_EQ(encode(6, secret, sealed), VX_OK);
    EXPECT_EQ(sealed.find(u"s3cr"), std::u16string::npos);
    std::u16string again;
    ASSERT_EQ(encode(6, secret, again), VX_OK);
    // Two sealings of the same text must differ.
    EXPECT_NE(sealed, again) << "each sealing takes a fresh nonce";
    ASSERT_EQ(decode(sealed, back), VX_OK);
    EXPECT_EQ(back, secret);

    setenv("VX_SITE_KEY", "", 1);
    EXPECT_EQ(decode(sealed, back), VX_E_METHOD_UNAVAILABLE) << "a sealed password needs the key to open";
    setenv("VX_SITE_KEY", "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100", 1);
    EXPECT_NE(decode(sealed, back), VX_OK) << "another site's key does not open it";
}

// The key is accepted in hex or in Base64. It is refused when too short, when it is not a key at
// all, or at full hex length with its last character not a hex digit.
TEST_F(PasswordTest, SiteKeyIsTakenInHexOrBase64AndRefusedOtherwise)
{
    std::u16string sealed, back;
    setenv("VX_SITE_KEY", testSiteKey, 1);
    ASSERT_EQ(encode(6, secret, sealed), VX_OK);
    // The same 32 bytes in Base64 open it.
    setenv("VX_SITE_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 1);
    ASSERT_EQ(decode(sealed, back), VX_OK);
    EXPECT_EQ(back, secret);
    for (const char *bad : {"0001", "not a key at all", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g"}) {
        setenv("VX_SITE_KEY", bad, 1);
        EXPECT_EQ(encode(6, secret, sealed), VX_E_BAD_SITE_KEY) << bad;
    }
}

// A second kernel is booted while the variable is set, and its security service encodes with the
// fixture's pool. The first kernel's service then picks up the variable set afterwards, on its
// next use.
TEST_F(PasswordTest, TheKernelTakesTheSiteKeyOutOfTheEnvironment)
{
    // At its start: a kernel booted while the variable is set keeps the key, and the variable is gone.
    setenv("VX_SITE_KEY", testSiteKey, 1);
    char program[] = "password_test";
    char *args[] = {program, nullptr};
    char message[512] = {};
    // Passed by pointer, since vxBoot6 takes the message buffer's capacity that way.
    int32_t capacity = sizeof message;
    vxKernel *second = vxBoot6(1, args, message, &capacity, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(second, nullptr) << message;
    EXPECT_EQ(std::getenv("VX_SITE_KEY"), nullptr);
    // The helper uses the member security, so it is swapped to the second kernel's service and put
    // back before that kernel shuts down.
    vxSecurity *first = security;
    security = second->ops->security(second);
    std::u16string sealed, back;
    EXPECT_EQ(encode(6, secret, sealed), VX_OK);
    security = first;
    EXPECT_EQ(kernelShutdown(second, nullptr, nullptr), VX_OK);
    // Set again later: taken at the next use, and gone from the environment as well.
    setenv("VX_SITE_KEY", testSiteKey, 1);
    ASSERT_EQ(decode(sealed, back), VX_OK);
    EXPECT_EQ(back, secret);
    EXPECT_EQ(std::getenv("VX_SITE_KEY"), nullptr);
    EXPECT_EQ(decode(sealed, back), VX_OK) << "the key is kept";
}

// Method 5 round-trips, including the empty text; an unknown method 7 is unavailable.
TEST_F(PasswordTest, KeylessFormRoundTripsWithoutAKey)
{
    std::u16string encoded, back;
    ASSERT_EQ(encode(5, secret, encoded), VX_OK);
    EXPECT_NE(encoded, secret);
    ASSERT_EQ(decode(encoded, back), VX_OK);
    EXPECT_EQ(back, secret);
    ASSERT_EQ(encode(5, u"", encoded), VX_OK);
    ASSERT_EQ(decode(encoded, back), VX_OK);
    EXPECT_EQ(back, u"");
    EXPECT_EQ(encode(7, secret, encoded), VX_E_METHOD_UNAVAILABLE);
}

TEST_F(PasswordTest, DecodingRefusesAnythingButAnEncodedForm)
{
    setenv("VX_SITE_KEY", testSiteKey, 1);
    std::u16string sealed, keyless, back;
    ASSERT_EQ(encode(6, u"pw", sealed), VX_OK);
    ASSERT_EQ(encode(5, u"pw", keyless), VX_OK);
    std::u16string tampered = sealed;
    // Swaps one character near the end between 'A' and 'B', so it always differs from the sealed
    // original.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == u'A' ? u'B' : u'A';
    // Refused inputs: plain text, empty text, malformed method-5 bodies, a method-6 body too
    // short, the tampered seal, and a valid keyless form with a character added before or after
    // it.
    for (const std::u16string &text : {std::u16string(u"plain password"), std::u16string(u""),
                                       std::u16string(u"{VX5}QQ=="),   // odd byte count
                                       std::u16string(u"{VX5}!!!!"), std::u16string(u"{VX6}AAAA"), tampered,
                                       u"\u00e9" + keyless, keyless + u" "}) {
        EXPECT_NE(decode(text, back), VX_OK) << std::string(text.begin(), text.end());
    }
}

}  // namespace
