// A plug-in context whose log callback keeps every line, for tests that call the plug-in's routines directly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "plugin.h"

// lines keeps every (level, text) pair in arrival order.
struct logCapture {
    std::vector<std::pair<int, std::string>> lines;
    pluginContext plugin{};

    // userData points at this object, so a logCapture must stay where it was built while its
    // context is in use: a copy would still feed the original's lines.
    logCapture() {
        plugin.provider.headerSize = PROVIDER_HEADER_SIZE;
        plugin.provider.userData = this;
        plugin.provider.logCallback = &logCapture::record;
    }
    providerContext *context() { return &plugin.provider; }

    bool has(int level, const std::string &line) const {
        for (const auto &[l, text] : lines)
            if (l == level && text == line)
                return true;
        return false;
    }
    // rfind with position 0 is a starts-with test, and the level is ignored.
    bool hasPrefix(const std::string &prefix) const {
        for (const auto &entry : lines)
            if (entry.second.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    static void record(void *userData, int32_t level, const providerText *message) {
        auto *self = static_cast<logCapture *>(userData);
        // The text is built from pointer and length, so the message need not be null-terminated.
        self->lines.emplace_back(level, std::string(message->text, static_cast<size_t>(message->length)));
    }
};
