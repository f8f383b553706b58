// jobrun's internal pieces shared by its files.
#pragma once

#include <cstdarg>

#include "jobrun.h"

namespace jobrun {

// Where a token lies in a text: its start and length, and where the rest starts (-1: the token ended the text).
struct tokenSpan {
    int32_t start;
    int32_t length;
    int32_t rest;
};
tokenSpan scanToken(const char16_t *text, int32_t length);
// The position after the colon of the first occurrence of the tag; false when the field is absent.
bool findParm(const char16_t *text, int32_t length, const char16_t *tag, int32_t tagLength, int32_t *afterColon);
// parseToken whose lines show ******** in place of the text and the token.
char16_t *parseTokenHidden(jobRunContext *context, char16_t *text, int32_t length, char16_t **token,
                           int32_t *tokenLength, bool hidden);
// kernelFormat of the current kernel (object NULL) or of the kernel given; capacity 0 only measures.
vxStatus formatTextV(void *object, const char16_t *format, int32_t formatLength, char16_t *out, int32_t capacity,
                     int32_t *outLength, va_list args);
// The kernel's default error object, for the calls that take one.
vxErrorContext *defaultErrors(jobRunContext *context);

// The frame limit: a longer frame ends the command loop like a failed read.
constexpr uint32_t maxFrameBytes = 16u * 1024 * 1024;

}  // namespace jobrun

namespace jobrun {
// Closes the socket, the select object and the cipher context that the link holds, and forgets them.
void closeMasterLink(jobRunContext *context);
}  // namespace jobrun
