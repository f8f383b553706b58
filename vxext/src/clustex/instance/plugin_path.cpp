// The plug-in search path: ZOLGRIDPLUGINPATH (or the default) with every "!ZOLROOT" replaced by ZOLROOT.
#include <algorithm>
#include <initializer_list>
#include <cstring>

#include "environment.h"

namespace {

constexpr int32_t pathBytes = 2048;                     // 1024 characters
constexpr int32_t pathChars = pathBytes / 2;
constexpr int32_t expandedMax = pathChars - 1;          // the expanded path keeps room for its NUL
constexpr char16_t defaultPluginPath[] = u"!ZOLROOT/core/zolmisc";
constexpr char16_t rootMarker[] = u"!ZOLROOT";
constexpr int32_t rootMarkerLength = 8;

// Copies into the expanded path what still fits; false when something was cut off.
struct expandedText {
    char16_t *text;
    int32_t length = 0;
    bool append(const char16_t *from, int32_t count)
    {
        int32_t fits = std::min(count, expandedMax - length);
        std::copy(from, from + fits, text + length);
        length += fits;
        return fits == count;
    }
};

}  // namespace

bool readEnvironmentText(vxKernel *kernel, const char16_t *name, char16_t *buffer, int32_t capacityBytes,
                         int32_t *length)
{
    char16_t option[64] = u"OSENV.";
    int32_t prefix = 6;
    int32_t nameLength = textLength(name);
    if (prefix + nameLength >= 64)
        return false;
    std::copy(name, name + nameLength, option + prefix);
    int32_t bytes = capacityBytes;
    if (kernelGetOption(kernel, option, prefix + nameLength, VX_OPTION_TEXT, buffer, &bytes) != 0)
        return false;
    *length = std::clamp(bytes, 0, capacityBytes) / 2;
    return true;
}

uint64_t readEnvironmentNumber(vxKernel *kernel, const char16_t *name)
{
    char16_t buffer[16] = {};
    int32_t length = 0;
    if (!readEnvironmentText(kernel, name, buffer, sizeof buffer, &length))
        return 0;
    return parseNumber(buffer, length);
}

vxStatus buildPluginPath(gridParms *gp)
{
    // Each buffer has one character more than is read into it, so the texts stay NUL-terminated.
    auto allocate = [gp]() { return static_cast<char16_t *>(poolAlloc(gp->pool, pathBytes + 2, VX_POOL_ZERO)); };
    char16_t *root = allocate();
    char16_t *raw = allocate();
    char16_t *expanded = allocate();
    auto freeBuffers = [gp, root, raw, expanded]() {
        for (char16_t *buffer : {root, raw, expanded})
            if (buffer)
                poolFree(gp->pool, buffer);
    };
    if (!root || !raw || !expanded) {
        freeBuffers();
        return VX_E_NOMEM;
    }

    int32_t rootLength = 0;
    if (!readEnvironmentText(gp->kernel, u"ZOLROOT", root, pathBytes, &rootLength))
        rootLength = 0;

    int32_t rawLength = 0;
    if (readEnvironmentText(gp->kernel, u"ZOLGRIDPLUGINPATH", raw, pathBytes, &rawLength) && rawLength != 0) {
        int32_t trimmed = 0;
        justifyText(raw, rawLength, 'l', &trimmed, nullptr);
        rawLength = trimmed;
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: ZOLGRIDPLUGINPATH=%s", raw);
        if (rawLength != 0 && raw[rawLength - 1] == u';')
            --rawLength;   // one ';' only
    } else {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: Using default plugin path=%s", defaultPluginPath);
        rawLength = textLength(defaultPluginPath);
        std::copy(defaultPluginPath, defaultPluginPath + rawLength, raw);
    }

    // The replacement text is not searched again; what goes beyond the limit is cut off.
    expandedText out{expanded};
    int32_t pos = 0;
    for (;;) {
        int32_t at = findText(raw + pos, rawLength - pos, rootMarker, rootMarkerLength);
        if (at < 0) {
            out.append(raw + pos, rawLength - pos);
            break;
        }
        if (!out.append(raw + pos, at) || !out.append(root, rootLength))
            break;
        pos += at + rootMarkerLength;
    }
    expanded[out.length] = 0;
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "clustex: default ZOLGRIDPLUGINPATH set to %s", expanded);

    // On failure the path stays empty and the instance goes on without it.
    (void)convertToOsText(gp, expanded, out.length, &gp->pluginPath, false);

    freeBuffers();
    return 0;
}
