// The field grammar of the link as jobrun reads it (parseToken, getParm), and the reply builder.
#include <cstdarg>
#include <cstring>

#include "jobrun.h"
#include "jobrun_impl.h"
#include "vxboot.h"
#include "vxtext.h"

namespace {

// The blank is the character skipped before a token, and it is also the closer of an unquoted
// token.
constexpr char16_t blank = u' ';
constexpr char16_t passwordTag[] = u"[PASSWORD]";
// passwordTagLength and hiddenLength count the characters of the literals above without their
// terminator, so they must change whenever those literals change.
constexpr int32_t passwordTagLength = 10;
constexpr char16_t hiddenText[] = u"********";
constexpr int32_t hiddenLength = 8;

}  // namespace

namespace jobrun {

// Offsets are relative to text. For example, with ` "a\"b" x` (length 9) the scan skips one blank
// and takes '"' as the closer. It passes the escaped quote at 4 and stops at 6, giving start 2,
// length 4 (`a\"b`) and rest 7.
tokenSpan scanToken(const char16_t *text, int32_t length)
{
    tokenSpan span{};
    int32_t i = 0;
    while (i < length && text[i] == blank)
        ++i;
    char16_t closer = blank;
    // An opening '<' is closed by '>'. A quote is closed by the same quote, and anything else
    // leaves the token unquoted and ended by a blank.
    if (i < length && (text[i] == u'\'' || text[i] == u'"' || text[i] == u'<')) {
        closer = text[i] == u'<' ? u'>' : text[i];
        ++i;
    }
    span.start = i;
    for (; i < length && text[i] != 0; ++i) {
        if (text[i] != closer)
            continue;
        // Only quoted tokens honour the backslash escape; an unquoted token always ends at the
        // next blank.
        if (closer != blank && i > span.start && text[i - 1] == u'\\')
            continue;   // an escaped closer belongs to the value, backslash and all
        span.length = i - span.start;
        span.rest = i + 1;
        return span;
    }
    span.length = i - span.start;
    span.rest = -1;   // the end of the text (or a NUL) ended the token
    return span;
}

// Only the first occurrence of the tag is tried. If only blanks stand between it and a colon,
// afterColon is the index just past the colon. For example, `[SRVPORT] :8080` gives 11. Otherwise
// the result is false, and later occurrences of the tag are not searched.
bool findParm(const char16_t *text, int32_t length, const char16_t *tag, int32_t tagLength, int32_t *afterColon)
{
    int32_t at = findText(text, length, tag, tagLength);
    if (at < 0)
        return false;
    int32_t i = at + tagLength;
    while (i < length && text[i] == blank)
        ++i;
    if (i >= length || text[i] != u':')
        return false;
    *afterColon = i + 1;
    return true;
}

}  // namespace jobrun

using namespace jobrun;

char16_t *parseToken(jobRunContext *context, char16_t *text, int32_t length, char16_t **token, int32_t *tokenLength)
{
    return parseTokenHidden(context, text, length, token, tokenLength, false);
}

char16_t *jobrun::parseTokenHidden(jobRunContext *context, char16_t *text, int32_t length, char16_t **token,
                                   int32_t *tokenLength, bool hidden)
{
    if (hidden) {
        // A hidden token is logged as ******** both on entry and on exit, so the password never
        // reaches the trace log.
        JR_LOG(context, VX_LOG_TRACE, "parseToken: Enter, inbuf=%.*s.", hiddenLength, hiddenText);
    } else if (jobRunLogEnabled(context->logger, VX_LOG_TRACE)) {
        maskedText shown = maskPassword(context, text, length);
        JR_LOG(context, VX_LOG_TRACE, "parseToken: Enter, inbuf=%.*s.", shown.length, shown.text);
        freeMasked(context, shown);
    }
    *token = nullptr;
    *tokenLength = 0;
    tokenSpan span = scanToken(text, length);
    // The start index never exceeds length, so the token pointer is always set. An empty or
    // all-blank input yields a non-null token of length 0.
    if (span.start <= length) {
        *token = text + span.start;
        *tokenLength = span.length;
    }
    if (hidden)
        JR_LOG(context, VX_LOG_TRACE, "parseToken: Exit tokenLen=%ld, token=%.*s", static_cast<long>(*tokenLength),
               hiddenLength, hiddenText);
    else
        JR_LOG(context, VX_LOG_TRACE, "parseToken: Exit tokenLen=%ld, token=%.*s", static_cast<long>(*tokenLength),
               *tokenLength, *token);
    // The returned pointer points just past the closer. It is NULL when the token ran to the end
    // of the text or to a NUL.
    return span.rest < 0 ? nullptr : text + span.rest;
}

