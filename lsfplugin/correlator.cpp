// The ARM correlator: Base64 text decoded into the fixed 512-byte buffer the batch request carries.
#include "jobs.h"

namespace {

// Value of a character of the standard Base64 alphabet, or -1.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// Groups of four characters give three bytes each; "=" in the third place ends the text with one byte from
// that group, "=" in the fourth place alone ends it with two. Anything else that is not of the alphabet, a
// group cut short, or more bytes than the buffer holds drops the whole correlator.
int32_t decodeCorrelator(const char *text, int32_t length, unsigned char *out) {
    if (text == nullptr || length <= 0)
        return -1;
    int32_t written = 0;
    auto put = [&](int value) {
        if (written >= correlatorSize)
            return false;
        out[written++] = static_cast<unsigned char>(value);
        return true;
    };
    int32_t at = 0;
    while (at < length) {
        if (length - at < 4)
            return -1; // a group cut short by the end of the text
        const auto *g = reinterpret_cast<const unsigned char *>(text + at);
        int a = base64Value(g[0]);
        int b = base64Value(g[1]);
        if (a < 0 || b < 0)
            return -1;
        if (g[2] == '=')
            return put((a << 2) | (b >> 4)) ? written : -1;
        int c = base64Value(g[2]);
        if (c < 0)
            return -1;
        if (g[3] == '=') {
            if (!put((a << 2) | (b >> 4)) || !put(((b & 0xf) << 4) | (c >> 2)))
                return -1;
            return written;
        }
        int d = base64Value(g[3]);
        if (d < 0)
            return -1;
        if (!put((a << 2) | (b >> 4)) || !put(((b & 0xf) << 4) | (c >> 2)) || !put(((c & 0x3) << 6) | d))
            return -1;
        at += 4;
    }
    return written;
}
