// Provider text (the OS encoding) as clustex's UTF-16: job IDs and execution hosts from the plug-in.
#include <climits>
#include <cstring>

#include "clustex.h"
#include "jobs.h"

namespace {

// A new zero-filled pool buffer of bytes + 4: whatever is written into its first bytes stays NUL-terminated.
char16_t *terminatedBuffer(gridParms *gp, int32_t bytes)
{
    return static_cast<char16_t *>(poolAlloc(gp->pool, static_cast<size_t>(bytes) + 4, VX_POOL_ZERO));
}

}  // namespace

vxStatus kernelTextFromProvider(gridParms *gp, const providerText *text, char16_t **out, int32_t *outLength)
{
    *out = nullptr;
    *outLength = 0;
    if (text == nullptr || text->text == nullptr || text->length <= 0)
        return 0;

    if (!gp->osTranscodingNeeded) {
        char16_t *buffer = terminatedBuffer(gp, text->length);
        if (buffer == nullptr)
            return VX_E_NOMEM;
        std::memcpy(buffer, text->text, static_cast<size_t>(text->length));
        *out = buffer;
        *outLength = text->length / 2;
        return 0;
    }

    // One conversion through the instance's OS-to-kernel transcoder. A byte of the OS encodings gives at most one
    // UTF-16 unit, so twice the bytes is room enough; a transcoder that needs more says how much, and gets it.
    int32_t size = text->length > INT32_MAX / 2 - 4 ? INT32_MAX - 4 : 2 * text->length;
    for (;;) {
        char16_t *buffer = terminatedBuffer(gp, size);
        if (buffer == nullptr)
            return VX_E_NOMEM;
        int32_t bytes = 0;
        vxStatus status = transcode(gp->osToKernel, text->text, text->length, buffer, size, &bytes, 0);
        if (status == 0) {
            *out = buffer;
            *outLength = bytes / 2;
            return 0;
        }
        poolFree(gp->pool, buffer);
        if (status != VX_E_BUFFER_TOO_SMALL || bytes <= size || bytes > INT32_MAX - 4)
            return status;
        size = bytes;
    }
}
