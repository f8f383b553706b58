// The VX string helpers: number parsing, comparison, search, case mapping, justification and padding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxtext.h"

namespace {

using text = std::u16string;

// Holds one parseNumber input and the value it must produce.
struct numberCase {
    const char16_t *input;
    int32_t length;   // -1: the whole text
    uint64_t value;
};

// A leading "0x" or "x" selects hex. A leading blank or '-' gives 0. "1A" gives 20 because A is
// read as digit value 10 in base 10 (1*10+10). "0xZ1", "0x1G" and a digit of another script all
// give 0 for the whole text. The 17-digit hex value wraps to 1.
TEST(ParseNumber, ReadsDecimalAndHexadecimal)
{
    const numberCase cases[] = {
        {u"0x10", -1, 16},  {u"x10", -1, 16},        {u"10x", -1, 10},   {u"0x1f", -1, 31},
        {u"1A", -1, 20},    {u"-5", -1, 0},          {u" 5", -1, 0},     {u"5 ", -1, 5},
        {u"0xZ1", -1, 0},   {u"16385", -1, 16385},   {u"0x4001", -1, 0x4001},
        {u"0x1G", -1, 0},   {u"123", 2, 12},         {u"", -1, 0},       {u"42", 0, 0},
        // Wraps modulo 2^64.
        {u"0x10000000000000001", -1, 1},
        // A digit of another script is a letter or digit but not 0-9: the result is 0.
        {u"1\u0661", -1, 0},
    };
    for (const auto &c : cases) {
        text buffer(c.input);
        // The mutable copy is needed because parseNumber writes into the caller's buffer, as the
        // next test shows.
        int32_t length = c.length < 0 ? static_cast<int32_t>(buffer.size()) : c.length;
        EXPECT_EQ(parseNumber(buffer.data(), length), c.value) << "input " << std::string(buffer.begin(), buffer.end());
    }
}

TEST(ParseNumber, UpperCasesTheCallersTextAndReadsNothingForLengthZero)
{
    text buffer = u"0x1f rest";
    EXPECT_EQ(parseNumber(buffer.data(), static_cast<int32_t>(buffer.size())), 31u);
    // Upper-casing covers the whole given length, including " rest" after the number ends.
    EXPECT_EQ(buffer, u"0X1F REST");
    // A null text with length 0 is read as nothing and gives 0.
    EXPECT_EQ(parseNumber(nullptr, 0), 0u);
}

struct compareCase {
    const char16_t *a;
    const char16_t *b;
    int32_t result;
};

// A result of ±1 means the texts differ only in case, and the upper-case side comes first ("ABC"
// vs "abc" is -1). A result of ±2 means they differ even when case is ignored, and this outranks a
// case difference ("Ab" vs "ac" is -2). Trailing blanks do not count ("AB" vs "ab " is -1).
TEST(CompareTextIgnoreCase, GivesTieAndOrder)
{
    const compareCase cases[] = {
        {u"ABC", u"abc", -1}, {u"abc", u"ABC", 1},   {u"abc", u"abd", -2}, {u"ab", u"ab  ", 0},
        {u"ab", u"abc", -2},  {u"abc", u"ab", 2},    {u"ab  ", u"ab", 0},  {u"", u"", 0},
        {u"Ab", u"aB", -1},   {u"aB", u"Ab", 1},     {u"Ab", u"ac", -2},   {u"AB", u"ab ", -1},
        {u"\u00c9t\u00c9", u"\u00e9T\u00e9", -1},    {u"\u0391", u"\u03b1", -1},
    };
    for (const auto &c : cases) {
        text a(c.a), b(c.b);
        EXPECT_EQ(compareTextIgnoreCase(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size())),
                  c.result)
            << std::string(a.begin(), a.end()) << " vs " << std::string(b.begin(), b.end());
    }
}

