// Loggers: a dotted hierarchy with own and inherited levels, appenders with pattern layouts.
#pragma once

#include <cstdio>

#include "kernel_impl.h"

namespace vx {

// What an appender is given for one line.
struct LogEvent {
    std::u16string_view logger;
    int32_t level;
    std::u16string_view message;
    const char *line;
    const char *sourcePath;
};

struct PatternLayout {
    std::string pattern = "%m%n";
    std::string render(const LogEvent &event) const;
};

struct Appender {
    std::string name;
    PatternLayout layout;
    FILE *file = nullptr;        // stdout for a console appender
    bool ownsFile = false;
    bool immediateFlush = true;
    std::mutex mutex;
    ~Appender()
    {
        if (ownsFile && file)
            std::fclose(file);
    }
    void append(const LogEvent &event);
};

struct LogService;

struct Logger : vxLogger {
    LogService *service = nullptr;
    std::u16string name;
    std::vector<std::shared_ptr<Appender>> appenders;
    bool additive = true;
};

struct LogService : vxLogService {
    explicit LogService(Kernel *owner);
    ~LogService();

    Kernel *kernel;
    std::recursive_mutex mutex;
    std::map<std::u16string, std::unique_ptr<Logger>> loggers;   // by exact name
    Logger root;                                                  // name ""
    vxLogCapture capture = nullptr;
    void *captureData = nullptr;

    Logger *find(std::u16string_view name);            // under mutex
    Logger *findOrCreate(std::u16string_view name);    // under mutex
    void refreshInherited();                           // under mutex: every logger's inherited level
    int32_t inheritedFor(std::u16string_view name);    // under mutex
    void resetConfiguration();                         // under mutex: no appenders, no levels
    vxStatus applyXml(std::string_view xml);           // the configurator
};

// Level names and their values (1 all .. 8 off); 0 for an unknown name.
int32_t levelOfName(std::string_view name);
const char *nameOfLevel(int32_t level);

// An atomic read or write of a logger's level fields, which isEnabled reads without the lock.
inline int32_t loadLevel(const int32_t &field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
inline void storeLevel(int32_t &field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_RELAXED); }

}  // namespace vx
