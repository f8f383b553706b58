/*
 * Encodes and decodes the length-prefixed frames laid out in wire.h and moves them over a blocking
 * socket. writeFrame encodes a Message and sends it whole. readFrame reads the 4-byte length, then
 * the body, then calls decodeBody, which copies the views from decodeFields into strings. The rest
 * parses strict decimals and joins or splits separator lists held in fields.
 */
#include "wire.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace lsflocal {

namespace {

void putU32(std::string &out, uint32_t v) {
    char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    out.append(b, 4);
}

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE, and a short
        // send continues from where it stopped.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool readAll(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

}  // namespace

std::string encodeMessage(const Message &msg) {
    // total counts the field-count word and a length word per field, but not the frame's own
    // length. Example: {"ab",""} gives 4 + 6 + 4 = 14, so 18 bytes in all.
    size_t total = 4;
    for (const auto &f : msg) total += 4 + f.size();
    std::string out;
    out.reserve(total + 4);
    putU32(out, uint32_t(total));
    putU32(out, uint32_t(msg.size()));
    for (const auto &f : msg) {
        putU32(out, uint32_t(f.size()));
        out.append(f);
    }
    return out;
}

bool decodeFields(std::string_view body, std::vector<std::string_view> &out) {
    out.clear();
    if (body.size() < 4) return false;
    uint32_t count = getU32(body.data());
    // Each field needs at least its 4-byte length, so a count above (size-4)/4 cannot fit and is
    // rejected before reserve allocates for it.
    if (count > kMaxFields || count > (body.size() - 4) / 4) return false;
    out.reserve(count);
    size_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (body.size() - pos < 4) return false;
        uint32_t len = getU32(body.data() + pos);
        pos += 4;
        if (len > body.size() - pos) return false;
        out.push_back(body.substr(pos, len));
        pos += len;
    }
    return pos == body.size();
}

std::optional<Message> decodeBody(std::string_view body) {
    std::vector<std::string_view> fields;
    if (!decodeFields(body, fields)) return std::nullopt;
    return Message(fields.begin(), fields.end());
}

bool writeFrame(int fd, const Message &msg) {
    std::string data = encodeMessage(msg);
    // The limit applies to the body, which is the encoded size without its 4-byte length.
    if (data.size() - 4 > kMaxAnswer) return false;
    return writeAll(fd, data.data(), data.size());
}

bool readFrame(int fd, Message &msg) {
    char head[4];
    if (!readAll(fd, head, 4)) return false;
    uint32_t len = getU32(head);
    if (len > kMaxAnswer) return false;
    std::string body(len, '\0');
    if (!readAll(fd, body.data(), len)) return false;
    auto decoded = decodeBody(body);
    if (!decoded) return false;
    msg = std::move(*decoded);
    return true;
}

bool parseInt64(std::string_view text, int64_t &out) {
    // "-9223372036854775808", the longest valid text, is 20 characters, so longer input is
    // rejected before any digit is read.
    if (text.empty() || text.size() > 20) return false;
    bool negative = text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        unsigned digit = unsigned(c) - unsigned('0');
        // The unsigned subtraction wraps characters below '0' to large values. So one comparison
        // rejects every non-digit, including a second '-' or a '+'.
        if (digit > 9 || __builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, digit, &v)) return false;
    }
    // The magnitude may reach 2^63 only when negative, and 0 - v in uint64_t then converts to
    // INT64_MIN.
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (v > limit) return false;
    out = negative ? int64_t(0 - v) : int64_t(v);
    return true;
}

bool parseInt32(std::string_view text, int32_t &out) {
    int64_t v;
    if (!parseInt64(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = int32_t(v);
    return true;
}

std::string joinList(const std::vector<std::string> &items, char sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(sep);
        out += items[i];
    }
    return out;
}

std::vector<std::string> splitList(std::string_view text, char sep) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t p = text.find(sep, start);
        // Empty text gives no items. An empty item appears between adjacent separators or at
        // either end: ",a," gives "", "a", "".
        out.emplace_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

}  // namespace lsflocal
