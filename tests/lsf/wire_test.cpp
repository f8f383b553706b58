// The socket protocol's framing: what decodes, and what is refused.
#include <gtest/gtest.h>

#include "common/records.h"
#include "common/wire.h"
#include "lsflocal.h"

using namespace lsflocal;

// The message mixes an empty field, one with an embedded NUL and one of 70000 bytes, so field
// lengths must be carried explicitly rather than found by terminators.
TEST(LsfWire, MessagesSurviveEncoding) {
    Message m{"submit", "", std::string("a\0b", 3), std::string(70000, 'x')};
    std::string bytes = encodeMessage(m);
    // encodeMessage's output starts with a 4-byte frame length; decodeBody takes only the body
    // after it.
    auto back = decodeBody(std::string_view(bytes).substr(4));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
}

TEST(LsfWire, MalformedBodiesAreRefused) {
    // A valid body with the 4-byte frame length cut off; the trailing-bytes case below appends one
    // byte to it.
    std::string good = encodeMessage({"ping", "x"}).substr(4);
    const std::string cases[] = {
        "",
        std::string("\x01\0\0", 3),
        std::string("\x02\0\0\0\x04\0\0\0ping", 12),      // second field missing
        std::string("\x01\0\0\0\xff\xff\xff\x7fping", 12), // field longer than the body
        good + "z",                                          // trailing bytes
        std::string("\xff\xff\xff\xff", 4),                  // absurd field count
    };
    // Streaming the size tells apart the failing case, since several bodies hold unprintable
    // bytes.
    for (const auto &c : cases) EXPECT_FALSE(decodeBody(c).has_value()) << c.size();
}

TEST(LsfWire, NumbersAreParsedWhole) {
    int32_t v;
    int64_t w;
    EXPECT_TRUE(parseInt32("-17", v));
    EXPECT_EQ(v, -17);
    // Only the whole string as an optional minus and decimal digits passes. "2147483648" is one
    // past INT32_MAX and is refused rather than wrapped, as are a leading space, a hex prefix and
    // a lone sign.
    for (const char *bad : {"", "1x", " 1", "2147483648", "0x10", "+"}) EXPECT_FALSE(parseInt32(bad, v)) << bad;
    EXPECT_TRUE(parseInt64("9223372036854775807", w));
    EXPECT_EQ(w, INT64_MAX);
    EXPECT_TRUE(parseInt64("-9223372036854775808", w));
    EXPECT_EQ(w, INT64_MIN);
    // Both int64 limits parse exactly, while one past either end, a value past 64 bits and the
    // 21-digit string are refused, as are misplaced signs.
    for (const char *bad : {"9223372036854775808", "-9223372036854775809", "18446744073709551616", "-", "--1",
                            "1-", "123456789012345678901"})
        EXPECT_FALSE(parseInt64(bad, w)) << bad;
}

