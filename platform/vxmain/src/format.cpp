// The kernel's formatter: C directives for numbers, UTF-16 and 8-bit texts, counted or NUL-terminated.
#include <cstdio>
#include <cstring>

#include "kernel_impl.h"

namespace vx {
namespace {

// Each byte becomes one UTF-16 unit, read as unsigned so that bytes above 0x7F map to
// U+0080–U+00FF. It receives only snprintf output.
void appendAscii(std::u16string &out, const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        out.push_back(static_cast<unsigned char>(text[i]));
}

void pad(std::u16string &out, size_t count, char16_t fill = u' ') { out.append(count, fill); }

// Places a text in its field: width and left justification.
void appendField(std::u16string &out, std::u16string_view text, int width, bool left)
{
    // A width of zero or less means no padding. Example: "ab" with width 5 gives "   ab", or "ab
    // " when left-justified.
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    if (!left && text.size() < w)
        pad(out, w - text.size());
    out.append(text);
    if (left && text.size() < w)
        pad(out, w - text.size());
}

size_t length16(const char16_t *text)
{
    // Requires a NUL-terminated text.
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

}  // namespace

vxStatus formatInto(std::u16string &out, std::u16string_view fmt, va_list args)
{
    // Output is appended to out, never cleared. On VX_E_BAD_FORMAT, out may already hold the text
    // produced before the failing directive.
    size_t i = 0;
    while (i < fmt.size()) {
        char16_t c = fmt[i++];
        if (c != u'%') {
            out.push_back(c);
            continue;
        }
        // A lone % at the very end is kept literally.
        if (i >= fmt.size()) {
            out.push_back(u'%');
            break;
        }
        // Flags.
        std::string flags;
        // Flags are kept verbatim so they can be replayed into the narrow directive given to
        // snprintf.
        while (i < fmt.size() && (fmt[i] == u'-' || fmt[i] == u'+' || fmt[i] == u' ' || fmt[i] == u'#' || fmt[i] == u'0'))
            flags.push_back(static_cast<char>(fmt[i++]));
        bool left = flags.find('-') != std::string::npos;
        // Width: digits, or * which for a text directive is the text's length.
        int width = -1;
        bool starWidth = false;
        if (i < fmt.size() && fmt[i] == u'*') {
            starWidth = true;
            ++i;
        } else {
            while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') {
                // Digits accumulate left to right: "12" gives 1, then 12. A width of -1 means none
                // was given.
                width = (width < 0 ? 0 : width) * 10 + (fmt[i++] - u'0');
            }
        }
        int precision = -1;
        bool starPrecision = false;
        if (i < fmt.size() && fmt[i] == u'.') {
            ++i;
            // A bare "." with no digits means precision zero, as in C.
            precision = 0;
            if (i < fmt.size() && fmt[i] == u'*') {
                starPrecision = true;
                ++i;
            } else {
                while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9')
                    precision = precision * 10 + (fmt[i++] - u'0');
            }
        }
        // Length modifiers.
        std::string lengthMod;
        while (i < fmt.size() && (fmt[i] == u'h' || fmt[i] == u'l' || fmt[i] == u'z' || fmt[i] == u'j' ||
                                  fmt[i] == u't' || fmt[i] == u'L' || fmt[i] == u'q'))
            lengthMod.push_back(static_cast<char>(fmt[i++]));
        // A directive cut off by the end of the template is dropped, and nothing is emitted for
        // it.
        if (i >= fmt.size())
            break;
        char16_t conv = fmt[i++];

        if (conv == u's' || conv == u'S') {
            // %*s and %.*s: an int32 length, then the text. %hs: 8-bit text in the OS encoding.
            bool narrow = lengthMod == "h" || lengthMod == "hh" || conv == u'S';
            int32_t count = -1;
            // Either star consumes one int32, taken as the text's length, before the pointer is
            // read. So "%.*s" reads a length and then a text.
            if (starWidth || starPrecision)
                count = va_arg(args, int32_t);
            // A literal precision such as "%.3s" caps the length at 3.
            if (!starWidth && precision >= 0 && !starPrecision)
                count = precision;
            std::u16string text;
            if (narrow) {
                const char *p = va_arg(args, const char *);
                // A count of zero yields empty text even for a null pointer; otherwise a null
                // pointer prints "(null)". The 8-bit path uses strnlen, so it also stops at a NUL
                // inside the count.
                if (count == 0)
                    text.clear();
                else if (!p)
                    text = u"(null)";
                else if (count >= 0)
                    text = osToUtf16(std::string_view(p, strnlen(p, static_cast<size_t>(count))));
                else
                    text = osToUtf16(p);
            } else {
                const char16_t *p = va_arg(args, const char16_t *);
                if (count == 0)
                    text.clear();
                else if (!p)
                    text = u"(null)";
                else if (count >= 0)
                    text.assign(p, static_cast<size_t>(count));
                else
                    text.assign(p, length16(p));
            }
            // A star width was the text's length, not a field width, so no padding is applied.
            appendField(out, text, starWidth ? -1 : width, left);
            continue;
        }
        if (conv == u'%') {
            // "%%" writes one % and consumes no argument; any flags or width between the two signs
            // are ignored.
            out.push_back(u'%');
            continue;
        }
        // Width is read before precision, matching the order of C's variadic arguments.
        if (starWidth)
            width = va_arg(args, int);
        if (starPrecision)
            precision = va_arg(args, int);
        // A negative star width means left justification with its absolute value, as in C. A
        // negative star precision stays below zero and is left out of the spec, so it counts as
        // absent.
        if (width < 0 && starWidth) {
            left = true;
            width = -width;
        }

        // Numbers and characters go through the C library with an equivalent narrow directive.
        std::string spec = "%" + flags;
        // Example: "%-5ld" builds the spec "%-5", and the integer case then appends "l" and 'd'.
        if (width >= 0)
            spec += std::to_string(width);
        if (precision >= 0)
            spec += "." + std::to_string(precision);
        char buffer[512];
        int n = 0;
        switch (conv) {
        case u'd':
        case u'i':
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            char cc = static_cast<char>(conv);
            if (lengthMod == "ll" || lengthMod == "q" || lengthMod == "j") {
                long long v = va_arg(args, long long);
                n = std::snprintf(buffer, sizeof buffer, (spec + "ll" + cc).c_str(), v);
            } else if (lengthMod == "l" || lengthMod == "z" || lengthMod == "t") {
                long v = va_arg(args, long);
                n = std::snprintf(buffer, sizeof buffer, (spec + "l" + cc).c_str(), v);
            } else if (lengthMod == "h") {
                // h and hh values arrive promoted to int through the variable arguments. They are
                // read as int and narrowed by snprintf's own modifier.
                int v = va_arg(args, int);
                n = std::snprintf(buffer, sizeof buffer, (spec + "h" + cc).c_str(), v);
            } else if (lengthMod == "hh") {
                int v = va_arg(args, int);
                n = std::snprintf(buffer, sizeof buffer, (spec + "hh" + cc).c_str(), v);
            } else {
                int v = va_arg(args, int);
                n = std::snprintf(buffer, sizeof buffer, (spec + cc).c_str(), v);
            }
            break;
        }
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G': {
            char cc = static_cast<char>(conv);
            if (lengthMod == "L") {
                long double v = va_arg(args, long double);
                n = std::snprintf(buffer, sizeof buffer, (spec + "L" + cc).c_str(), v);
            } else {
                double v = va_arg(args, double);
                n = std::snprintf(buffer, sizeof buffer, (spec + cc).c_str(), v);
            }
            break;
        }
        case u'p': {
            // Pointers print as hexadecimal digits without a prefix, padded to the pointer's width.
            void *v = va_arg(args, void *);
            // Example: with 8-byte pointers the directive is "%016llX", so every pointer prints 16
            // uppercase digits. Flags and precision are ignored; the width only pads through
            // appendField.
            n = std::snprintf(buffer, sizeof buffer, "%0*llX", static_cast<int>(sizeof(void *) * 2),
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
            appendField(out, std::u16string(buffer, buffer + n), width, left);
            continue;
        }
        case u'c':
        case u'C': {
            int v = va_arg(args, int);
            char16_t unit = static_cast<char16_t>(v);
            // By default the int is taken as one UTF-16 unit; %hc and %C keep only its low byte.
            if (lengthMod == "h" || conv == u'C')
                unit = static_cast<unsigned char>(v);
            appendField(out, std::u16string_view(&unit, 1), width, left);
            continue;
        }
        default:
            // An unknown directive stands for itself.
            out.push_back(u'%');
            out.push_back(conv);
            continue;
        }
        if (n < 0)
            return VX_E_BAD_FORMAT;
        // snprintf returns the untruncated length, so the copy is clipped to the 511 characters
        // the buffer holds.
        appendAscii(out, buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
    }
    return VX_OK;
}

vxStatus kernelFormatImpl(vxKernel *, const char16_t *format, int32_t formatLength, char16_t *out, int32_t capacity,
                          int32_t *outLength, va_list args)
{
    // out may be null only when capacity is zero.
    if (!format || capacity < 0 || (!out && capacity > 0))
        return VX_E_INVALID_PARM;
    std::u16string text;
    if (vxStatus status = formatInto(text, viewOf(format, formatLength), args))
        return status;
    auto length = static_cast<int32_t>(text.size());
    if (outLength)
        *outLength = length;
    // outLength has already received the length, and nothing is written.
    if (capacity == 0)
        return VX_OK;   // measuring only
    if (length + 1 > capacity) {
        // As much as fits, terminated, and the length it needs.
        std::memcpy(out, text.data(), static_cast<size_t>(capacity - 1) * 2);
        out[capacity - 1] = u'\0';
        return VX_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, text.data(), text.size() * 2);
    out[length] = u'\0';
    return VX_OK;
}

}  // namespace vx