TEST(EqualsText, ExactAndIgnoringCase)
{
    // Lengths must match exactly. Unlike the comparison above, trailing blanks make two texts
    // unequal even when case is ignored.
    EXPECT_TRUE(equalsText(u"", 0, u"", 0));
    EXPECT_TRUE(equalsText(u"abc", 3, u"abc", 3));
    EXPECT_FALSE(equalsText(u"abc", 3, u"abC", 3));
    EXPECT_FALSE(equalsText(u"abc", 3, u"abcd", 4));
    EXPECT_TRUE(equalsTextIgnoreCase(u"LSF:lsfplug9", 12, u"lsf:LSFPLUG9", 12));
    // U+0130 compares equal to itself when case is ignored.
    EXPECT_TRUE(equalsTextIgnoreCase(u"\u0130", 1, u"\u0130", 1));
    EXPECT_FALSE(equalsTextIgnoreCase(u"ab", 2, u"ab ", 3));   // different lengths, blanks or not
    EXPECT_FALSE(equalsTextIgnoreCase(u"ab", 2, u"ac", 2));
}

TEST(FindText, SearchesExactly)
{
    // An empty pattern is found at 0. A pattern longer than the text is never found.
    EXPECT_EQ(findText(u"", 0, u"", 0), 0);
    EXPECT_EQ(findText(u"abc", 3, u"", 0), 0);
    EXPECT_EQ(findText(u"", 0, u"a", 1), -1);
    EXPECT_EQ(findText(u"ab", 2, u"abc", 3), -1);
    EXPECT_EQ(findText(u"a!ZOLROOT", 9, u"!ZOLROOT", 8), 1);
    EXPECT_EQ(findText(u"!zolroot", 8, u"!ZOLROOT", 8), -1);
    // After the partial match "aa" fails at "aaa", the search must restart at index 1 rather than
    // jump past the partial match.
    EXPECT_EQ(findText(u"aaab", 4, u"aab", 3), 1);
    // The length bounds the search even when the text goes on.
    EXPECT_EQ(findText(u"abcabc", 4, u"bc", 2), 1);
    EXPECT_EQ(findText(u"xxabc", 4, u"abc", 3), -1);

    EXPECT_EQ(findChar(u"a;b", 3, u';'), 1);
    EXPECT_EQ(findChar(u"ab", 2, u';'), -1);
    // A null text or a null character set gives -1 instead of being read.
    EXPECT_EQ(findChar(nullptr, 3, u';'), -1);
    EXPECT_EQ(findAnyChar(u"ab,c;d", 6, u";,", 2), 2);
    EXPECT_EQ(findAnyChar(u"abc", 3, u";,", 2), -1);
    EXPECT_EQ(findAnyChar(nullptr, 3, u";", 1), -1);
    EXPECT_EQ(findAnyChar(u"a;", 2, nullptr, 1), -1);
}

TEST(SmallHelpers, LengthFillAndAllChars)
{
    // A null text counts as length 0.
    EXPECT_EQ(textLength(nullptr), 0);
    EXPECT_EQ(textLength(u""), 0);
    EXPECT_EQ(textLength(u"abc"), 3);
    // With length 0 there is nothing to check, so the answer is true.
    EXPECT_TRUE(allCharsAre(u' ', u"x", 0));
    EXPECT_TRUE(allCharsAre(u' ', u"   ", 3));
    EXPECT_FALSE(allCharsAre(u' ', u"  x", 3));
    char16_t buffer[4] = {u'a', u'b', u'c', u'd'};
    // A count of 0 writes nothing. The next call fills exactly 2 units starting at index 1.
    fillChars(buffer, u'-', 0);
    EXPECT_EQ(buffer[0], u'a');
    fillChars(buffer + 1, u'-', 2);
    EXPECT_EQ(text(buffer, 4), u"a--d");
}

// textLength is the length of the trimmed text. start is where that text begins after the move.
struct justifyCase {
    const char16_t *input;
    char mode;
    const char16_t *output;
    int32_t textLength;
    int32_t start;
};

