// The VX string helpers: comparison, search, case mapping, padding, justification and the number parser.
#include <algorithm>

#include "vxtext.h"

using namespace vxtext;

namespace {

constexpr char16_t blank = u' ';

// ch >> 7 picks one of 512 blocks of 128 code units. A negative index means no unit in that block
// changes. Otherwise the delta from the block's slice is added to ch, and 0 means no change. -128
// sends the lookup to the exception pairs, which end at a zero from; ch is returned unchanged if
// it is not listed there.
char16_t mapCase(char16_t ch, const int8_t *deltas, const casePair *exceptions)
{
    int16_t offset = caseBlockIndex[ch >> 7];
    if (offset < 0)
        return ch;
    int8_t delta = deltas[offset + (ch & 0x7f)];
    if (delta == 0)
        return ch;
    if (delta == -128) {
        for (const casePair *p = exceptions; p->from != 0; ++p)
            if (p->from == ch)
                return static_cast<char16_t>(p->to);
        return ch;
    }
    return static_cast<char16_t>(static_cast<uint16_t>(ch + delta));
}

// The ranges must be sorted by first. upper_bound finds the first range starting above ch, so the
// range before it is the only candidate, and ch matches when it is not past that range's last.
bool inRanges(const codeRange *ranges, std::size_t count, char16_t ch)
{
    const codeRange *end = ranges + count;
    const codeRange *it =
        std::upper_bound(ranges, end, static_cast<uint32_t>(ch), [](uint32_t c, const codeRange &r) { return c < r.first; });
    if (it == ranges)
        return false;
    --it;
    return ch <= it->last;
}

}  // namespace

char16_t upperCaseChar(char16_t ch) { return mapCase(ch, upperDeltas, upperExceptions); }
char16_t lowerCaseChar(char16_t ch) { return mapCase(ch, lowerDeltas, lowerExceptions); }

void upperCaseText(char16_t *text, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        text[i] = upperCaseChar(text[i]);
}

void lowerCaseText(char16_t *text, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        text[i] = lowerCaseChar(text[i]);
}

bool isLetterOrDigit(char16_t ch)
{
    return inRanges(letterRanges, letterRangeCount, ch) || inRanges(digitRanges, digitRangeCount, ch);
}

// Digits accumulate in base 10 until an X switches the rest to base 16, and A to F count as 10 to
// 15. For example, "0x1F" becomes "0X1F" and gives 0, then base 16, then 1, then 31. A character
// that is neither letter nor digit ends the number. Any other letter, or a digit outside 0-9,
// returns 0. Overflow wraps in uint64_t.
uint64_t parseNumber(char16_t *text, int32_t length)
{
    if (length <= 0 || text == nullptr)
        return 0;
    // The caller's text is changed in place so that x and a-f match the upper-case tests.
    upperCaseText(text, length);
    uint64_t value = 0;
    uint64_t base = 10;
    for (int32_t i = 0; i < length; ++i) {
        char16_t ch = text[i];
        if (!isLetterOrDigit(ch))
            break;
        if (ch >= u'0' && ch <= u'9')
            value = value * base + (ch - u'0');
        else if (ch >= u'A' && ch <= u'F')
            value = value * base + (ch - u'A' + 10);
        else if (ch == u'X')
            base = 16;
        else
            return 0;
    }
    return value;
}

