// Error contexts keep each report (severity, status, text); the default one also writes to standard error.
#include <cstdio>
#include <new>

#include "errors_impl.h"

namespace vx {
namespace {

// Both the report list and the line list keep at most this many entries; when one is full, its
// oldest entry is dropped before the new one is added.
constexpr size_t keptEntries = 1000;

void echoLine(const std::u16string &text)
{
    // The text is converted to the OS encoding and written with its own newline in a single
    // fwrite. It is then flushed so it appears at once.
    std::string bytes = utf16ToOs(text);
    bytes.push_back('\n');
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

vxStatus reportOp(vxErrorContext *e, int32_t severity, vxStatus status, va_list args)
{
    auto *context = static_cast<ErrorContext *>(e);
    // The text is expanded before the mutex is taken, so formatting does not run under the lock.
    std::u16string text = messageOf(status, args);
    bool echo;
    {
        std::lock_guard guard(context->mutex);
        if (context->reports.size() >= keptEntries)
            context->reports.pop_front();
        context->reports.push_back({severity, status, text});
        // The echo flag is copied while locked, and the write to standard error happens after the
        // guard is released. Example: severity 2 with status 0x803fc003 echoes "ERROR 2
        // 0x803fc003: Invalid parameter".
        echo = context->echo;
    }
    if (echo) {
        char head[64];
        int n = std::snprintf(head, sizeof head, "ERROR %d 0x%08x: ", severity, status);
        echoLine(std::u16string(head, head + n) + text);
    }
    return VX_OK;
}

vxStatus writeOp(vxErrorContext *e, uint32_t, const char16_t *format, int32_t length, va_list args)
{
    auto *context = static_cast<ErrorContext *>(e);
    if (!format)
        return VX_E_INVALID_PARM;
    std::u16string text;
    // A nonzero status from formatInto is returned as is, and nothing is stored.
    if (vxStatus status = formatInto(text, viewOf(format, length), args))
        return status;
    // Trailing CR and LF units are stripped because echoLine adds its own newline, so "done\r\n"
    // is kept as "done".
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
        text.pop_back();
    bool echo;
    {
        std::lock_guard guard(context->mutex);
        if (context->lines.size() >= keptEntries)
            context->lines.pop_front();
        context->lines.push_back(text);
        echo = context->echo;
    }
    if (echo)
        echoLine(text);
    return VX_OK;
}

vxStatus messageTextOp(vxErrorContext *, vxStatus code, char16_t *buffer, int32_t capacity, int32_t *length,
                       va_list args)
{
    std::u16string text = messageOf(code, args);
    // length receives the full length, without the terminator, even when the buffer is too small,
    // so a caller can size a second call.
    auto needed = static_cast<int32_t>(text.size());
    if (length)
        *length = needed;
    // With no buffer this only measures; with too small a buffer it writes a truncated, terminated
    // text. Example: "Bus error" (9 units) into capacity 5 stores "Bus " plus NUL, sets length to
    // 9 and returns VX_E_BUFFER_TOO_SMALL.
    if (!buffer || capacity < needed + 1) {
        if (buffer && capacity > 0) {
            text.copy(buffer, static_cast<size_t>(capacity - 1));
            buffer[capacity - 1] = u'\0';
        }
        return VX_E_BUFFER_TOO_SMALL;
    }
    text.copy(buffer, text.size());
    buffer[needed] = u'\0';
    return VX_OK;
}

int32_t countOp(vxErrorContext *e)
{
    auto *context = static_cast<ErrorContext *>(e);
    std::lock_guard guard(context->mutex);
    return static_cast<int32_t>(context->reports.size());
}

// The record's text stays valid until the context is cleared or destroyed.
int32_t getOp(vxErrorContext *e, int32_t index, vxErrorRecord *out)
{
    auto *context = static_cast<ErrorContext *>(e);
    std::lock_guard guard(context->mutex);
    if (index < 0 || static_cast<size_t>(index) >= context->reports.size() || !out)
        return 0;
    // Index 0 is always the oldest kept report, so indices shift when the cap evicts one. An
    // evicted report's text is freed along with it.
    const auto &report = context->reports[static_cast<size_t>(index)];
    out->severity = report.severity;
    out->status = report.status;
    out->text = report.text.c_str();
    out->textLength = static_cast<int32_t>(report.text.size());
    return 1;
}

void clearOp(vxErrorContext *e)
{
    auto *context = static_cast<ErrorContext *>(e);
    std::lock_guard guard(context->mutex);
    context->reports.clear();
    context->lines.clear();
}

void destroyOp(vxErrorContext *e)
{
    auto *context = static_cast<ErrorContext *>(e);
    // The default context is freed by destroyDefaultErrorContext, so this call ignores it. release
    // first drops the context from the kernel's object set, so the kernel's leftover sweep does
    // not delete it again.
    if (!context || context->isDefault)
        return;
    context->kernel->release(context);
    delete context;
}

int32_t lineCountOp(vxErrorContext *e)
{
    auto *context = static_cast<ErrorContext *>(e);
    std::lock_guard guard(context->mutex);
    return static_cast<int32_t>(context->lines.size());
}

int32_t getLineOp(vxErrorContext *e, int32_t index, const char16_t **text, int32_t *length)
{
    auto *context = static_cast<ErrorContext *>(e);
    std::lock_guard guard(context->mutex);
    if (index < 0 || static_cast<size_t>(index) >= context->lines.size())
        return 0;
    const auto &line = context->lines[static_cast<size_t>(index)];
    if (text)
        *text = line.c_str();
    if (length)
        *length = static_cast<int32_t>(line.size());
    return 1;
}

void setEchoOp(vxErrorContext *e, int32_t on)
{
    auto *context = static_cast<ErrorContext *>(e);
    std::lock_guard guard(context->mutex);
    context->echo = on != 0;
}

// This is a positional initialiser: the order must match the field order of vxErrorContextOps.
const vxErrorContextOps errorOps = {reportOp, writeOp,    messageTextOp, countOp,  getOp,
                                    clearOp,  destroyOp,  lineCountOp,   getLineOp, setEchoOp};

}  // namespace

// Only the default context echoes to standard error from the start; the others stay silent until
// setEcho turns echoing on.
ErrorContext::ErrorContext(Kernel *owner, bool isDefaultContext) : isDefault(isDefaultContext), echo(isDefaultContext)
{
    ops = &errorOps;
    kernel = owner;
}

vxErrorContext *createErrorContext(vxKernel *k)
{
    auto *kernel = kernelOf(k);
    // failPoint lets a test make this creation fail as if memory had run out.
    if (kernel->failPoint())
        return nullptr;
    auto *context = new (std::nothrow) ErrorContext(kernel, false);
    return context ? kernel->adopt(context) : nullptr;
}

// The default context is not passed to adopt, so it never enters the kernel's object set. Plain
// new throws if memory runs out.
ErrorContext *makeDefaultErrorContext(Kernel *kernel) { return new ErrorContext(kernel, true); }
void destroyDefaultErrorContext(ErrorContext *context) { delete context; }

void reportTo(Kernel *kernel, vxErrorContext *errors, int32_t severity, vxStatus status, ...)
{
    (void)kernel;
    vxErrorContext *target = errors;   // the kernel reports only to a context its caller gave
    // A null context drops the report silently.
    if (!target)
        return;
    va_list args;
    va_start(args, status);
    target->ops->report(target, severity, status, args);
    va_end(args);
}

}  // namespace vx