void getParm(jobRunContext *context, const char16_t *tag, int32_t tagLength, char16_t *text, int32_t length,
             char16_t **value, int32_t *valueLength)
{
    // The value is hidden only when the tag is exactly [PASSWORD], so its value is masked in both
    // trace lines below.
    bool hidden = equalsText(tag, tagLength, passwordTag, passwordTagLength);
    if (jobRunLogEnabled(context->logger, VX_LOG_TRACE)) {
        maskedText shown = maskPassword(context, text, length);
        JR_LOG(context, VX_LOG_TRACE, "getParm: Enter, parm=%.*s, inbuf=%.*s.", tagLength, tag, shown.length,
               shown.text);
        freeMasked(context, shown);
    }
    *value = nullptr;
    *valueLength = 0;
    int32_t afterColon = 0;
    if (findParm(text, length, tag, tagLength, &afterColon))
        parseTokenHidden(context, text + afterColon, length - afterColon, value, valueLength, hidden);
    if (hidden)
        JR_LOG(context, VX_LOG_TRACE, "getParm: Exit valueLen=%ld, value=%.*s", static_cast<long>(*valueLength),
               hiddenLength, hiddenText);
    else
        JR_LOG(context, VX_LOG_TRACE, "getParm: Exit valueLen=%ld, value=%.*s", static_cast<long>(*valueLength),
               *valueLength, *value);
}

// The original text is returned unchanged unless a non-empty [PASSWORD] value is found. For
// example, `[PASSWORD]:"xyz"` (16) has its value start at 12 with length 3 and a tail of 1, which
// gives a 21-character pool copy `[PASSWORD]:"********"`.
maskedText maskPassword(jobRunContext *context, const char16_t *text, int32_t length)
{
    maskedText masked{text, length, nullptr};
    int32_t afterColon = 0;
    if (!text || !findParm(text, length, passwordTag, passwordTagLength, &afterColon))
        return masked;
    tokenSpan span = scanToken(text + afterColon, length - afterColon);
    if (span.length == 0)
        return masked;
    int32_t start = afterColon + span.start;
    int32_t tail = length - start - span.length;
    auto *copy = static_cast<char16_t *>(
        poolAlloc(context->pool, static_cast<size_t>(start + hiddenLength + tail) * sizeof(char16_t), 0));
    if (!copy) {
        // Without a copy, the log line is cut just before the password value, so the value itself
        // is never shown.
        masked.length = start;   // no room for a copy: the text up to the password only
        return masked;
    }
    std::memcpy(copy, text, static_cast<size_t>(start) * sizeof(char16_t));
    std::memcpy(copy + start, hiddenText, hiddenLength * sizeof(char16_t));
    std::memcpy(copy + start + hiddenLength, text + start + span.length, static_cast<size_t>(tail) * sizeof(char16_t));
    masked.text = copy;
    masked.length = start + hiddenLength + tail;
    masked.copy = copy;
    return masked;
}

// Each maskPassword result must pass through here. Only the pool copy is released, and copy is
// cleared so that a second call does nothing.
void freeMasked(jobRunContext *context, maskedText &masked)
{
    if (masked.copy)
        poolFree(context->pool, masked.copy);
    masked.copy = nullptr;
}

vxStatus jobrun::formatTextV(void *object, const char16_t *format, int32_t formatLength, char16_t *out,
                             int32_t capacity, int32_t *outLength, va_list args)
{
    // A null object falls back to the current kernel, and with no kernel at all the call fails
    // with VX_E_INVALID_PARM.
    vxKernel *kernel = object ? static_cast<vxKernel *>(object) : currentKernel();
    if (!kernel)
        return VX_E_INVALID_PARM;
    return kernelFormatV(kernel, format, formatLength, out, capacity, outLength, args);
}

void setReturnMsg(jobRunContext *context, char16_t **reply, int32_t *capacity, int32_t *replyLength,
                  const char16_t *format, ...)
{
    *replyLength = 0;
    va_list args;
    va_start(args, format);
    va_list measure;
    // A va_list can be consumed only once, so the measuring pass works on a copy and the original
    // args is kept for the real write.
    va_copy(measure, args);
    int32_t needed = 0;
    // With no buffer and capacity 0, this pass only reports in needed how many characters the text
    // takes.
    vxStatus status = formatTextV(nullptr, format, 0, nullptr, 0, &needed, measure);
    va_end(measure);
    // The formatter writes a terminator after the text.
    if (status == VX_OK && needed + 1 > *capacity) {
        // The byte count and the new capacity in characters agree. For example, needed 100 gives
        // 2248 bytes and a capacity of 1124 characters, leaving room for the terminator.
        size_t bytes = static_cast<size_t>(needed) * 2 + 2048;
        auto *grown = static_cast<char16_t *>(poolRealloc(context->pool, *reply, bytes, 0));
        // On failure the old buffer is freed and the reply is left NULL with capacity 0 and length
        // 0, so callers must cope with an empty reply.
        if (!grown) {
            JR_LOG(context, VX_LOG_ERROR, "setReturnMsg: realloc of read buf failed for %ld bytes",
                   static_cast<long>(bytes));
            if (*reply)
                poolFree(context->pool, *reply);
            *reply = nullptr;
            *capacity = 0;
            va_end(args);
            return;
        }
        *reply = grown;
        *capacity = needed + 1024;
    }
    // If measuring failed, nothing is written and the reply length stays 0.
    if (status == VX_OK && formatTextV(nullptr, format, 0, *reply, *capacity, replyLength, args) != VX_OK)
        *replyLength = 0;
    va_end(args);
}
