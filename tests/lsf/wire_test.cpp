// The socket protocol's framing: what decodes, and what is refused.
#include <gtest/gtest.h>

#include "common/records.h"
#include "common/wire.h"

using namespace lsflocal;

TEST(LsfWire, MessagesSurviveEncoding) {
    Message m{"submit", "", std::string("a\0b", 3), std::string(70000, 'x')};
    std::string bytes = encodeMessage(m);
    auto back = decodeBody(std::string_view(bytes).substr(4));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
}

TEST(LsfWire, MalformedBodiesAreRefused) {
    std::string good = encodeMessage({"ping", "x"}).substr(4);
    const std::string cases[] = {
        "",
        std::string("\x01\0\0", 3),
        std::string("\x02\0\0\0\x04\0\0\0ping", 12),      // second field missing
        std::string("\x01\0\0\0\xff\xff\xff\x7fping", 12), // field longer than the body
        good + "z",                                          // trailing bytes
        std::string("\xff\xff\xff\xff", 4),                  // absurd field count
    };
    for (const auto &c : cases) EXPECT_FALSE(decodeBody(c).has_value()) << c.size();
}

TEST(LsfWire, NumbersAreParsedWhole) {
    int32_t v;
    int64_t w;
    EXPECT_TRUE(parseInt32("-17", v));
    EXPECT_EQ(v, -17);
    for (const char *bad : {"", "1x", " 1", "2147483648", "0x10", "+"}) EXPECT_FALSE(parseInt32(bad, v)) << bad;
    EXPECT_TRUE(parseInt64("9223372036854775807", w));
    EXPECT_FALSE(parseInt64("9223372036854775808", w));
}

TEST(LsfWire, JobRecordsRoundTrip) {
    JobRec j;
    j.id = 42;
    j.user = "u";
    j.status = 4;
    j.reasons = {17, 1313};
    j.exHosts = {"a", "a", "b"};
    j.command = "echo 'x y'";
    Message m;
    putJob(m, j);
    size_t pos = 0;
    JobRec back;
    ASSERT_TRUE(getJob(m, pos, back));
    EXPECT_EQ(pos, m.size());
    EXPECT_EQ(back.reasons, j.reasons);
    EXPECT_EQ(back.exHosts, j.exHosts);
    EXPECT_EQ(back.command, j.command);
    m[2] = "notanumber";
    pos = 0;
    EXPECT_FALSE(getJob(m, pos, back));
}