TEST(JustifyText, MovesTheTrimmedText)
{
    // 'l'/'L', 'r'/'R' and 'c'/'C' choose left, right or centre, and inner blanks are kept.
    // Centring puts the smaller half of the spare blanks on the left: "ab     " has 5 spare,
    // giving 2 left and 3 right. The unknown mode 'x' leaves the buffer as it was but still
    // reports 2 and 3.
    const justifyCase cases[] = {
        {u"  ab  ", 'l', u"ab    ", 2, 0}, {u"  ab  ", 'L', u"ab    ", 2, 0},
        {u"  ab  ", 'r', u"    ab", 2, 4}, {u"  ab  ", 'R', u"    ab", 2, 4},
        {u"a     ", 'C', u"  a   ", 1, 2}, {u"ab    ", 'c', u"  ab  ", 2, 2},
        {u"abc    ", 'c', u"  abc  ", 3, 2}, {u"ab     ", 'c', u"  ab   ", 2, 2},   // odd blank to the right
        {u"  a b ", 'l', u"a b   ", 3, 0}, {u"   ab ", 'x', u"   ab ", 2, 3},
        {u"      ", 'l', u"      ", 0, 0}, {u"abc", 'r', u"abc", 3, 0},
    };
    for (const auto &c : cases) {
        text buffer(c.input);
        int32_t length = -1, start = -1;
        justifyText(buffer.data(), static_cast<int32_t>(buffer.size()), c.mode, &length, &start);
        EXPECT_EQ(buffer, text(c.output)) << std::string(buffer.begin(), buffer.end()) << " mode " << c.mode;
        EXPECT_EQ(length, c.textLength);
        EXPECT_EQ(start, c.start);
    }
    int32_t length = -1, start = -1;
    // A null buffer reports length 0 at start 0.
    justifyText(nullptr, 0, 'l', &length, &start);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(start, 0);
    text buffer = u" a ";
    // Null output pointers are allowed, and the text is still moved.
    justifyText(buffer.data(), 3, 'r', nullptr, nullptr);   // both outputs optional
    EXPECT_EQ(buffer, u"  a");
}

TEST(CopyPadded, PadsOrTerminates)
{
    const char16_t *source = u"0123456789";
    char16_t target[12];

    std::fill(std::begin(target), std::end(target), u'#');
    // A negative length -n leaves room for a NUL: -5 copies 4 units, writes the NUL and returns 4.
    // A positive length copies or pads with blanks and writes no NUL. The count returned is the
    // number of units copied, not counting padding.
    EXPECT_EQ(copyPadded(source, 10, target, -5), 4);
    EXPECT_EQ(text(target, 6), text(u"0123\0#", 6));

    std::fill(std::begin(target), std::end(target), u'#');
    EXPECT_EQ(copyPadded(source, 10, target, 5), 5);
    EXPECT_EQ(text(target, 6), u"01234#");

    std::fill(std::begin(target), std::end(target), u'#');
    EXPECT_EQ(copyPadded(source, 2, target, 5), 2);
    EXPECT_EQ(text(target, 6), u"01   #");

    std::fill(std::begin(target), std::end(target), u'#');
    // A null source is treated as empty, so the target is all blanks or a single NUL.
    EXPECT_EQ(copyPadded(nullptr, 10, target, 3), 0);
    EXPECT_EQ(text(target, 4), u"   #");

    std::fill(std::begin(target), std::end(target), u'#');
    EXPECT_EQ(copyPadded(nullptr, 10, target, -4), 0);
    EXPECT_EQ(text(target, 2), text(u"\0#", 2));

    std::fill(std::begin(target), std::end(target), u'#');
    // -1 leaves room for the NUL only, so nothing is copied and 0 is returned.
    EXPECT_EQ(copyPadded(source, 10, target, -1), 0);   // room for the NUL only
    EXPECT_EQ(target[0], u'\0');
    EXPECT_EQ(target[1], u'#');
}

