// Text conversions of the metadata client: the repository file is UTF-8, the kernel's text UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace metaq {

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
// A counted kernel text; a length of 0 or less with a text reads up to its NUL when `nulTerminated` is set.
std::u16string_view counted(const char16_t *text, int32_t length, bool nulTerminated = false);
// The five characters that XML gives entities, replaced by them.
std::string escapeXml(std::string_view text);

} // namespace metaq
