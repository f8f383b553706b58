// The logging service: loggers by dotted name, level tests, formatting and writing lines.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

#include "logging_impl.h"

namespace vx {

namespace {

struct LevelName {
    int32_t level;
    const char *name;
};
// Both lookups scan this table; the order only decides which name wins if two constants share a
// value.
constexpr LevelName levelNames[] = {{VX_LOG_ALL, "ALL"},     {VX_LOG_TRACE, "TRACE"}, {VX_LOG_DEBUG, "DEBUG"},
                                    {VX_LOG_INFO, "INFO"},   {VX_LOG_WARN, "WARN"},   {VX_LOG_ERROR, "ERROR"},
                                    {VX_LOG_FATAL, "FATAL"}, {VX_LOG_OFF, "OFF"}};

std::string timestamp()
{
    // Local time as "YYYY-MM-DD HH:MM:SS", then a comma and the milliseconds in three digits.
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ",%03d", static_cast<int>(millis));
    return text;
}

// The last `count` dot-separated parts of a logger name.
std::string lastParts(const std::string &name, int count)
{
    // Zero or less keeps the whole name. Example on "a.b.c": count 1 gives "c", count 2 gives
    // "b.c", and count 3 finds no third dot and gives "a.b.c".
    if (count <= 0)
        return name;
    size_t pos = name.size();
    for (int i = 0; i < count; ++i) {
        // Searching from pos - 1 skips the dot found on the previous round.
        size_t dot = name.rfind('.', pos == 0 ? 0 : pos - 1);
        if (dot == std::string::npos || pos == 0)
            return name;
        pos = dot;
    }
    return name.substr(pos + 1);
}

}  // namespace

int32_t levelOfName(std::string_view name)
{
    // The match is case-insensitive and whole-name. 0 means unknown, and readLogger rejects that.
    for (const auto &entry : levelNames)
        if (name.size() == std::strlen(entry.name) && strncasecmp(name.data(), entry.name, name.size()) == 0)
            return entry.level;
    return 0;
}

const char *nameOfLevel(int32_t level)
{
    for (const auto &entry : levelNames)
        if (entry.level == level)
            return entry.name;
    // A value missing from the table still gets a name: zero or below reads as ALL, anything above
    // as OFF.
    return level <= 0 ? "ALL" : "OFF";
}

std::string PatternLayout::render(const LogEvent &event) const
{
    std::string out;
    const std::string &p = pattern;
    size_t i = 0;
    // Each conversion is %[-][min][.max]X[{option}]. Example: "%-5p" on an INFO event gives "INFO
    // ". A '%' as the last character is copied as is, and a spec cut off before its conversion
    // letter ends the output there.
    while (i < p.size()) {
        char c = p[i++];
        if (c != '%' || i >= p.size()) {
            out.push_back(c);
            continue;
        }
        bool left = false;
        if (p[i] == '-') {
            left = true;
            ++i;
        }
        size_t minWidth = 0, maxWidth = std::string::npos;
        while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])))
            minWidth = minWidth * 10 + static_cast<size_t>(p[i++] - '0');
        if (i < p.size() && p[i] == '.') {
            ++i;
            maxWidth = 0;
            while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])))
                maxWidth = maxWidth * 10 + static_cast<size_t>(p[i++] - '0');
        }
        if (i >= p.size())
            break;
        char conv = p[i++];
        std::string option;
        if (i < p.size() && p[i] == '{') {
            size_t close = p.find('}', i);
            // An unclosed '{' is not taken as an option, so it and what follows are rendered as
            // plain text.
            if (close != std::string::npos) {
                option = p.substr(i + 1, close - i - 1);
                i = close + 1;
            }
        }
        std::string field;
        switch (conv) {
        case 'd':
            field = timestamp();
            break;
        case 'p':
            field = nameOfLevel(event.level);
            break;
        case 't':
            field = std::to_string(static_cast<long>(syscall(SYS_gettid)));
            break;
        case 'c':
            // Example: %c{2} on "a.b.c" gives "b.c". No option, or an option that reads as 0,
            // keeps the full name.
            field = lastParts(utf16ToOs(event.logger), option.empty() ? 0 : std::atoi(option.c_str()));
            break;
        case 'F':
            field = event.sourcePath ? event.sourcePath : "?";
            break;
        case 'L':
            field = event.line ? event.line : "?";
            break;
        case 'm':
            field = utf16ToOs(event.message);
            break;
        case 'n':
            field = "\n";
            break;
        case '%':
            field = "%";
            break;
        default:
            // An unknown conversion is echoed as '%' plus the letter, so a mistyped pattern still
            // shows up in the output.
            field = std::string("%") + conv;
            break;
        }
        // A maximum width keeps the end of the field, as log layouts do.
        if (maxWidth != std::string::npos && field.size() > maxWidth)
            field = field.substr(field.size() - maxWidth);
        if (field.size() < minWidth) {
            if (left)
                field.append(minWidth - field.size(), ' ');
            else
                field.insert(0, minWidth - field.size(), ' ');
        }
        out += field;
    }
    return out;
}

