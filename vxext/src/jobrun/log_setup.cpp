// The logging set-up: the configuration text jobrun builds and the reader that hands it to the kernel.
#include <cstring>
#include <string_view>

#include "jobrun.h"
#include "vxboot.h"

namespace {

constexpr std::string_view namespaceUri = "urn:vx:logging";
constexpr std::string_view headBeforeUri = "<?xml version=\"1.0\"?> <logging:configuration xmlns:logging=\"";
constexpr std::string_view consoleAfterUri =
    "\">   <appender name=\"cons\" class=\"ConsoleAppender\">     <layout>       <param name=\"ConversionPattern\" "
    "value=\"%d %-5p (%F:%L) - %m\"/>     </layout>   </appender>";
constexpr std::string_view fileAfterUri =
    "\">   <!-- Appender that writes to the file -->   <appender name=\"LOG\" class=\"FileAppender\">       <param "
    "name=\"File\" value=\"";
constexpr std::string_view fileTail =
    "\"/>       <param name=\"Append\" value=\"false\"/>       <param name=\"ImmediateFlush\" value=\"true\"/>       "
    "<layout>           <param name=\"ConversionPattern\" value=\"%d %-5p [%t] %c (%F:%L) - %m\"/>       </layout>   "
    "</appender>";
constexpr std::string_view traceLogger =
    "   <!-- Our stuff -->   <logger name=\"App.vx.clustex\">     <level value=\"TRACE\"/>   </logger>";
constexpr std::string_view debugLogger =
    "   <!-- Our stuff -->   <logger name=\"App.vx.clustex\">     <level value=\"DEBUG\"/>   </logger>";
constexpr std::string_view rootHead = "   <!-- Everything else is INFO -->   <root>     <level value=\"INFO\"/>";
constexpr std::string_view refLog = "     <appender-ref ref=\"LOG\"/>";
constexpr std::string_view refCons = "     <appender-ref ref=\"cons\"/>";
constexpr std::string_view end = "   </root> </logging:configuration>";

// The longest escape of one character (&quot;).
constexpr size_t longestEscape = 6;

// Returns the entity for each of the five XML special characters and null for every other
// character.
const char *escapeOf(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return nullptr;
    }
}

// Appends with no bounds check; buildLogText's size computation is what keeps the writes inside
// the buffer.
struct textWriter {
    char *position;
    void add(std::string_view piece)
    {
        std::memcpy(position, piece.data(), piece.size());
        position += piece.size();
    }
    // The file name goes into an attribute value: its XML special characters are escaped.
    void addEscaped(const char *text)
    {
        // Each special character grows to at most longestEscape bytes, which is why buildLogText
        // reserves strlen(logFile) * longestEscape for the name.
        for (; *text; ++text) {
            if (const char *escape = escapeOf(*text))
                add(escape);
            else
                *position++ = *text;
        }
    }
};

// The kernel reaches open, info and read through this table; the fourth entry is null.
const vxLogReaderTable readerTable = {logReaderOpen, logReaderInfo, logReaderRead, nullptr};

}  // namespace

// The text is headBeforeUri and namespaceUri, then either the file appender (fileAfterUri, escaped
// name, fileTail) or consoleAfterUri, then an optional clustex logger, rootHead, one appender
// reference and end. The size counts every piece, taking the longer of two exclusive choices:
// traceLogger is as long as debugLogger, and refCons is one byte longer than refLog. It adds a
// worst-case escaped name and 1 byte, which the zeroed pool memory leaves as a NUL after the text.
// *length does not count that NUL. For example, an empty logFile gives a console appender
// referenced as cons.
char *buildLogText(vxPool *pool, const char *logFile, int32_t level, int32_t *length)
{
    size_t fileLength = std::strlen(logFile);
    size_t bytes = headBeforeUri.size() + namespaceUri.size() + consoleAfterUri.size() + fileAfterUri.size() +
                   fileTail.size() + traceLogger.size() + rootHead.size() + refCons.size() + end.size() +
                   fileLength * longestEscape + 1;
    auto *text = static_cast<char *>(poolAlloc(pool, bytes, VX_POOL_ZERO));
    *length = 0;
    if (!text)
        return nullptr;
    textWriter out{text};
    out.add(headBeforeUri);
    out.add(namespaceUri);
    if (fileLength > 0) {
        out.add(fileAfterUri);
        out.addEscaped(logFile);
        out.add(fileTail);
    } else {
        out.add(consoleAfterUri);
    }
    // Level 2 sets App.vx.clustex, and with it jobrun's logger, to TRACE, and 1 sets it to DEBUG.
    // Any other value adds no logger, so these fall under the root INFO level.
    if (level == 2)
        out.add(traceLogger);
    else if (level == 1)
        out.add(debugLogger);
    out.add(rootHead);
    out.add(fileLength > 0 ? refLog : refCons);
    out.add(end);
    *length = static_cast<int32_t>(out.position - text);
    return text;
}

vxStatus logReaderOpen(void *) { return VX_OK; }

vxStatus logReaderInfo(void *, void *, void *, void *, void *, int32_t *info)
{
    *info = 62;
    return VX_OK;
}

// Receives no jobrun data, so it finds the jobRunLog through the JobRunLog object that
// configureLogging registered on the current kernel. It hands over the whole text in one call and
// returns VX_E_END_OF_DATA on every path. When the object or the memory is missing, the text is
// empty with length 0.
vxStatus logReaderRead(void *, const char **text, int64_t *length)
{
    vxKernel *kernel = currentKernel();
    jobRunLog *log = nullptr;
    int32_t bytes = sizeof log;
    if (!kernel || kernelGetOption(kernel, u"JobRunLog", 9, VX_OPTION_OBJECT, &log, &bytes) != VX_OK || !log)
        return VX_E_END_OF_DATA;
    log->text = buildLogText(log->context->pool, log->logFile, log->level, &log->textLength);
    *text = log->text ? log->text : "";
    *length = log->text ? log->textLength : 0;
    return VX_E_END_OF_DATA;
}

// log is registered first so that logReaderRead can reach it while logConfigure reads the
// configuration. If registration fails, logConfigure is skipped.
vxStatus configureLogging(jobRunContext *context, jobRunLog *log, const char *logFile, int32_t level)
{
    std::memset(log, 0, sizeof *log);
    log->context = context;
    log->logFile = logFile;
    log->level = level;
    log->reader.table = &readerTable;
    vxStatus status = kernelRegisterObject(context->kernel, u"JobRunLog", 9, 4, 5, log);
    if (status == VX_OK)
        status = logConfigure(context->kernel->ops->logService(context->kernel), &log->reader);
    // The text exists only if the reader ran. It is freed as soon as logConfigure returns, so it
    // lives only for that call.
    if (log->text) {
        poolFree(context->pool, log->text);
        log->text = nullptr;
    }
    return status;
}
