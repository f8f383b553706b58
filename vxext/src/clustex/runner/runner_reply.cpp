// Reading jobrun's replies: one field by its tag, success or failure, the failure's status and the job ID of
// a started job.
#include <cstring>
#include <string>

#include "clustex.h"
#include "runner.h"

namespace {

constexpr char16_t blank = u' ';

// The closer of a value that opens with ch, or 0 for a bare value.
char16_t closerOf(char16_t ch)
{
    switch (ch) {
    case u'"':
        return u'"';
    case u'\'':
        return u'\'';
    case u'<':
        return u'>';
    default:
        return 0;
    }
}

}  // namespace

void parseReplyTag(const char16_t *tag, int32_t tagLength, const char16_t *text, int32_t length,
                   const char16_t **value, int32_t *valueLength)
{
    *value = nullptr;
    *valueLength = 0;
    if (text == nullptr || tag == nullptr || tagLength <= 0 || length < tagLength)
        return;
    int32_t at = findText(text, length, tag, tagLength);
    if (at < 0)
        return;
    int32_t i = at + tagLength;
    while (i < length && text[i] == blank)
        ++i;
    if (i >= length || text[i] != u':')
        return;
    ++i;
    while (i < length && text[i] == blank)
        ++i;
    int32_t start = i;
    char16_t closer = i < length ? closerOf(text[i]) : 0;
    if (closer != 0) {
        start = ++i;
        // A closer right after a backslash belongs to the value, and the backslash stays. Before the first
        // character of the value stands the opening delimiter, never a backslash.
        while (i < length && !(text[i] == closer && text[i - 1] != u'\\'))
            ++i;
    } else {
        while (i < length && text[i] != blank)
            ++i;
    }
    *value = text + start;
    *valueLength = i - start;
}

bool replyIsSuccess(const char16_t *text, int32_t length)
{
    static constexpr char16_t done[] = u"[DONE]";
    return text != nullptr && length >= 6 && std::memcmp(text, done, 12) == 0;
}

vxStatus replyFailureStatus(const char16_t *text, int32_t length)
{
    const char16_t *value = nullptr;
    int32_t valueLength = 0;
    parseReplyTag(u"[STATUS]", 8, text, length, &value, &valueLength);
    if (value == nullptr || valueLength == 0)
        return GRID_E_PROVIDER;
    std::u16string copy(value, static_cast<size_t>(valueLength));   // parseNumber upper-cases in place
    return static_cast<vxStatus>(static_cast<uint32_t>(parseNumber(copy.data(), valueLength)));
}

vxStatus jobRunnerParseStartJobResults(jobRunner *runner, const char16_t *text, int32_t length)
{
    gridParms *gp = runner->providerConn->gridParms;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerParseStartJobResults: Enter, results=>%.*s<", length, text);
    const char16_t *value = nullptr;
    int32_t valueLength = 0;
    parseReplyTag(u"[JOBID]", 7, text, length, &value, &valueLength);
    vxStatus status = 0;
    auto *id = static_cast<char16_t *>(poolAlloc(gp->pool, 2 * (static_cast<size_t>(valueLength) + 1), VX_POOL_ZERO));
    if (id == nullptr) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerParseStartJobResults: failed to allocate %ld bytes for job ID",
                static_cast<long>(valueLength) + 1);
        status = VX_E_NOMEM;
    } else {
        if (valueLength > 0)
            std::memcpy(id, value, 2 * static_cast<size_t>(valueLength));
        runner->job->jobID = id;
        runner->job->jobIDLength = valueLength;
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerParseStartJobResults: Exit, status=0x%x", status);
    return status;
}
