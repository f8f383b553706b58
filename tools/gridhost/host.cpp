/*
 * Boots the VX kernel for gridhost, gives it a logging setup and an error context of the host's
 * own, and loads the clustex extension once on demand, refusing a module that does not answer
 * kernel-extension interface 5.1 and instance interface 5.1. start must succeed before clustex or
 * the print functions use the kernel; the destructor undoes all of it in reverse. Failures print
 * their status, its catalogue text and the reports in the host's context, while grid reports are
 * read from the kernel's default context. Free helpers take secrets out of the environment and
 * convert between UTF-8 and UTF-16.
 */
#include "host.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "output.h"

namespace gridhost {

namespace {
// A writable array because argv is char *[]; static storage keeps the pointer valid after start
// returns.
char programName[] = "gridhost";

// The logging without --log-config: lines of level WARN and above go to standard error, one each, with the
// level and the logger's name.
constexpr char defaultLogConfiguration[] =
    "<?xml version=\"1.0\"?><logging:configuration xmlns:logging=\"urn:vx:logging\">"
    "<appender name=\"err\" class=\"ConsoleAppender\"><param name=\"Target\" value=\"System.err\"/>"
    "<layout><param name=\"ConversionPattern\" value=\"%p %c - %m%n\"/></layout></appender>"
    "<root><level value=\"WARN\"/><appender-ref ref=\"err\"/></root></logging:configuration>";

// The whole configuration is handed over in one piece, its length without the closing NUL, and
// VX_E_END_OF_DATA says this piece is all there is.
vxStatus readDefaultLogConfiguration(void *, const char **text, int64_t *length)
{
    *text = defaultLogConfiguration;
    *length = sizeof defaultLogConfiguration - 1;
    return VX_E_END_OF_DATA;
}

// Only the read entry is filled; the other slots are null.
const vxLogReaderTable defaultLogReader = {nullptr, nullptr, readDefaultLogConfiguration, nullptr};
}  // namespace

bool takeVariable(const std::string &name, std::string &value)
{
    // An empty name counts as unset, without calling getenv.
    char *text = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!text)
        return false;
    value = text;
    // The text is zeroed in place before unsetenv, so the bytes are cleared in this process's
    // memory and not only unlinked from the environment.
    std::fill(text, text + std::strlen(text), '\0');
    unsetenv(name.c_str());
    return true;
}

void takePassword(GlobalOptions &options)
{
    // The result is ignored: when the variable is unset, password keeps whatever it held.
    takeVariable(options.passwordEnv, options.password);
}

