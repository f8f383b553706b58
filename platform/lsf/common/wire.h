// Framing of the local batch service's socket protocol, shared by the client
// library, the service and lsfctl.
//
// A frame is a 4-byte little-endian length and that many bytes of body. A body
// is a 4-byte little-endian field count, then each field as a 4-byte
// little-endian length and its bytes. A request's first field is the
// operation; a reply's first two fields are the batch and LIM error numbers
// (both "0" on success), then the operation's results, or one text saying
// what went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lsflocal {

using Message = std::vector<std::string>;

constexpr uint32_t kMaxRequest = 4u << 20;   // bytes in the body of a request: the service reads no more
constexpr uint32_t kMaxAnswer = 256u << 20;  // bytes in the body of an answer: a client reads no more
constexpr uint32_t kMaxFields = 4u << 20;    // fields in one message

std::string encodeMessage(const Message &msg);   // body with its frame length in front
// Decodes one body (without the frame length); nullopt when it is malformed.
std::optional<Message> decodeBody(std::string_view body);
// The same as views of the body's fields, without a string per field (out is reused); false when malformed.
bool decodeFields(std::string_view body, std::vector<std::string_view> &out);

// Blocking helpers on a connected stream socket; false on any failure, a body longer than an answer may be
// included.
bool writeFrame(int fd, const Message &msg);
bool readFrame(int fd, Message &msg);

// The 4-byte little-endian number (a length or a count) at p.
inline uint32_t getU32(const char *p) {
    auto u = reinterpret_cast<const unsigned char *>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

// Strict decimal parsing of a whole field.
bool parseInt64(std::string_view text, int64_t &out);
bool parseInt32(std::string_view text, int32_t &out);

std::string joinList(const std::vector<std::string> &items, char sep);
std::vector<std::string> splitList(std::string_view text, char sep);

}  // namespace lsflocal
