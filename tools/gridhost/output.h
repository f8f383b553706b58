// Output: plain lines, or one JSON object per command with --json.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vxkernel.h"

namespace gridhost {

std::string jsonQuote(const std::string &text);

// A JSON object built field by field; values are given already encoded (jsonQuote for texts).
class JsonObject {
public:
    JsonObject &add(const std::string &key, const std::string &encodedValue);
    JsonObject &text(const std::string &key, const std::string &value) { return add(key, jsonQuote(value)); }
    std::string str() const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The status and its catalogue text as the fields "status" and "statusText".
JsonObject &addStatus(JsonObject &json, vxKernel *kernel, vxStatus status);

}  // namespace gridhost