void wipe(std::string &secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

void boundBatchWaits(int seconds)
{
    // Only a positive --timeout is applied, and a value already set wins; e.g. --timeout 30 sets
    // LSF_LOCAL_TIMEOUT=30.
    if (seconds > 0 && !std::getenv("LSF_LOCAL_TIMEOUT"))
        setenv("LSF_LOCAL_TIMEOUT", std::to_string(seconds).c_str(), 1);
}

std::string toUtf8(const char16_t *text, int32_t length)
{
    std::string out;
    if (!text)
        return out;
    // A negative length means the text ends at a NUL; otherwise exactly length units are read,
    // NULs included.
    for (int32_t i = 0; length < 0 ? text[i] != 0 : i < length; ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one joins into one code point: 0xD83D 0xDE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The length check keeps the look-ahead inside a
        // counted text.
        if (c >= 0xd800 && c < 0xdc00 && (length < 0 || i + 1 < length) && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
        // The range picks one to four bytes; e.g. 0xE9 becomes 0xC3 0xA9.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::u16string toUtf16(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        uint32_t code = c;
        // The lead byte gives the continuation count; any byte below 0xC0, continuation bytes
        // included, is taken as its own value.
        size_t extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (extra) {
            // 0x3f >> extra keeps the lead's payload bits: for "é" (C3 A9), 0xC3 & 0x1f = 3, then
            // (3 << 6) | 0x29 = 0xE9.
            code = c & (0x3f >> extra);
            // The size check stops inside a truncated sequence; i still moves past extra + 1
            // bytes, so the outer loop ends.
            for (size_t k = 1; k <= extra && i + k < text.size(); ++k)
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        i += extra + 1;
        // The inverse of toUtf8's join: 0x1F600 becomes 0xD83D 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string hexStatus(vxStatus status)
{
    char text[16];
    // "0x" and eight hex digits, e.g. 1 prints 0x00000001, fit the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08x", status);
    return text;
}

std::string statusText(vxKernel *kernel, vxStatus status)
{
    vxErrorContext *errors = kernel->ops->defaultErrorContext(kernel);
    char16_t buffer[512];
    int32_t length = 0;
    // Statuses whose text takes arguments are given empty ones here.
    if (errorMessageText(errors, status, buffer, 512, &length, 0, u"", 0, u"") != VX_OK)
        return hexStatus(status);
    return toUtf8(buffer, length);
}

Host::Host(const GlobalOptions &opts) : options(opts) {}

Host::~Host()
{
    // Each part is released only if it was made, so a start that failed part-way is undone as
    // well.
    if (clustex_)
        clustex_->release(clustex_);
    if (errors_)
        errors_->ops->destroy(errors_);
    if (kernel_) {
        void *module = nullptr;
        kernelShutdown(kernel_, nullptr, &module);
    }
}

bool Host::start()
{
    char message[512] = {};
    // On failure vxBoot6 leaves its message in this buffer, printed below.
    int32_t capacity = sizeof message;
    char *argv[] = {programName, nullptr};
    kernel_ = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
    if (!kernel_) {
        std::cerr << "gridhost: cannot boot the kernel: " << message << "\n";
        return false;
    }
    // errors_ is passed to kernelLoadExtension and to the grid's init, so it must exist before
    // clustex() is used.
    errors_ = kernel_->ops->createErrorContext(kernel_);
    if (!errors_) {
        std::cerr << "gridhost: cannot create an error context\n";
        return false;
    }
    vxLogService *log = kernel_->ops->logService(kernel_);
    // Without --log-config the embedded configuration is read through defaultLogReader; otherwise
    // the named file is read. Either failure ends start.
    if (options.logConfig.empty()) {
        vxLogReader reader{&defaultLogReader, {}};
        if (vxStatus status = logConfigure(log, &reader)) {
            printFailure("cannot set up the default logging", status);
            return false;
        }
    } else if (vxStatus status = log->ops->configureFile(log, options.logConfig.c_str())) {
        printFailure("cannot read the logging configuration " + options.logConfig, status);
        return false;
    }
    return true;
}

std::string extensionInterface(vxKernel *kernel, vxExtension *module)
{
    // Without a loader handle there is no module to look the export up in.
    if (!module->loaderModule)
        return "";
    auto query = reinterpret_cast<vxExtVerFn>(dlsym(module->loaderModule, "vxextver"));
    int32_t major = 0, minor = 0;
    // A missing export and a non-zero answer both give "", which notTheGridExtension reports as no
    // kernel extension.
    if (!query || query(kernel, &major, &minor) != 0)
        return "";
    return std::to_string(major) + "." + std::to_string(minor);
}

namespace {

// The file a loaded module came from, for messages.
std::string modulePath(vxExtension *module)
{
    link_map *map = nullptr;
    // The file's name comes from the link map when dlinfo gives one; otherwise the message just
    // says "clustex".
    if (module->loaderModule && dlinfo(module->loaderModule, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        return map->l_name;
    return "clustex";
}

// Why the module is not the grid extension whose table gridhost calls, or "" when it is: kernel-extension
// interface 5.1 and instance interface 5.1.
std::string notTheGridExtension(vxKernel *kernel, vxExtension *module)
{
    std::string extension = extensionInterface(kernel, module);
    // The extension interface is checked first, so getInterfaceVersion in the table is called only
    // on a module that answered 5.1.
    if (extension != "5.1")
        return extension.empty() ? "it is no kernel extension (no vxextver)"
                                 : "it answers kernel-extension interface " + extension + ", not 5.1";
    int32_t major = 0, minor = 0, patch = 0;
    void *self = module->self ? module->self : module;
    if (!module->getInterfaceVersion || module->getInterfaceVersion(self, &major, &minor, &patch) != 0)
        return "it answers no interface version";
    if (major != 5 || minor != 1)
        return "it answers interface version " + std::to_string(major) + "." + std::to_string(minor) + ", not 5.1";
    return "";
}

}  // namespace

vxExtension *Host::clustex()
{
    // clustexTried_ makes the load happen once: after a failed or refused load, every later call
    // returns NULL without trying again.
    if (!clustexTried_) {
        clustexTried_ = true;
        // 7 is the length of "clustex" in UTF-16 units.
        clustex_ = kernelLoadExtension(kernel_, u"clustex", 7, errors_);
        if (clustex_) {
            std::string why = notTheGridExtension(kernel_, clustex_);
            if (!why.empty()) {
                refused_ = "the module " + modulePath(clustex_) + " is not the clustex grid extension: " + why;
                std::cerr << "gridhost: " << refused_ << "\n";
                // A refused module is released at once, so the destructor releases only an
                // accepted one.
                clustex_->release(clustex_);
                clustex_ = nullptr;
            }
        }
    }
    return clustex_;
}

void Host::printCommandFailure(const char *command, const std::string &what, vxStatus status)
{
    // With --json the object goes to standard output, and the message below still goes to standard
    // error.
    if (options.json) {
        JsonObject json;
        json.text("command", command);
        std::cout << addStatus(json, kernel_, status).str() << "\n";
    }
    printFailure(what, status);
}

void Host::printFailure(const std::string &what, vxStatus status)
{
    std::cerr << "gridhost: " << what << ": status " << hexStatus(status) << " (" << statusText(kernel_, status)
              << ")\n";
    if (!errors_)
        return;
    int32_t count = errors_->ops->count(errors_);
    for (int32_t i = 0; i < count; ++i) {
        vxErrorRecord record{};
        // A record that get does not return is skipped; the loop then reads the context's lines
        // the same way.
        if (errors_->ops->get(errors_, i, &record))
            std::cerr << "  report: severity " << record.severity << ", status " << hexStatus(record.status) << ": "
                      << toUtf8(record.text, record.textLength) << "\n";
    }
    int32_t lines = errors_->ops->lineCount(errors_);
    for (int32_t i = 0; i < lines; ++i) {
        const char16_t *text = nullptr;
        int32_t length = 0;
        if (errors_->ops->getLine(errors_, i, &text, &length))
            std::cerr << "  " << toUtf8(text, length) << "\n";
    }
}

void Host::forgetGridReports()
{
    // This is the kernel's default context, where the grid reports, not the host's errors_.
    vxErrorContext *grid = kernel_->ops->defaultErrorContext(kernel_);
    if (grid)
        grid->ops->clear(grid);
}

std::optional<Host::GridReport> Host::lastGridReport() const
{
    vxErrorContext *grid = kernel_->ops->defaultErrorContext(kernel_);
    vxErrorRecord record{};
    // The last record is at count - 1; there is none when the context is absent, empty, or get
    // fails.
    if (!grid || grid->ops->count(grid) == 0 || !grid->ops->get(grid, grid->ops->count(grid) - 1, &record))
        return std::nullopt;
    return GridReport{record.status, toUtf8(record.text, record.textLength)};
}

std::string Host::gridReason(vxStatus status) const
{
    std::optional<GridReport> report = lastGridReport();
    return report ? report->text : statusText(kernel_, status);
}

}  // namespace gridhost
