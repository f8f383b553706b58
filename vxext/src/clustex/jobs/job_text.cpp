// Provider text (the OS encoding) as clustex's UTF-16: job IDs and execution hosts from the plug-in.
#include <algorithm>
#include <cstring>

#include "clustex.h"
#include "jobs.h"

vxStatus kernelTextFromProvider(gridParms *gp, const providerText *text, char16_t **out, int32_t *outLength)
{
    *out = nullptr;
    *outLength = 0;
    if (text == nullptr || text->text == nullptr || text->length <= 0)
        return 0;

    vxNls *nls = gp->kernel->ops->nls(gp->kernel);
    if (nls == nullptr)
        return VX_E_OS_ERROR;
    int32_t size = 0;
    vxStatus status = nlsConvertedSize(nls, gp->cei, text->text, text->length, VX_ENC_UTF16, &size);
    if (status != 0)
        return status;
    // Text that needs no transcoding is copied as it stands, so the buffer holds at least its bytes.
    if (!gp->osTranscodingNeeded)
        size = std::max(size, text->length);
    auto *buffer = static_cast<char16_t *>(poolAlloc(gp->pool, static_cast<size_t>(size) + 4, VX_POOL_ZERO));
    if (buffer == nullptr)
        return VX_E_NOMEM;

    int32_t bytes = 0;
    if (gp->osTranscodingNeeded) {
        // The capacity leaves the buffer's last four bytes zero: the text stays NUL-terminated.
        status = transcode(gp->osToKernel, text->text, text->length, buffer, size, &bytes, 0);
        if (status != 0) {
            poolFree(gp->pool, buffer);
            return status;
        }
    } else {
        std::memcpy(buffer, text->text, static_cast<size_t>(text->length));
        bytes = text->length;
    }
    *out = buffer;
    *outLength = bytes / 2;
    return 0;
}
