// The message catalogue: a text for every status the kernel, its extensions and the grid extension report.
#include <cstdio>
#include <unordered_map>

#include "kernel_impl.h"

namespace vx {
namespace {

// Builds the table once, on first call; C++ initialises a local static a single time even with
// concurrent callers. The views point at string literals, so every text handed out stays valid for
// the life of the program.
const std::unordered_map<vxStatus, std::u16string_view> &catalogue()
{
    // Some texts are templates with %.*s directives. When messageOf expands one through
    // formatInto, each directive takes an int32 length and then a pointer from the caller's
    // arguments, in that order.
    static const std::unordered_map<vxStatus, std::u16string_view> texts = {
        {0x00000000u, u"No error"},
        {0x803fc002u, u"Out of memory"},
        {0x803fc003u, u"Invalid parameter"},
        {0x803fc004u, u"Not found"},
        {0x803fc005u, u"An entry with this key already exists"},
        {0x803fc006u, u"The wait timed out"},
        {0x803fc009u, u"Operating system error"},
        {0x803fc064u, u"End of data"},
        {0x803fc065u, u"The data has an invalid format"},
        {0x803fc213u, u"Access violation"},
        {0x803fc214u, u"Bus error"},
        {0x803fc215u, u"Divide by zero"},
        {0x803fc216u, u"Illegal instruction"},
        {0x803fc217u, u"Stack overflow"},
        {0x803fc218u, u"Software exception"},
        {0x803fc268u, u"The buffer is too small"},
        {0x813fc108u, u"The authentication domain has no logins"},
        {0x80bfd144u, u"The password encoding method is not available"},
        {0x80bfd145u, u"The site key in VX_SITE_KEY is malformed: 32 bytes in hexadecimal or Base64 are expected"},
        {0x807ff00cu, u"The cipher algorithm is not available"},
        {0x807ff00du, u"The cipher handshake failed"},
        {0x807ff00eu, u"The data could not be deciphered"},
        {0x813fd094u, u"Java VM error"},
        {0x813fd095u, u"Java VM out of memory"},
        {0x81ffe801u, u"Cannot access job queue"},
        {0x81ffe802u, u"Cannot access job info"},
        {0x81ffe803u, u"Job failed to run"},
        {0x81ffe804u, u"Can not create thread"},
        {0x81ffe806u, u"Job exited abnormally"},
        {0x81ffe807u, u"An invalid grid resource was requested"},
        {0x81ffe808u, u"Grid not initialized"},
        {0x81ffe809u, u"Grid provider name does not match current provider"},
        {0x81ffe80au, u"Cannot find the grid provider module"},
        {0x81ffe80bu, u"Cannot initialize the grid provider module"},
        {0x81ffe80cu, u"Cannot find grid bridge class"},
        {0x81ffe80du, u"Grid provider class is invalid"},
        {0x81ffe80eu, u"Unknown error in grid provider module"},
        {0x81ffe80fu, u"User not authorized to use grid"},
        {0x81ffe810u, u"Grid provider module communication error"},
        {0x81ffe811u, u"The grid provider's interface version is not supported"},
        {0x81ffe812u, u"The grid provider cannot reserve hosts"},
        {0x81ffe813u, u"%.*s: %.*s"},
        {0x81ffe814u, u"Application server %.*s was not found in the metadata"},
        {0x81ffe815u, u"No logical grid server was found for the application server %.*s"},
        {0x81ffe816u, u"No user name is available for the grid application lookup"},
        {0x81ffe817u, u"A grid application was named but the grid server metadata is too old"},
        {0x81ffe818u, u"The named option set is not a grid options set"},
        {0x81ffe819u, u"Grid application %.*s was not found"},
        {0x81ffe81au, u"No grid applications were found for the user"},
        {0x81ffe81bu, u"No property set was found for the client application"},
        {0x81ffe81cu, u"The client application's property set has no usable associations"},
        {0x81ffe81du, u"Cannot find jobrun proxy"},
    };
    return texts;
}

}  // namespace

std::u16string_view catalogueText(vxStatus status)
{
    auto &texts = catalogue();
    auto found = texts.find(status);
    // A status not in the table yields an empty view. messageOf tells the two cases apart only by
    // emptiness, so an entry with an empty text would be treated as unknown.
    return found == texts.end() ? std::u16string_view() : found->second;
}

std::u16string messageOf(vxStatus status, va_list args)
{
    std::u16string_view format = catalogueText(status);
    // Any status other than VX_OK that is missing from the table gets a generated text instead of
    // a template. For example, 0x12345678 becomes "Unknown error 0x12345678", which fits the
    // 32-byte buffer because at most eight hex digits follow.
    if (format.empty() && status != VX_OK) {
        char text[32];
        int n = std::snprintf(text, sizeof text, "Unknown error 0x%x", status);
        // Each byte of the ASCII result widens to one UTF-16 unit.
        return std::u16string(text, text + n);
    }
    // formatInto appends to its output, so expansion starts from an empty string.
    std::u16string out;
    // If the template cannot be expanded, the caller gets the unexpanded catalogue text rather
    // than a partial result.
    if (formatInto(out, format, args) != VX_OK)
        return std::u16string(format);
    return out;
}

}  // namespace vx
