// libFuzzer target for jobrun's command reader: processCommand on any text, with a grid that answers as the
// first input byte says and a logger that formats every line (so every length a line shows is read), over a
// small kernel of its own. Nothing may crash, read out of bounds or leak; every reply is one of the link's.
#include <cstdarg>
#include <cstring>
#include <string>

#include "heap_pool.h"
#include "jobrun.h"
#include "providers.h"

namespace {

HeapPool pool;

// The formatter subset jobrun's lines and replies use: %d %x %08x %ld %s %hs %.*s %.*hs %%.
vxStatus format(vxKernel *, const char16_t *fmt, int32_t, char16_t *out, int32_t capacity, int32_t *outLength,
                va_list args)
{
    std::u16string text;
    for (const char16_t *p = fmt; *p; ++p) {
        if (*p != u'%') {
            text.push_back(*p);
            continue;
        }
        std::string spec;
        while (p[1] && std::strchr("0123456789.*lh", static_cast<char>(p[1])))
            spec.push_back(static_cast<char>(*++p));
        char16_t kind = *++p;
        char buffer[32];
        if (kind == u'd' || kind == u'x') {
            long value = spec.find('l') != std::string::npos ? va_arg(args, long) : va_arg(args, int32_t);
            std::snprintf(buffer, sizeof buffer, kind == u'd' ? "%ld" : "%lx", value);
            text.append(buffer, buffer + std::strlen(buffer));
        } else if (kind == u's') {
            bool counted = spec.find('*') != std::string::npos;
            int32_t length = counted ? va_arg(args, int32_t) : -1;
            if (spec.find('h') != std::string::npos) {
                const char *s = va_arg(args, const char *);
                for (int32_t i = 0; s && (counted ? i < length : s[i] != 0); ++i)
                    text.push_back(static_cast<unsigned char>(s[i]));
            } else {
                const char16_t *s = va_arg(args, const char16_t *);
                for (int32_t i = 0; s && (counted ? i < length : s[i] != 0); ++i)
                    text.push_back(s[i]);
            }
        } else if (kind == u'%') {
            text.push_back(u'%');
        } else {
            std::abort();   // a directive jobrun does not use
        }
    }
    *outLength = static_cast<int32_t>(text.size());
    if (capacity == 0)
        return VX_OK;
    if (static_cast<int32_t>(text.size()) + 1 > capacity)
        return VX_E_BUFFER_TOO_SMALL;
    std::memcpy(out, text.data(), text.size() * 2);
    out[text.size()] = 0;
    return VX_OK;
}

vxErrorContext *noErrors(vxKernel *) { return nullptr; }

// Passwords that begin with "ok" decode to the rest; any other text does not decode.
vxStatus decode(vxSecurity *, vxPool *p, const char16_t *text, int32_t length, char16_t **out, int32_t *outLength,
                vxErrorContext *)
{
    if (length < 2 || text[0] != u'o' || text[1] != u'k')
        return VX_E_BAD_FORMAT;
    *out = static_cast<char16_t *>(poolAlloc(p, 2 * static_cast<size_t>(length), 0));
    std::memcpy(*out, text + 2, 2 * static_cast<size_t>(length - 2));
    *outLength = length - 2;
    return VX_OK;
}
const vxSecurityOps securityOps = {nullptr, decode, nullptr, nullptr, nullptr};
vxSecurity security = {&securityOps};
vxSecurity *securityOf(vxKernel *) { return &security; }

vxKernelOps kernelOps = {};
vxKernel kernel = {&kernelOps};

int32_t enabled(vxLogger *, int32_t) { return 1; }
char16_t *formatLine(vxLogger *, uint32_t, const char16_t *fmt, int32_t length, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    int32_t needed = 0;
    format(&kernel, fmt, length, nullptr, 0, &needed, measure);
    va_end(measure);
    auto *line = static_cast<char16_t *>(std::malloc(2 * (static_cast<size_t>(needed) + 1)));
    format(&kernel, fmt, length, line, needed + 1, &needed, args);
    return line;
}
vxStatus writeLine(vxLogger *, int32_t, void *, void *, void *, const char *, const char *, int32_t, char16_t *line,
                   void *)
{
    std::free(line);
    return VX_OK;
}
const vxLoggerOps loggerOps = {enabled, formatLine, writeLine};
vxLogger logger = {&loggerOps, VX_LOG_ALL, 0};

vxStatus answer = VX_OK;
vxStatus init(gridParms *, initParms *, providerConn **conn, vxErrorContext *)
{
    *conn = reinterpret_cast<providerConn *>(0x1);
    return answer;
}
vxStatus term(gridParms *, providerConn *) { return answer; }
vxStatus launch(gridParms *, providerConn *, hostJobParms *parms, char16_t *id, int32_t *idLength, vxErrorContext *)
{
    // The job's name becomes its ID, so that kills find it.
    int32_t n = parms->jobNameLength < *idLength ? parms->jobNameLength : *idLength;
    if (n > 0)
        std::memcpy(id, parms->jobName, 2 * static_cast<size_t>(n));
    *idLength = n;
    return answer;
}
vxStatus kill(gridParms *, providerConn *, const char16_t *, int32_t, vxErrorContext *) { return answer; }

}  // namespace

extern "C" vxKernel *currentKernel(void) { return &kernel; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    pool.ops = &heapPoolOps;
    kernelOps.format = format;
    kernelOps.defaultErrorContext = noErrors;
    kernelOps.security = securityOf;
    gridParms grid{};
    grid.table.init = init;
    grid.table.term = term;
    grid.table.launchJob = launch;
    grid.table.killJob = kill;
    answer = (data[0] & 1) ? static_cast<vxStatus>(0x81ffe80e) : VX_OK;

    jobRunContext context{};
    context.kernel = &kernel;
    context.pool = &pool;
    context.logger = &logger;
    context.grid = &grid;
    char16_t *reply = nullptr;
    int32_t capacity = 0;
    // The rest is a sequence of commands, each up to a 0xffff unit.
    std::u16string all;
    for (size_t i = 1; i + 1 < size; i += 2)
        all.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    size_t start = 0;
    bool running = true;
    while (start <= all.size() && running) {
        size_t end = all.find(u'\xffff', start);
        if (end == std::u16string::npos)
            end = all.size();
        std::u16string command = all.substr(start, end - start);
        int32_t length = -1;
        processCommand(&context, command.data(), static_cast<int32_t>(command.size()), &reply, &capacity, &length,
                       &running);
        if (length < 0 || (length > 0 && length > capacity))
            std::abort();
        std::u16string text = reply ? std::u16string(reply, static_cast<size_t>(length)) : u"";
        if (!text.empty() && text.rfind(u"[DONE]", 0) != 0 && text.rfind(u"[ERROR]:\"", 0) != 0)
            std::abort();
        start = end + 1;
    }
    if (reply)
        poolFree(&pool, reply);
    while (jobRunJob *job = context.jobs) {
        context.jobs = job->next;
        poolFree(&pool, job);
    }
    if (pool.live != 0)
        std::abort();
    return 0;
}
