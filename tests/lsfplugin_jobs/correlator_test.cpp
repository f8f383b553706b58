// The ARM correlator decoder: Base64 groups, padding, and texts that are dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jobs.h"

namespace {

// Builds the test inputs. Each group of up to 3 bytes becomes 4 characters, and '=' takes the
// place of each missing byte in the last group. For example, {'M'} gives "TQ==".
std::string base64(const std::vector<unsigned char> &bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= bytes[i + 1] << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return text;
}

// Byte i is i*7+1, cut to 8 bits, so neighbouring bytes differ. A decode that shifts or repeats a
// group then fails the byte comparison.
std::vector<unsigned char> counting(size_t n) {
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}

struct decodeCase {
    const char *name;
    std::string text;
    int32_t result;                    // bytes written, or -1: dropped
    std::vector<unsigned char> bytes; // what the buffer starts with
};

// Makes gtest print the case name in failure messages instead of the raw struct.
void PrintTo(const decodeCase &c, std::ostream *os) { *os << c.name; }

class CorrelatorDecode : public testing::TestWithParam<decodeCase> {};

TEST_P(CorrelatorDecode, GivesTheBytesOrDropsTheText) {
    const decodeCase &c = GetParam();
    // A guard area after the 512 bytes shows any write past the buffer.
    std::vector<unsigned char> buffer(correlatorSize + 64, 0xEE);
    int32_t written = decodeCorrelator(c.text.data(), static_cast<int32_t>(c.text.size()), buffer.data());
    EXPECT_EQ(written, c.result);
    // Every guard byte must still hold 0xEE, whatever the result was, including for dropped texts.
    for (size_t i = correlatorSize; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0xEE) << "written past the correlator at byte " << i;
    }
    // Bytes are compared only when a result is expected. For a dropped text, the buffer contents
    // are not checked.
    if (c.result >= 0) {
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + c.result), c.bytes);
    }
}

std::vector<unsigned char> bytesOf(const char *s) { return std::vector<unsigned char>(s, s + std::strlen(s)); }

// In the long cases, 512 bytes are 170 full groups plus 2 bytes, which gives 684 characters ending
// in one '='. 510 bytes make 680 characters with no padding. 513 bytes make 684 characters with no
// padding, and decode to one byte more than correlatorSize.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorrelatorDecode,
    testing::Values(decodeCase{"ThreeBytesPerGroup", "TWFuTWFu", 6, bytesOf("ManMan")},
                    decodeCase{"OnePadGivesTwoBytes", "TWFuTWE=", 5, bytesOf("ManMa")},
                    decodeCase{"TwoPadsGiveOneByte", "TWFuTQ==", 4, bytesOf("ManM")},
                    decodeCase{"PadInThirdPlaceEndsTheText", "TQ=xTWFu", 1, bytesOf("M")},
                    decodeCase{"PadEndsDecoding", "TWE=TWFu", 2, bytesOf("Ma")},
                    decodeCase{"AllAlphabet", "+/+/", 3, {0xfb, 0xff, 0xbf}},
                    decodeCase{"FiveCharactersDropped", "TWFuT", -1, {}},
                    decodeCase{"GroupCutShortDropped", "TWFuTW", -1, {}},
                    decodeCase{"CharacterOutsideAlphabetDropped", "TW*u", -1, {}},
                    decodeCase{"BlankDropped", "TWF u", -1, {}},
                    decodeCase{"PadInFirstPlaceDropped", "=WFu", -1, {}},
                    decodeCase{"PadInSecondPlaceDropped", "T=Fu", -1, {}},
                    decodeCase{"FullCorrelator", base64(counting(512)), 512, counting(512)},
                    decodeCase{"FullCorrelatorWithoutPadding", base64(counting(510)), 510, counting(510)},
                    decodeCase{"OneByteTooManyDropped", base64(counting(513)), -1, {}},
                    decodeCase{"FarTooLongDropped", base64(counting(3000)), -1, {}}),
    [](const testing::TestParamInfo<decodeCase> &info) { return std::string(info.param.name); });

TEST(CorrelatorDecode, ReadsOnlyLengthBytes) {
    // The text goes on past its length: only the counted part is decoded.
    const char text[] = "TWFuTWFu";
    unsigned char buffer[correlatorSize] = {};
    // A length of 4 covers only "TWFu", which gives 3 bytes. A length of 5 leaves one character of
    // a second group, so the text is dropped.
    EXPECT_EQ(decodeCorrelator(text, 4, buffer), 3);
    EXPECT_EQ(decodeCorrelator(text, 5, buffer), -1);
}

} // namespace
