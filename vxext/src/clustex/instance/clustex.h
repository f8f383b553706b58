/*
 * What the files of clustex share: the module-wide kernel, the area loggers
 * and the line macros, statuses and their texts, reporting, the provider
 * result mapping, the kernel helpers and the provider text conversion.
 */
#ifndef CLUSTEX_CLUSTEX_H
#define CLUSTEX_CLUSTEX_H

#include <stdarg.h>
#include <stdint.h>

#include "gridparms.h"
#include "operations.h"
#include "vxkernel.h"
#include "vxtext.h"

/* ------------------------------------------------------------- statuses */

#define GRID_E_JOB_QUEUE        0x81ffe801u
#define GRID_E_JOB_INFO         0x81ffe802u
#define GRID_E_JOB_FAILED       0x81ffe803u
#define GRID_E_THREAD           0x81ffe804u
#define GRID_E_JOB_ABNORMAL     0x81ffe806u
#define GRID_E_INVALID_RESOURCE 0x81ffe807u
#define GRID_E_NOT_INITIALIZED  0x81ffe808u
#define GRID_E_PROVIDER_NAME    0x81ffe809u
#define GRID_E_NO_MODULE        0x81ffe80au
#define GRID_E_MODULE_INIT      0x81ffe80bu
#define GRID_E_NO_BRIDGE_CLASS  0x81ffe80cu
#define GRID_E_BAD_PROVIDER_CLASS 0x81ffe80du
#define GRID_E_PROVIDER         0x81ffe80eu
#define GRID_E_NOT_AUTHORIZED   0x81ffe80fu
#define GRID_E_PROVIDER_COMM    0x81ffe810u
#define GRID_E_PLUGIN_VERSION   0x81ffe811u
#define GRID_E_NOT_SUPPORTED    0x81ffe812u
#define GRID_E_PROVIDER_MESSAGE 0x81ffe813u
#define GRID_E_NO_APP_SERVER    0x81ffe814u
#define GRID_E_NO_LOGICAL_GRID  0x81ffe815u
#define GRID_E_NO_USER_NAME     0x81ffe816u
#define GRID_E_META_VERSION     0x81ffe817u
#define GRID_E_NOT_OPTIONS_SET  0x81ffe818u
#define GRID_E_NO_GRID_APP      0x81ffe819u
#define GRID_E_NO_GRID_APPS     0x81ffe81au
#define GRID_E_NO_PROPERTY_SET  0x81ffe81bu
#define GRID_E_NO_ASSOCIATIONS  0x81ffe81cu
#define GRID_E_NO_RUNNER        0x81ffe81du

/* Severity of a failed operation's report. */
#define GRID_SEVERITY_FAILURE 4

/* The text of a status; "Unknown Error" for a status without one. */
const char16_t *statusText(vxStatus status);

/* A plug-in's providerResult as a status. */
vxStatus mapProviderResult(int32_t result);

/* errorReport on errObj, or on the module-wide kernel's default error context when errObj is NULL. */
vxStatus reportStatus(vxErrorContext *errObj, int32_t severity, vxStatus status, ...);
vxStatus reportStatusV(vxErrorContext *errObj, int32_t severity, vxStatus status, va_list args);

/* ------------------------------------------------------- module kernel */

/* The kernel recorded by vxextent and vxextver. */
vxKernel *moduleKernel();
void setModuleKernel(vxKernel *kernel);
/* The module-wide kernel's default error context, or NULL without a kernel. */
vxErrorContext *defaultErrorContext();

/* ------------------------------------------------------------- logging */

enum logArea {
    AREA_INIT = 0,
    AREA_TERM = 1,
    AREA_LOAD = 2,
    AREA_UNLD = 3,
    AREA_CONN = 4,
    AREA_DISC = 5,
    AREA_NODE = 6,
    AREA_JOBS = 7,
    AREA_JOBD = 8,
    AREA_STAT = 9,
    AREA_HOST = 10,
    AREA_LIST = 11,   /* nothing is written to it */
    AREA_UTIL = 12,
    AREA_META = 13,
    AREA_GRUN = 14,
    AREA_PROV = 15,
    AREA_JAVA = 16,
};

