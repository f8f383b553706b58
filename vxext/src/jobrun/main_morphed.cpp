// mainMorphed: the kernel thread that runs the link inside an exception frame, and the traceback it logs.
#include <cstring>

#include "jobrun.h"
#include "jobrun_impl.h"
#include "vxboot.h"

using namespace jobrun;

namespace {

// Lines asked of each traceback; collectTraceback turns this into a limit of 31.
constexpr int32_t tracebackLines = 30;
// Size of the frame's traceback buffer, set into tracebackLength before collection.
constexpr int32_t tracebackBytes = 10240;
constexpr char separator[] = "\r\n    ";
// Length of separator: CR, LF and four blanks.
constexpr int32_t separatorLength = 6;
constexpr vxStatus exceptionMessageBase = 0x803fc212;

// Cursor over the caller's buffer. Text is clipped at remaining and never NUL-terminated.
struct tracebackState {
    char *position;
    int32_t remaining;
    const char *separator;
    int32_t separatorLength;
    bool started;
    int32_t taken;
    int32_t limit;   // lines asked for plus one; 0: no limit
};

// Copies at most remaining bytes, so a long line is cut short rather than written past the buffer.
void put(tracebackState *state, const char *text, int32_t length)
{
    int32_t n = length < state->remaining ? length : state->remaining;
    std::memcpy(state->position, text, static_cast<size_t>(n));
    state->position += n;
    state->remaining -= n;
}

// Called once for each traceback line and returns 0 in every case. Null or empty lines are
// skipped. Nothing more is added once the buffer is full or the limit is reached. The separator
// goes before every line but the first, and a line is not started when the separator used up the
// space.
int32_t tracebackLine(const char *line, void *data)
{
    auto *state = static_cast<tracebackState *>(data);
    if (!line || !*line || state->remaining <= 0 || (state->limit && state->taken >= state->limit))
        return 0;
    if (state->started) {
        if (state->separator)
            put(state, state->separator, state->separatorLength);
        if (state->remaining <= 0)
            return 0;
    }
    put(state, line, static_cast<int32_t>(std::strlen(line)));
    state->started = true;
    ++state->taken;
    return 0;
}

// The catalogue text of a message code, through the error object.
vxStatus getMessageText(vxErrorContext *errors, vxStatus code, char16_t *buffer, int32_t capacity, int32_t *length)
{
    return errorMessageText(errors, code, buffer, capacity, length);
}

}  // namespace

// lineLimit 0 means no limit; otherwise the limit is lineLimit + 1, so 30 gives up to 31 lines. A
// null or empty separator joins lines directly. *length is the number of bytes written, and 0 when
// there is no exception, no traceback or no current kernel.
void collectTraceback(vxException *exception, int32_t lineLimit, char *buffer, int32_t capacity, int32_t *length,
                      const char *separatorText, int32_t separatorTextLength)
{
    tracebackState state{buffer, capacity, separatorText, separatorTextLength, false, 0,
                         lineLimit ? lineLimit + 1 : 0};
    if (!separatorText || separatorTextLength == 0) {
        state.separator = nullptr;
        state.separatorLength = 0;
    }
    vxKernel *kernel = currentKernel();
    if (exception && exception->traceback && kernel)
        tracebackWalk(kernel, exception->traceback, tracebackLine, &state);
    *length = capacity - state.remaining;
}

// Stores the code and traceback in the frame, then resumes at the point threadCatch recorded in
// mainMorphed, whose non-zero branch reports them.
int32_t mainMorphedHandler(vxException *exception, void *data, int32_t code)
{
    auto *frame = static_cast<exceptionFrame *>(data);
    frame->code = code;
    // tracebackLength holds the capacity going in and the written length coming out.
    frame->tracebackLength = tracebackBytes;
    collectTraceback(exception, tracebackLines, frame->traceback, frame->tracebackLength, &frame->tracebackLength,
                     separator, separatorLength);
    exceptionResume(exception, frame->resumePoint);
    return 2;
}

vxStatus mainMorphed(void *argument)
{
    auto *context = static_cast<jobRunContext *>(argument);
    JR_LOG(context, VX_LOG_TRACE, "mainMorphed: Enter");
    exceptionFrame frame;
    std::memset(&frame, 0, sizeof frame);
    // volatile because the variable lives across threadCatch and the resume back into it.
    volatile vxStatus status = VX_OK;
    vxThread *thread = kernelCurrentThread(context->kernel);
    // If the handler cannot be pushed, commHandler never runs and the result stays VX_OK.
    if (!thread || !threadPushHandler(thread, mainMorphedHandler, &frame)) {
        JR_LOG(context, VX_LOG_ERROR, "mainMorphed: Cannot push exception handler");
    } else if (threadCatch(thread, &frame.resumePoint) == 0) {
        status = commHandler(context);
    } else {
        JR_LOG(context, VX_LOG_ERROR, "mainMorphed: Exception occurred!! Exception code=%d", frame.code);
        // The precision is required because the traceback buffer has no NUL at its end.
        JR_LOG(context, VX_LOG_ERROR, "   %.*hs", frame.tracebackLength, frame.traceback);
        char16_t description[256];
        int32_t length = 0;
        // The message code is exceptionMessageBase plus the exception code. The description is
        // logged only when the catalogue returns text for that code.
        if (getMessageText(defaultErrors(context), exceptionMessageBase + static_cast<vxStatus>(frame.code),
                           description, 256, &length) == VX_OK)
            JR_LOG(context, VX_LOG_ERROR, "mainMorphed: exception description '%.*s'", length, description);
        // The link's own ending did not run: what it still holds is closed here.
        closeMasterLink(context);
        // The caller sees VX_OK even after an exception.
        status = VX_OK;
    }
    JR_LOG(context, VX_LOG_TRACE, "mainMorphed: Exit, status=0x%x", static_cast<vxStatus>(status));
    return status;
}
