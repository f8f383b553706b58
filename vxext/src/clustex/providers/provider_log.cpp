// The log callback a provider plug-in receives: its messages become host reports or prov-area lines.
#include <cstring>

#include "clustex.h"
#include "providers.h"

// userData is taken to be the provider record; null is ignored. Levels 0 and 4 become prov-area
// log lines, 1 to 3 become reports with severity level + 1 (2 becomes 3), and any other level is
// reported with severity 0.
void providerLogCallback(void *userData, int32_t level, const providerText *message)
{
    auto *prov = static_cast<provider *>(userData);
    if (!prov)
        return;
    gridParms *gp = prov->gridParms;

    // Information (0) and trace (4) lines go on only when the prov logger or the debug mask wants them.
    if (level == 0 && !areaLineWanted(gp, AREA_PROV, VX_LOG_DEBUG))
        return;
    if (level == 4 && !areaLineWanted(gp, AREA_PROV, VX_LOG_TRACE))
        return;

    char16_t *text = nullptr;
    int32_t textLength = 0;
    if (message && message->text && message->length > 0) {
        vxNls *nls = gp->kernel->ops->nls(gp->kernel);
        int32_t size = 0;
        // If the size cannot be computed, the message is dropped silently.
        if (!nls || nlsConvertedSize(nls, gp->cei, message->text, message->length, VX_ENC_UTF16, &size) != 0)
            return;
        // Four extra zero-filled bytes leave room past the converted text.
        text = static_cast<char16_t *>(poolAlloc(gp->pool, static_cast<size_t>(size) + 4, VX_POOL_ZERO));
        if (!text)
            return;
        int32_t bytes = 0;
        // With transcoding, the OS text is converted. Without it, the bytes are copied as they
        // stand, capped at size.
        if (gp->osTranscodingNeeded) {
            if (!gp->osToKernel ||
                transcode(gp->osToKernel, message->text, message->length, text, size + 4, &bytes, 0) != 0) {
                poolFree(gp->pool, text);
                return;
            }
        } else {
            bytes = message->length < size ? message->length : size;
            std::memcpy(text, message->text, static_cast<size_t>(bytes));
        }
        // Bytes are turned into UTF-16 units; an odd final byte is not counted.
        textLength = bytes / 2;
    }

    switch (level) {
    case 0:
    case 4:
        // The message is text, not a format.
        if (textLength > 0 && areaLineWanted(gp, AREA_PROV, level == 0 ? VX_LOG_DEBUG : VX_LOG_TRACE))
            logWrite(gp->loggers[AREA_PROV], level == 0 ? VX_LOG_DEBUG : VX_LOG_TRACE, CLX_STR(__LINE__),
                     sourceBaseName(__FILE__), u"%.*s", textLength, text);
        break;
    case 1:
    case 2:
    case 3:
        // Each report carries the provider's name and the message; an absent message is sent as an
        // empty text of length 0.
        reportStatus(nullptr, level + 1, GRID_E_PROVIDER_MESSAGE, prov->nameLength, prov->name, textLength,
                     text ? text : u"");
        break;
    default:
        reportStatus(nullptr, 0, GRID_E_PROVIDER_MESSAGE, prov->nameLength, prov->name, textLength,
                     text ? text : u"");
        break;
    }
    if (text)
        poolFree(gp->pool, text);
}
