// The area loggers, the debug mask that forces their lines, and the line writer.
#include "clustex.h"

const char16_t clustexLoggerName[] = u"App.vx.clustex";

const char16_t *const areaLoggerNames[CLUSTEX_AREA_COUNT] = {
    u"App.vx.clustex.init", u"App.vx.clustex.term", u"App.vx.clustex.load", u"App.vx.clustex.unld",
    u"App.vx.clustex.conn", u"App.vx.clustex.disc", u"App.vx.clustex.node", u"App.vx.clustex.jobs",
    u"App.vx.clustex.jobd", u"App.vx.clustex.stat", u"App.vx.clustex.host", u"App.vx.clustex.list",
    u"App.vx.clustex.util", u"App.vx.clustex.meta", u"App.vx.clustex.grun", u"App.vx.clustex.prov",
    u"App.vx.clustex.java",
};

uint64_t areaMaskBit(int area)
{
    switch (area) {
    case AREA_HOST: return 0x800;        // the host area has bit 11; bit 10 forces nothing
    case AREA_LIST: return 0;            // never written
    case AREA_PROV: return 0x40000000;
    case AREA_JAVA: return 0x80000000;
    default:
        if (area >= 0 && area < CLUSTEX_AREA_COUNT)
            return uint64_t{1} << area;
        return 0;
    }
}

bool loggerEnabledAt(vxLogger *logger, int32_t level)
{
    if (logger == nullptr)
        return false;
    // The kernel changes a logger's levels at any time, under its own lock: they are read as it writes them, whole.
    int32_t own = __atomic_load_n(&logger->level, __ATOMIC_RELAXED);
    if (own != 0)
        return own <= level;
    int32_t inherited = __atomic_load_n(&logger->inheritedLevel, __ATOMIC_RELAXED);
    if (inherited != 0)
        return inherited <= level;
    return loggerIsEnabled(logger, level) != 0;
}

bool areaLineWanted(const gridParms *gp, int area, int32_t level)
{
    if (gp == nullptr || area < 0 || area >= CLUSTEX_AREA_COUNT || area == AREA_LIST)
        return false;
    if (loggerEnabledAt(gp->loggers[area], level))
        return true;
    // Only the low 32 bits of the mask count.
    return (gp->debugMask & 0xffffffffu & areaMaskBit(area)) != 0;
}

void logWriteV(vxLogger *logger, int32_t level, const char *line, const char *sourcePath, const char16_t *format,
               va_list args)
{
    if (logger == nullptr)
        return;
    if (loggerEnabledAt(logger, VX_LOG_DEBUG)) {
        char16_t *message = loggerFormatV(logger, 0, format, 0, args);
        if (message != nullptr)
            loggerWrite(logger, level, nullptr, nullptr, nullptr, line, sourcePath, VX_ENC_UTF16, message, nullptr);
        return;
    }
    // A line that only the debug mask forced goes to the kernel's default message output.
    vxErrorContext *errors = defaultErrorContext();
    if (errors != nullptr)
        errorWriteV(errors, 0, format, 0, args);
}

void logWrite(vxLogger *logger, int32_t level, const char *line, const char *sourcePath, const char16_t *format, ...)
{
    va_list args;
    va_start(args, format);
    logWriteV(logger, level, line, sourcePath, format, args);
    va_end(args);
}

char16_t *formatLogMessage(vxLogger *logger, const char16_t *format, int32_t formatLength, ...)
{
    va_list args;
    va_start(args, formatLength);
    char16_t *message = loggerFormatV(logger, 0, format, formatLength, args);
    va_end(args);
    return message;
}
