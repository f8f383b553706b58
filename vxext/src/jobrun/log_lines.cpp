// jobrun's log lines: all on "App.vx.clustex.Proxy", written when that logger is enabled at their level.
#include <cstdarg>

#include "jobrun.h"
#include "jobrun_impl.h"

// The logger's own level decides first, then its inherited level; loggerIsEnabled is asked only
// when both are 0. A line is written when its level is at or above the set level: with the level
// set to 3, a line at 5 is written and a line at 2 is not.
bool jobRunLogEnabled(vxLogger *logger, int32_t level)
{
    if (!logger)
        return false;
    if (logger->level != 0)
        return logger->level <= level;
    if (logger->inheritedLevel != 0)
        return logger->inheritedLevel <= level;
    return loggerIsEnabled(logger, level) != 0;
}

void jobRunLogWrite(vxLogger *logger, int32_t level, const char *line, const char *sourcePath,
                    const char16_t *format, ...)
{
    va_list args;
    va_start(args, format);
    char16_t *message = loggerFormatV(logger, 0, format, 0, args);
    va_end(args);
    // When formatting yields null, nothing is written.
    if (message)
        loggerWrite(logger, level, nullptr, nullptr, nullptr, line, sourcePath, VX_ENC_UTF16, message, nullptr);
}

vxErrorContext *jobrun::defaultErrors(jobRunContext *context)
{
    return context->kernel->ops->defaultErrorContext(context->kernel);
}
