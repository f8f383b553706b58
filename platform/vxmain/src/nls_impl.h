// NLS on iconv: encoding ids, the locale's code set, transcoders.
#pragma once

#include "kernel_impl.h"

namespace vx {

struct Nls : vxNls {
    explicit Nls(Kernel *owner);
    ~Nls();
    Nls(const Nls &) = delete;
    Nls &operator=(const Nls &) = delete;
    Kernel *kernel;
    int32_t cei;   // the OS encoding: the locale's code set
    // The converters convertedSize counts with: one per pair of encodings, opened at its first use and kept.
    struct sizeConverter {
        int32_t from, to;
        void *cd;   // iconv_t
    };
    std::mutex sizeMutex;
    std::vector<sizeConverter> sizeConverters;
};

// The iconv name of an encoding id, or NULL for an unknown id.
const char *iconvName(int32_t encoding);
// Converts bytes between two encodings; VX_E_BAD_FORMAT for input that has no form in the target.
vxStatus convertBytes(int32_t from, int32_t to, std::string_view in, std::string &out);

}  // namespace vx
