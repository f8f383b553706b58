/*
 * Builds JSON text by hand for --json output. jsonQuote escapes a text into a JSON string.
 * JsonObject keeps its fields in the order they were added and joins them in str. addStatus
 * appends the status code and its catalogue text as two string fields.
 */
#include "output.h"

#include <cstdio>

#include "host.h"

namespace gridhost {

std::string jsonQuote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

JsonObject &JsonObject::add(const std::string &key, const std::string &encodedValue)
{
    // Keys are not checked for duplicates: a key added twice is printed twice, in order.
    fields_.emplace_back(key, encodedValue);
    return *this;
}

std::string JsonObject::str() const
{
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i)
            out += ", ";
        out += jsonQuote(fields_[i].first) + ": " + fields_[i].second;
    }
    return out + "}";
}

JsonObject &addStatus(JsonObject &json, vxKernel *kernel, vxStatus status)
{
    return json.text("status", hexStatus(status)).text("statusText", statusText(kernel, status));
}

}  // namespace gridhost
