// Log lines and string copies.
#include <cstdio>
#include <cstring>

#include "plugin.h"

namespace {
constexpr size_t lineCapacity = 4096; // one line: at most 4095 bytes and its terminator
}

void logMessage(providerContext *context, int32_t level, const char *format, ...) {
    if (context == nullptr || context->logCallback == nullptr)
        return;
    auto *line = static_cast<char *>(plugAlloc(lineCapacity));
    if (line == nullptr)
        return; // the line is dropped
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, lineCapacity, format, args);
    va_end(args);
    line[lineCapacity - 1] = '\0';
    providerText message{line, static_cast<int32_t>(std::strlen(line))};
    context->logCallback(context->userData, level, &message);
    plugFree(line);
}

char *dupString(providerContext *context, const char *text) {
    if (text == nullptr)
        return nullptr;
    size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(plugAlloc(size));
    if (copy == nullptr) {
        logMessage(context, lsfplug::logInfo, "Cannot allocate memory for string %s", text);
        return nullptr;
    }
    std::memcpy(copy, text, size);
    return copy;
}