void Appender::append(const LogEvent &event)
{
    std::string text = layout.render(event);
    // Every line ends with a line feed, whether or not the pattern has %n.
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
    // Rendering happens before the lock. The lock only serialises writes to the file, so lines
    // from different threads never interleave.
    std::lock_guard guard(mutex);
    if (!file)
        return;
    std::fwrite(text.data(), 1, text.size(), file);
    if (immediateFlush)
        std::fflush(file);
}

namespace {

int32_t isEnabledOp(vxLogger *l, int32_t level)
{
    auto *logger = static_cast<Logger *>(l);
    // The effective level is the logger's own, then the nearest ancestor's explicit level, then
    // root's, then INFO. The request passes when it is at or above that level in the numeric order
    // of the VX_LOG_ constants.
    int32_t effective = loadLevel(logger->level);
    if (!effective)
        effective = loadLevel(logger->inheritedLevel);
    if (!effective)
        effective = loadLevel(logger->service->root.level);
    if (!effective)
        effective = VX_LOG_INFO;
    return effective <= level ? 1 : 0;
}

char16_t *formatOp(vxLogger *, uint32_t, const char16_t *format, int32_t length, va_list args)
{
    // The result is malloc'd and NUL-terminated, and nullptr on any failure; writeOp frees the
    // message it is given.
    if (!format)
        return nullptr;
    std::u16string text;
    if (formatInto(text, viewOf(format, length), args) != VX_OK)
        return nullptr;
    auto *message = static_cast<char16_t *>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (!message)
        return nullptr;
    std::memcpy(message, text.data(), text.size() * sizeof(char16_t));
    message[text.size()] = u'\0';
    return message;
}

vxStatus writeOp(vxLogger *l, int32_t level, void *, void *, void *, const char *line, const char *sourcePath,
                 int32_t encoding, char16_t *message, void *)
{
    auto *logger = static_cast<Logger *>(l);
    LogService *service = logger->service;
    std::u16string text;
    if (message) {
        // UTF-16 or 0 reads the buffer as char16_t. Any other encoding treats it as NUL-terminated
        // bytes in the OS encoding. The buffer is freed in every case.
        if (encoding == VX_ENC_UTF16 || encoding == 0)
            text = message;
        else
            text = osToUtf16(reinterpret_cast<const char *>(message));
    }
    std::free(message);

    LogEvent event{logger->name, level, text, line, sourcePath};
    // Appenders are copied as shared_ptrs under the lock and written after it is released. A
    // reconfigure in another thread then cannot free one mid-write, and slow file output does not
    // hold other loggers.
    std::vector<std::shared_ptr<Appender>> targets;
    vxLogCapture capture;
    void *captureData;
    {
        std::lock_guard guard(service->mutex);
        // The logger's appenders, then its ancestors' while each is additive, then the root's.
        Logger *current = logger;
        std::u16string_view name = logger->name;
        while (true) {
            targets.insert(targets.end(), current->appenders.begin(), current->appenders.end());
            if (!current->additive || current == &service->root)
                break;
            Logger *parent = nullptr;
            // Trims the name one dot at a time until it hits a logger that exists. Example:
            // "a.b.c" with only "a" registered skips "a.b" and lands on "a"; with no dots left,
            // the parent is root.
            while (!parent) {
                size_t dot = name.rfind(u'.');
                if (dot == std::u16string_view::npos) {
                    parent = &service->root;
                    break;
                }
                name = name.substr(0, dot);
                parent = service->find(name);
            }
            current = parent;
        }
        // The callback is copied under the lock, so a concurrent setCaptureOp cannot tear the
        // callback apart from its data.
        capture = service->capture;
        captureData = service->captureData;
    }
    for (auto &appender : targets)
        appender->append(event);
    if (capture)
        capture(captureData, logger->name.c_str(), level, text.c_str(), static_cast<int32_t>(text.size()));
    return VX_OK;
}

const vxLoggerOps loggerOps = {isEnabledOp, formatOp, writeOp};

vxLogger *getLoggerOp(vxLogService *s, const char16_t *name, int32_t length)
{
    auto *service = static_cast<LogService *>(s);
    if (!name)
        return nullptr;
    std::lock_guard guard(service->mutex);
    // An allocation failure while creating a logger becomes nullptr instead of an exception
    // crossing the C interface.
    try {
        return service->findOrCreate(viewOf(name, length));
    } catch (...) {
        return nullptr;
    }
}

vxStatus getLoggersOp(vxLogService *s, const vxLoggerRequest *requests, int32_t count, vxLogger **out)
{
    // The first nullptr, including one from a null name, stops the loop with VX_E_NOMEM; entries
    // before it stay filled.
    if (count < 0 || (count > 0 && (!requests || !out)))
        return VX_E_INVALID_PARM;
    for (int32_t i = 0; i < count; ++i) {
        out[i] = getLoggerOp(s, requests[i].name, requests[i].nameLength);
        if (!out[i])
            return VX_E_NOMEM;
    }
    return VX_OK;
}

vxStatus configureOp(vxLogService *s, vxLogReader *reader)
{
    auto *service = static_cast<LogService *>(s);
    if (!reader || !reader->table || !reader->table->read)
        return VX_E_INVALID_PARM;
    const vxLogReaderTable *table = reader->table;
    // The reader's optional open and info run first, and a nonzero status from either returns at
    // once, before any read.
    if (table->open)
        if (vxStatus status = table->open(reader))
            return status;
    if (table->info) {
        int32_t info = 0;
        if (vxStatus status = table->info(reader, nullptr, nullptr, nullptr, nullptr, &info))
            return status;
    }
    std::string xml;
    while (true) {
        const char *piece = nullptr;
        int64_t length = 0;
        vxStatus status = table->read(reader, &piece, &length);
        // Data is appended before the status is checked, so a final piece that comes with
        // VX_E_END_OF_DATA is kept.
        if (piece && length > 0)
            xml.append(piece, static_cast<size_t>(length));
        if (status == VX_E_END_OF_DATA)
            break;
        if (status != VX_OK)
            return status;
        if (!piece || length <= 0)
            break;   // a reader that has nothing more but does not say so
    }
    return service->applyXml(xml);
}

vxStatus configureFileOp(vxLogService *s, const char *path)
{
    auto *service = static_cast<LogService *>(s);
    if (!path)
        return VX_E_INVALID_PARM;
    // The whole file is read in binary mode, with no text translation. A file that cannot be
    // opened gives VX_E_NOT_FOUND.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return VX_E_NOT_FOUND;
    std::stringstream text;
    text << in.rdbuf();
    return service->applyXml(text.str());
}

vxStatus setLevelOp(vxLogService *s, const char16_t *name, int32_t length, int32_t level)
{
    auto *service = static_cast<LogService *>(s);
    if (level < 0 || level > VX_LOG_OFF)
        return VX_E_INVALID_PARM;
    std::lock_guard guard(service->mutex);
    std::u16string_view key = name ? viewOf(name, length) : std::u16string_view();
    // An empty name or "root" targets root. Any other name is created if absent, so a level can be
    // set before code first asks for that logger.
    Logger *logger = key.empty() || key == u"root" ? &service->root : service->findOrCreate(key);
    storeLevel(logger->level, level);
    // Descendants cache their ancestors' levels, so every inherited level is recomputed after the
    // change.
    service->refreshInherited();
    return VX_OK;
}

void setCaptureOp(vxLogService *s, vxLogCapture capture, void *userData)
{
    auto *service = static_cast<LogService *>(s);
    std::lock_guard guard(service->mutex);
    service->capture = capture;
    service->captureData = userData;
}

const vxLogServiceOps logServiceOps = {getLoggerOp, getLoggersOp, configureOp, configureFileOp, setLevelOp,
                                       setCaptureOp};

}  // namespace