/* The logger names of the areas, in order ("App.vx.clustex.init", ...), each 19 characters. */
extern const char16_t *const areaLoggerNames[CLUSTEX_AREA_COUNT];
/* The factory's and destroy's own logger. */
extern const char16_t clustexLoggerName[];   /* "App.vx.clustex" */

/* The debug-mask bit that forces an area's lines (0 for the list area). */
uint64_t areaMaskBit(int area);

/* A logger's own level decides, else its inherited level, else loggerIsEnabled. NULL: false. */
bool loggerEnabledAt(vxLogger *logger, int32_t level);

/* Whether a line of the area at this level is written: its logger is enabled or the mask forces it. */
bool areaLineWanted(const gridParms *gp, int area, int32_t level);

/*
 * Writes one line. Through the logger when it is enabled at level 3, else (a
 * line only the debug mask forced) on the module-wide kernel's default error
 * context. line is the decimal source line, sourcePath the source file name.
 */
void logWrite(vxLogger *logger, int32_t level, const char *line, const char *sourcePath, const char16_t *format, ...);
void logWriteV(vxLogger *logger, int32_t level, const char *line, const char *sourcePath, const char16_t *format,
               va_list args);

/* loggerFormat(logger, 0, format, length, ...); the caller hands the message to loggerWrite. */
char16_t *formatLogMessage(vxLogger *logger, const char16_t *format, int32_t formatLength, ...);

/* The base name of a source path, for loggerWrite. */
constexpr const char *sourceBaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

#define CLX_STR2(x) #x
#define CLX_STR(x) CLX_STR2(x)

/*
 * An area line: CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "getHostList: Enter, handle=0x%p", conn).
 * The format is a narrow string literal and becomes UTF-16 here.
 */
#define CLX_LOG(gp, area, level, fmt, ...)                                                                   \
    do {                                                                                                     \
        const gridParms *clxGp_ = (gp);                                                                      \
        if (clxGp_ && areaLineWanted(clxGp_, (area), (level)))                                               \
            logWrite(clxGp_->loggers[(area)], (level), CLX_STR(__LINE__), sourceBaseName(__FILE__),          \
                     u"" fmt __VA_OPT__(, ) __VA_ARGS__);                                                    \
    } while (0)

/* A line on a logger without an area (the "App.vx.clustex" logger): written when it is enabled at level. */
#define CLX_LOG_ON(logger, level, fmt, ...)                                                                  \
    do {                                                                                                     \
        vxLogger *clxLogger_ = (logger);                                                                     \
        if (loggerEnabledAt(clxLogger_, (level)))                                                            \
            logWrite(clxLogger_, (level), CLX_STR(__LINE__), sourceBaseName(__FILE__),                      \
                     u"" fmt __VA_OPT__(, ) __VA_ARGS__);                                                    \
    } while (0)

/* ------------------------------------------------------- kernel helpers */

/* kernelFormat of the module-wide kernel (object NULL) into the caller's buffer. */
vxStatus formatText(void *object, const char16_t *format, int32_t formatLength, char16_t *out, int32_t outCapacity,
                    int32_t *outLength, ...);
/* threadWaitEvents on thread, or on the calling thread for NULL or the module-wide kernel itself. */
vxStatus waitForEvents(vxThread *thread, int32_t count, vxEvent **events, int32_t *index, bool waitAll,
                       int32_t milliseconds);
/* The user the process runs as. */
vxStatus getCurrentUserName(vxUserName *record);
/* The full path of a program file. */
vxStatus findProgram(const char16_t *name, int32_t nameLength, char16_t *buffer, int32_t *length, uint32_t flags);

/*
 * A VX string as provider text in a new buffer of the instance's pool. With
 * escape, every unit above U+00FF becomes "\uXXXX". text NULL or length 0: 0
 * and out untouched. On failure out is untouched and nothing is left behind.
 */
vxStatus convertToOsText(gridParms *gp, const char16_t *text, int32_t length, providerText *out, bool escape);

/* ------------------------------------------------------------ providers */

/* Takes the provider out of the instance's providers track and frees it. */
typedef struct provider provider;
void destroyProvider(gridParms *gp, provider *prov);

#endif
