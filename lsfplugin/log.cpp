// Log lines and string copies.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "plugin.h"

namespace {
constexpr size_t lineCapacity = 4096; // one line: at most 4095 bytes and its terminator

// A line written directive by directive; what goes beyond its capacity is cut off.
struct lineWriter {
    char *line;
    size_t used = 0;

    void text(const char *from, size_t n) {
        n = std::min(n, lineCapacity - 1 - used);
        std::memcpy(line + used, from, n);
        used += n;
    }
    template <class T> void value(const char *directive, T v) {
        int n = std::snprintf(line + used, lineCapacity - used, directive, v);
        if (n > 0)
            used = std::min(used + static_cast<size_t>(n), lineCapacity - 1);
    }
};

// vsnprintf, except that %p writes the pointer's hexadecimal digits without a prefix, padded to the pointer's
// width, as the kernel's formatter does: a line's "0x%p" shows one prefix.
void formatLine(char *line, const char *format, va_list args) {
    lineWriter out{line};
    for (const char *p = format; *p;) {
        if (*p != '%') {
            const char *next = std::strchr(p, '%');
            size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
            out.text(p, n);
            p += n;
            continue;
        }
        char directive[48] = "%";
        size_t k = 1;
        auto keep = [&](char c) {
            if (k < sizeof directive - 4)
                directive[k++] = c;
        };
        auto number = [&]() {
            if (*p == '*') {
                ++p;
                char digits[16];
                std::snprintf(digits, sizeof digits, "%d", va_arg(args, int));
                for (const char *d = digits; *d; ++d)
                    keep(*d);
                return;
            }
            while (*p >= '0' && *p <= '9')
                keep(*p++);
        };
        for (++p; *p && std::strchr("-+ #0", *p); ++p)
            keep(*p);
        number();
        if (*p == '.') {
            keep(*p++);
            number();
        }
        char length[3] = {};
        for (size_t l = 0; *p && std::strchr("hlLzjt", *p); ++p)
            if (l < 2)
                length[l++] = *p;
        char conversion = *p ? *p++ : '\0';
        for (const char *c = length; *c; ++c)
            keep(*c);
        if (conversion != '\0')
            keep(conversion);
        directive[k] = '\0';
        bool wide = length[0] == 'l' || length[0] == 'z' || length[0] == 'j' || length[0] == 't';
        bool longLong = length[0] == 'l' && length[1] == 'l';
        switch (conversion) {
        case 'd':
        case 'i':
            if (longLong)
                out.value(directive, va_arg(args, long long));
            else if (wide)
                out.value(directive, va_arg(args, long));
            else
                out.value(directive, va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (longLong)
                out.value(directive, va_arg(args, unsigned long long));
            else if (wide)
                out.value(directive, va_arg(args, unsigned long));
            else
                out.value(directive, va_arg(args, unsigned));
            break;
        case 'c':
            out.value(directive, va_arg(args, int));
            break;
        case 's':
            out.value(directive, va_arg(args, const char *));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length[0] == 'L')
                out.value(directive, va_arg(args, long double));
            else
                out.value(directive, va_arg(args, double));
            break;
        case 'p': {
            char digits[2 * sizeof(void *) + 1];
            std::snprintf(digits, sizeof digits, "%0*llX", static_cast<int>(2 * sizeof(void *)),
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void *))));
            out.text(digits, std::strlen(digits));
            break;
        }
        case '%':
            out.text("%", 1);
            break;
        default: // not a directive the plug-in writes: shown as it stands
            out.text(directive, k);
            break;
        }
    }
    line[out.used] = '\0';
}
} // namespace

void logMessage(providerContext *context, int32_t level, const char *format, ...) {
    if (context == nullptr || context->logCallback == nullptr)
        return;
    auto *line = static_cast<char *>(plugAlloc(lineCapacity));
    if (line == nullptr)
        return; // the line is dropped
    va_list args;
    va_start(args, format);
    formatLine(line, format, args);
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
