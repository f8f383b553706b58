// Log lines and string copies.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plugin.h"

namespace {
constexpr size_t lineCapacity = 4096; // one line: at most 4095 bytes and its terminator

// glibc's %p writes its own "0x": a format's "0x%p" is copied as "%p", so that the line shows one prefix.
void copyFormat(char *to, const char *format) {
    while (*format) {
        if (std::strncmp(format, "0x%p", 4) == 0)
            format += 2;
        *to++ = *format++;
    }
    *to = '\0';
}
} // namespace

void logMessage(providerContext *context, int32_t level, const char *format, ...) {
    if (context == nullptr || context->logCallback == nullptr)
        return;
    // The line, then the format as it is handed to vsnprintf.
    auto *line = static_cast<char *>(plugAlloc(lineCapacity + std::strlen(format) + 1));
    if (line == nullptr)
        return; // the line is dropped
    char *copied = line + lineCapacity;
    copyFormat(copied, format);
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, lineCapacity, copied, args);
    va_end(args);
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