// Every mapping replaces one unit with one unit. U+0131 upper-cases to 'I' and U+0130 lower-cases
// to 'i', while U+0130 keeps its form when upper-cased.
TEST(CaseMapping, MapsOneUnitToOneUnit)
{
    text t = u"Grid \u00e9\u00c9 \u03a9\u03c9 \u0436\u0416 \u0181\u0253 \u1f00 \u2170 \u24d0 \uff41 \u0130\u0131";
    text upper = t, lower = t;
    upperCaseText(upper.data(), static_cast<int32_t>(upper.size()));
    lowerCaseText(lower.data(), static_cast<int32_t>(lower.size()));
    EXPECT_EQ(upper, u"GRID \u00c9\u00c9 \u03a9\u03a9 \u0416\u0416 \u0181\u0181 \u1f08 \u2160 \u24b6 \uff21 \u0130\u0049");
    EXPECT_EQ(lower, u"grid \u00e9\u00e9 \u03c9\u03c9 \u0436\u0436 \u0253\u0253 \u1f00 \u2170 \u24d0 \uff41 \u0069\u0131");
    // Length 0 or less changes nothing; surrogates and unassigned units stay.
    text same = u"aB\xd800\xdc00";
    // A length of 0 or less makes both calls do nothing. Surrogate and unassigned units map to
    // themselves.
    upperCaseText(same.data(), 0);
    lowerCaseText(same.data(), -1);
    EXPECT_EQ(same, u"aB\xd800\xdc00");
    EXPECT_EQ(upperCaseChar(0xd801), 0xd801);
    EXPECT_EQ(lowerCaseChar(0x0378), 0x0378);
}

TEST(CaseMapping, TablesAreConsistent)
{
    // Every exception list ends with a zero pair and every -128 delta has a pair.
    for (int u = 0; u < 65536; ++u) {
        // caseBlockIndex gives each block of 128 units an offset into the delta tables. A negative
        // offset means the block has no mapping.
        int16_t offset = vxtext::caseBlockIndex[u >> 7];
        if (offset < 0)
            continue;
        const std::pair<const int8_t *, const vxtext::casePair *> tables[] = {
            {vxtext::upperDeltas, vxtext::upperExceptions}, {vxtext::lowerDeltas, vxtext::lowerExceptions}};
        for (auto [deltas, list] : tables) {
            // A delta of -128 means the mapping is held in the exception list rather than as a
            // delta.
            if (deltas[offset + (u & 0x7f)] != -128)
                continue;
            bool found = false;
            // The scan stops at the pair whose from is 0, so a list without that pair would be
            // read past its end.
            for (const auto *p = list; p->from != 0; ++p)
                found = found || p->from == u;
            EXPECT_TRUE(found) << std::hex << u;
        }
    }
}

TEST(IsLetterOrDigit, UsesTheUnicodeRanges)
{
    // Surrogate halves, 0xffff and 0x0000 are not letters or digits. 0x0660 is a digit.
    const std::pair<char16_t, bool> cases[] = {
        {u'a', true},     {u'Z', true},     {u'0', true},      {u'9', true},     {0x0660, true},   {0x00aa, true},
        {0x4e00, true},   {0xac00, true},   {0x0020, false},   {0x005f, false},  {u'-', false},    {0x00d7, false},
        {0xd800, false},  {0xdbff, false},  {0xdc00, false},   {0xdfff, false},  {0xffff, false},  {0x0000, false},
    };
    for (auto [ch, expected] : cases)
        EXPECT_EQ(isLetterOrDigit(ch), expected) << std::hex << static_cast<int>(ch);
}

TEST(IsLetterOrDigit, RangesAreSortedAndDisjoint)
{
    const std::pair<const vxtext::codeRange *, std::size_t> lists[] = {
        {vxtext::letterRanges, vxtext::letterRangeCount}, {vxtext::digitRanges, vxtext::digitRangeCount}};
    for (auto [ranges, count] : lists) {
        ASSERT_GT(count, 0u);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_LE(ranges[i].first, ranges[i].last);
            if (i > 0) {
                // Ranges must be in order and must not touch: each one starts more than one unit
                // past the end of the one before.
                EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1);
            }
        }
    }
}

}  // namespace