int32_t textLength(const char16_t *text)
{
    if (text == nullptr)
        return 0;
    int32_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

bool allCharsAre(char16_t ch, const char16_t *text, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        if (text[i] != ch)
            return false;
    return true;
}

void fillChars(char16_t *buffer, char16_t ch, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        buffer[i] = ch;
}

bool equalsText(const char16_t *a, int32_t aLength, const char16_t *b, int32_t bLength)
{
    if (aLength != bLength)
        return false;
    for (int32_t i = 0; i < aLength; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

bool equalsTextIgnoreCase(const char16_t *a, int32_t aLength, const char16_t *b, int32_t bLength)
{
    if (aLength != bLength)
        return false;
    // Case mapping runs only when the raw units differ.
    for (int32_t i = 0; i < aLength; ++i)
        if (a[i] != b[i] && lowerCaseChar(a[i]) != lowerCaseChar(b[i]))
            return false;
    return true;
}

// tie keeps the sign of the first raw difference as ±1, while a difference that survives
// lower-casing returns ±2 at once. Trailing blanks on the longer text are ignored. For example,
// "ab" against "AB  ": 'a' (97) is above 'A' (65), so tie is 1, the lower cases match, the rest is
// blanks, and the result is 1. A non-blank tail gives ±2.
int32_t compareTextIgnoreCase(const char16_t *a, int32_t aLength, const char16_t *b, int32_t bLength)
{
    int32_t tie = 0;
    int32_t common = std::min(aLength, bLength);
    for (int32_t i = 0; i < common; ++i) {
        if (a[i] == b[i])
            continue;
        if (tie == 0)
            tie = a[i] < b[i] ? -1 : 1;
        char16_t la = lowerCaseChar(a[i]);
        char16_t lb = lowerCaseChar(b[i]);
        if (la != lb)
            return la < lb ? -2 : 2;
    }
    if (aLength == bLength)
        return tie;
    if (aLength < bLength)
        return allCharsAre(blank, b + common, bLength - common) ? tie : -2;
    return allCharsAre(blank, a + common, aLength - common) ? tie : 2;
}

int32_t findChar(const char16_t *text, int32_t length, char16_t ch)
{
    if (text == nullptr)
        return -1;
    for (int32_t i = 0; i < length; ++i)
        if (text[i] == ch)
            return i;
    return -1;
}

int32_t findAnyChar(const char16_t *text, int32_t length, const char16_t *set, int32_t setLength)
{
    if (text == nullptr || set == nullptr)
        return -1;
    for (int32_t i = 0; i < length; ++i)
        if (findChar(set, setLength, text[i]) >= 0)
            return i;
    return -1;
}

// An empty needle is found at 0, even in a null text; otherwise the result is the first index, or
// -1.
int32_t findText(const char16_t *text, int32_t length, const char16_t *needle, int32_t needleLength)
{
    if (needleLength <= 0)
        return 0;
    if (text == nullptr || needle == nullptr || needleLength > length)
        return -1;
    for (int32_t i = 0; i + needleLength <= length; ++i)
        if (equalsText(text + i, needleLength, needle, needleLength))
            return i;
    return -1;
}

// For "  ab  " with length 6: lead is 2, end is 4 and t is 2. Mode 'R' gives to = 4; the text
// moves right and blanks fill 0 to 3, giving "    ab" with start 4. Mode 'C' gives to = 2, which
// equals lead, so nothing moves. An all-blank buffer reports 0 and 0.
void justifyText(char16_t *buffer, int32_t length, char mode, int32_t *textLength, int32_t *start)
{
    int32_t lead = 0;
    while (lead < length && buffer[lead] == blank)
        ++lead;
    int32_t end = length;
    while (end > lead && buffer[end - 1] == blank)
        --end;
    int32_t t = end - lead;
    if (t == 0) {
        if (textLength)
            *textLength = 0;
        if (start)
            *start = 0;
        return;
    }
    int32_t to = lead;
    switch (mode) {
    case 'L': case 'l': to = 0; break;
    case 'R': case 'r': to = length - t; break;
    case 'C': case 'c': to = (length - t) / 2; break;
    default: break;
    }
    // The copy direction suits the overlap: a move left copies forward and a move right copies
    // backward, so no unit is overwritten before it is read.
    if (to != lead) {
        if (to < lead)
            std::copy(buffer + lead, buffer + end, buffer + to);
        else
            std::copy_backward(buffer + lead, buffer + end, buffer + to + t);
        fillChars(buffer, blank, to);
        fillChars(buffer + to + t, blank, length - to - t);
    }
    if (textLength)
        *textLength = t;
    if (start)
        *start = to;
}

// With width -5 the capacity is 4: up to 4 units are copied, then a NUL goes at target[n]. With
// width 5, up to 5 units are copied and blanks pad the rest. A negative sourceLength or a null
// source copies nothing. The result is the number of units copied.
int32_t copyPadded(const char16_t *source, int32_t sourceLength, char16_t *target, int32_t width)
{
    bool terminate = width < 0;
    int32_t capacity = terminate ? -width - 1 : width;
    int32_t n = 0;
    if (source != nullptr)
        n = std::clamp(sourceLength, 0, capacity);
    std::copy(source, source + n, target);
    if (terminate)
        target[n] = 0;
    else
        fillChars(target + n, blank, width - n);
    return n;
}
