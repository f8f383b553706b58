// jobRunMain: boot, pool, logging, logger, banner, extensions, the link's kernel thread, and the ending.
#include <cstdio>
#include <cstring>

#include "jobrun.h"
#include "vxboot.h"

namespace {

// Capacity of the buffer vxBoot fills with its error text; the size goes in through capacity and
// vxBoot may change it.
constexpr int32_t bootErrorSize = 512;

// The boot vector: the program path, then "-set vx_options delaylaunch"; the kernel sees the path only.
char setWord[] = "-set";
char optionsWord[] = "vx_options";
char delayWord[] = "delaylaunch";

// Blank lines frame the banner. The running user's name is logged only when the kernel's user-name
// service returns VX_OK; otherwise that line is left out.
void logBanner(jobRunContext *context)
{
    JR_LOG(context, VX_LOG_INFO, " ");
    JR_LOG(context, VX_LOG_INFO, "CLUSTEX Proxy Grid Job Runner, build date: %hs @ %hs", __DATE__, __TIME__);
    JR_LOG(context, VX_LOG_INFO, " ");
    vxUserName user{};
    if (kernelService(context->kernel, VX_SERVICE_USER_NAME, 0x11200000u, &user) == VX_OK)
        JR_LOG(context, VX_LOG_INFO, "JOBRUN: Running as %.*s", user.length, user.name);
    JR_LOG(context, VX_LOG_INFO, " ");
}

// Loads the three extensions in a fixed order and stops at the first that fails. Extensions loaded
// before the failure stay in the context, and jobRunMain releases them there.
vxStatus loadExtensions(jobRunContext *context)
{
    vxKernel *kernel = context->kernel;
    vxErrorContext *errors = kernel->ops->defaultErrorContext(kernel);
    context->socketExt = reinterpret_cast<vxSocketExt *>(kernelLoadExtension(kernel, u"vxsocket", 8, errors));
    if (!context->socketExt) {
        JR_LOG(context, VX_LOG_ERROR, "JOBRUN: Unable to load TCP extension");
        return VX_E_OS_ERROR;
    }
    context->cipherExt = reinterpret_cast<vxCipherExt *>(kernelLoadExtension(kernel, u"vxcipher", 8, errors));
    if (!context->cipherExt) {
        JR_LOG(context, VX_LOG_ERROR, "JOBRUN: Unable to load CPH extension");
        return VX_E_OS_ERROR;
    }
    context->grid = reinterpret_cast<gridParms *>(kernelLoadExtension(kernel, u"clustex", 7, errors));
    if (!context->grid) {
        JR_LOG(context, VX_LOG_ERROR, "JOBRUN: Unable to load GRID extension");
        return VX_E_OS_ERROR;
    }
    return VX_OK;
}

// Each step needs the one before it. The pool must exist before configureLogging, because the
// logging text is allocated from it, and the logger must exist before logBanner. Errors that
// happen before the logger exists go to stdout through printf. On success the result is the status
// mainMorphed leaves through kernelRunInThread.
vxStatus startUp(jobRunContext *context, char *program, const char *logFile, int32_t level)
{
    char *bootVector[] = {program, setWord, optionsWord, delayWord, nullptr};
    char bootError[bootErrorSize] = {};
    int32_t capacity = bootErrorSize;
    context->kernel = vxBoot(1, bootVector, bootError, &capacity);
    if (!context->kernel) {
        std::printf("\nJOBRUN: ERROR: Cannot boot VX, error=%s\n", bootError);
        return VX_E_OS_ERROR;
    }
    context->pool = kernelCreatePool(context->kernel, nullptr, nullptr, u"JobRunner pool");
    if (!context->pool) {
        std::printf("\nJOBRUN: ERROR: Unable to create memory pool\n");
        return VX_E_NOMEM;
    }
    jobRunLog log;
    if (vxStatus status = configureLogging(context, &log, logFile, level)) {
        std::printf("\nJOBRUN: ERROR: Cannot configure Log4ZOL, error=0x%x\n", status);
        return status;
    }
    vxLogService *logService = context->kernel->ops->logService(context->kernel);
    context->logger = logGetLogger(logService, u"App.vx.clustex.Proxy", 20);
    if (!context->logger) {
        std::printf("\nJOBRUN: ERROR: Unable to create logger\n");
        return VX_E_OS_ERROR;
    }
    logBanner(context);
    if (vxStatus status = loadExtensions(context))
        return status;
    vxStatus status = VX_OK;
    // status starts as VX_OK and receives the thread function's result.
    kernelRunInThread(context->kernel, mainMorphed, context, &status);
    return status;
}

// Accepts null, so cleanup can run after start-up stopped partway.
void release(vxExtension *extension)
{
    if (extension)
        extension->release(extension);
}

}  // namespace

int jobRunMain(int argc, char **argv)
{
    jobRunContext context;
    // The zeroing matters: cleanup tests kernel, pool and the extension fields against null to
    // tell how far startUp got.
    std::memset(&context, 0, sizeof context);
    const char *logFile = "";
    int32_t level = 0;
    // A bad command line returns 1 before anything is booted.
    if (parseCommandLine(argc, argv, &context.port, &level, &logFile) != 0)
        return 1;
    std::fflush(stdout);
    vxStatus status = startUp(&context, argv[0], logFile, level);
    std::fflush(stdout);

    // Nothing exists unless boot succeeded. The credential cache is handled first, while the
    // kernel is still up. The extensions are then released in reverse order of loading, the pool
    // is destroyed, and the kernel is shut down last.
    if (context.kernel) {
        JR_LOG(&context, VX_LOG_TRACE, "JOBRUN: checking for Kerberos cleanup");
        krb5DeleteCC(&context);
        JR_LOG(&context, VX_LOG_TRACE, "JOBRUN: cleaning up");
        release(reinterpret_cast<vxExtension *>(context.grid));
        release(reinterpret_cast<vxExtension *>(context.cipherExt));
        release(reinterpret_cast<vxExtension *>(context.socketExt));
        if (context.pool)
            poolDestroy(context.pool);
        vxShutdown(context.kernel);
    }
    // The vxStatus becomes the process exit code.
    return static_cast<int>(status);
}