TEST(LsfWire, JobRecordsAreReadWhereTheyLie) {
    JobRec a;
    a.id = 42;
    a.user = "u";
    a.status = 4;
    // The second reason carries bits above the low 16; the comparison after forEachReason checks
    // it comes back unchanged.
    a.reasons = {17, 1313 | (3 << 16)};
    a.exHosts = {"a", "a", "b"};
    a.command = "echo 'x y'";
    a.submitTime = 1700000000;
    JobRec b;
    b.id = 43;
    JobAnswer answer;
    // appendJob writes straight into the buffer that take later reads.
    std::string &bytes = answer.storage();
    bytes.clear();
    appendJob(bytes, a);
    appendJob(bytes, b);
    ASSERT_TRUE(answer.take(bytes, 2));
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.id(0), 42);
    EXPECT_EQ(answer.id(1), 43);
    JobView v;
    ASSERT_TRUE(answer.read(0, v));
    EXPECT_EQ(v.user, "u");
    EXPECT_EQ(v.status, 4);
    std::vector<int32_t> reasons;
    EXPECT_TRUE(forEachReason(v.reasons, [&](int32_t r) { reasons.push_back(r); }));
    EXPECT_EQ(reasons, a.reasons);
    // Execution hosts come back joined by spaces, duplicates kept.
    EXPECT_EQ(v.exHosts, "a a b");
    EXPECT_EQ(v.command, a.command);
    EXPECT_EQ(v.submitTime, a.submitTime);
    ASSERT_TRUE(answer.read(1, v));
    EXPECT_EQ(v.id, 43);
    EXPECT_TRUE(v.reasons.empty());
    EXPECT_TRUE(v.exHosts.empty());

    // Taking checks the shape and the IDs: a count that does not match, bytes left over, or an ID that is not a
    // number refuse the whole answer and leave it empty.
    std::string good = bytes;
    // Three is too many, one byte short cuts a record, and a count of one leaves bytes over.
    EXPECT_FALSE(answer.take(bytes, 3));
    EXPECT_FALSE(answer.take(std::string_view(bytes).substr(0, bytes.size() - 1), 2));
    EXPECT_FALSE(answer.take(bytes, 1));
    // A refused take leaves the answer empty, not holding the earlier two records.
    EXPECT_EQ(answer.size(), 0u);
    bytes[4] = 'x';  // the ID "42" becomes "x2"
    EXPECT_FALSE(answer.take(bytes, 2));
    // Reading checks the rest: another number that is not one, or pending reasons that do not read.
    auto record = [](Message fields) {
        // A record as its fields: a message's wire form without its frame length and field count.
        fields.resize(kJobFields, "0");
        return encodeMessage(fields).substr(8);
    };
    const struct {
        const char *status, *reasons;
        bool reads;
    } cases[] = {{"1", "17,1313", true}, {"1", "", true},   {"x", "", false},   {"1", "17,", false},
                 {"1", ",17", false},    {"1", "17,,1", false}, {"1", "x", false}};
    for (const auto &c : cases) {
        bytes = record({"44", "u", c.status, c.reasons});
        // The ID "44" is a number, so take accepts every case and the fault shows only in read.
        ASSERT_TRUE(answer.take(bytes, 1)) << c.status << " " << c.reasons;
        EXPECT_EQ(answer.read(0, v), c.reads) << c.status << " " << c.reasons;
    }
}

TEST(LsfWire, ARecordOfSomeColumnsHoldsThoseAlone) {
    JobRec a;
    a.id = 42;
    a.user = "u";
    a.status = 4;
    a.exHosts = {"a", "b"};
    a.reasons = {17};
    a.submitTime = 1700000000;
    a.command = "echo";
    // Field counts are not one per column: status, host count and hosts give 3 fields, while times
    // and reasons give 5.
    const struct {
        uint32_t mask;
        size_t fields;
    } cases[] = {{1u << LSFLOCAL_COL_JOBID, 1},
                 {1u << LSFLOCAL_COL_STATUS | 1u << LSFLOCAL_COL_NUM_EXHOSTS | 1u << LSFLOCAL_COL_EXHOSTS, 3},
                 {1u << LSFLOCAL_COL_TIMES | 1u << LSFLOCAL_COL_REASONS, 5},
                 {(1u << LSFLOCAL_COL_COUNT) - 1, 11}};
    for (const auto &c : cases) {
        JobAnswer answer;
        std::string &bytes = answer.storage();
        bytes.clear();
        appendJob(bytes, a, c.mask);
        EXPECT_EQ(jobFieldCount(c.mask), c.fields) << std::hex << c.mask;
        ASSERT_TRUE(answer.take(bytes, 1, c.mask)) << std::hex << c.mask;
        // Without the mask, take expects a whole record and refuses this partial one.
        EXPECT_FALSE(answer.take(bytes, 1)) << "a whole record was expected";
        // Taken again because the refusal above emptied the answer.
        ASSERT_TRUE(answer.take(bytes, 1, c.mask));
        JobView v;
        ASSERT_TRUE(answer.read(0, v));
        auto has = [&](int column) { return (c.mask >> column) & 1u; };
        // The ID comes back even where the mask lacks LSFLOCAL_COL_JOBID.
        EXPECT_EQ(v.id, 42);
        EXPECT_EQ(v.status, has(LSFLOCAL_COL_STATUS) ? 4 : 0);
        EXPECT_EQ(v.user, has(LSFLOCAL_COL_USER) ? "u" : "");
        EXPECT_EQ(v.exHosts, has(LSFLOCAL_COL_EXHOSTS) ? "a b" : "");
        EXPECT_EQ(v.reasons, has(LSFLOCAL_COL_REASONS) ? "17" : "");
        EXPECT_EQ(v.submitTime, has(LSFLOCAL_COL_TIMES) ? 1700000000 : 0);
        EXPECT_EQ(v.command, "") << "only a whole record has the command";
    }
}
