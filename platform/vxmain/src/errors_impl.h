// Error contexts: the reports and lines they received.
#pragma once

#include <deque>

#include "kernel_impl.h"

namespace vx {

struct ErrorContext : vxErrorContext, KernelObject {
    ErrorContext(Kernel *owner, bool isDefault);

    struct Report {
        int32_t severity;
        vxStatus status;
        std::u16string text;
    };
    std::mutex mutex;
    std::deque<Report> reports;
    std::deque<std::u16string> lines;
    bool isDefault;
    bool echo;
};

}  // namespace vx