LogService::LogService(Kernel *owner) : kernel(owner)
{
    ops = &logServiceOps;
    root.ops = &loggerOps;
    root.service = this;
    // Root lives in the service, not in the loggers map. Level 0 means no explicit level, so root
    // starts out deferring to the INFO default.
    root.level = 0;
    root.inheritedLevel = 0;
}

LogService::~LogService() = default;

Logger *LogService::find(std::u16string_view name)
{
    // Exact match only. Root is not in the map, so find never returns it.
    auto found = loggers.find(std::u16string(name));
    return found == loggers.end() ? nullptr : found->second.get();
}

int32_t LogService::inheritedFor(std::u16string_view name)
{
    // Tries the name's prefixes from longest to shortest and returns the first existing ancestor
    // with a nonzero explicit level. Root is not consulted, and 0 leaves the fallback to
    // isEnabledOp. Example: "a.b.c" with "a" at WARN and no "a.b" gives WARN.
    while (true) {
        size_t dot = name.rfind(u'.');
        if (dot == std::u16string_view::npos)
            return 0;
        name = name.substr(0, dot);
        if (Logger *ancestor = find(name); ancestor && ancestor->level)
            return ancestor->level;
    }
}

Logger *LogService::findOrCreate(std::u16string_view name)
{
    // Every caller holds the service mutex. Loggers are held by unique_ptr, so the address handed
    // out as a vxLogger stays fixed as the map grows.
    if (Logger *existing = find(name))
        return existing;
    auto logger = std::make_unique<Logger>();
    logger->ops = &loggerOps;
    logger->service = this;
    logger->name = std::u16string(name);
    logger->level = 0;
    logger->inheritedLevel = inheritedFor(name);
    Logger *raw = logger.get();
    loggers.emplace(raw->name, std::move(logger));
    return raw;
}

void LogService::refreshInherited()
{
    // Runs over every logger, because changing one explicit level can change the cached inherited
    // level of any descendant.
    for (auto &[name, logger] : loggers)
        storeLevel(logger->inheritedLevel, inheritedFor(name));
}

void LogService::resetConfiguration()
{
    // Loggers are reset, not removed, so pointers already handed out stay usable. Root is reset
    // apart from them because it is not in the map.
    for (auto &[name, logger] : loggers) {
        logger->appenders.clear();
        logger->additive = true;
        storeLevel(logger->level, 0);
    }
    root.appenders.clear();
    storeLevel(root.level, 0);
    refreshInherited();
}

std::unique_ptr<LogService> makeLogService(Kernel *kernel) { return std::make_unique<LogService>(kernel); }
vxLogService *logServiceOf(Kernel *kernel) { return kernel->log.get(); }

}  // namespace vx
