// Pool texts of the metadata records, and values made safe for quoted literals and XML requests.
#include <cstring>

#include "meta.h"

// Null text or a length of zero or less gives (NULL, 0) with success. Otherwise length+1
// zero-filled characters are allocated, so the copy ends in a NUL; length 3 takes 8 bytes.
vxStatus dupText(gridParms *gp, const char16_t *text, int32_t length, metaText *out)
{
    out->text = nullptr;
    out->length = 0;
    if (text == nullptr || length <= 0)
        return VX_OK;
    auto *copy = static_cast<char16_t *>(poolAlloc(gp->pool, (static_cast<size_t>(length) + 1) * 2, VX_POOL_ZERO));
    if (copy == nullptr)
        return VX_E_NOMEM;
    std::memcpy(copy, text, static_cast<size_t>(length) * 2);
    out->text = copy;
    out->length = length;
    return VX_OK;
}

namespace {

// Builds a new buffer holding field, separator and addition, then frees the old field text. The
// separator is always written, so an empty field joined with "abc" gives ",abc" of length 4. The
// extra character left zero by the zero-fill is the NUL. When allocation fails, field is left
// unchanged.
vxStatus appendWith(gridParms *gp, metaText *field, const metaText *addition, char16_t separator)
{
    int32_t n = field->length + addition->length + 1;
    auto *joined = static_cast<char16_t *>(poolAlloc(gp->pool, (static_cast<size_t>(n) + 1) * 2, VX_POOL_ZERO));
    if (joined == nullptr)
        return VX_E_NOMEM;
    if (field->length > 0)
        std::memcpy(joined, field->text, static_cast<size_t>(field->length) * 2);
    joined[field->length] = separator;
    if (addition->length > 0)
        std::memcpy(joined + field->length + 1, addition->text, static_cast<size_t>(addition->length) * 2);
    if (field->text != nullptr)
        poolFree(gp->pool, field->text);
    field->text = joined;
    field->length = n;
    return VX_OK;
}

}  // namespace

vxStatus appendWithComma(gridParms *gp, metaText *field, const metaText *addition)
{
    return appendWith(gp, field, addition, u',');
}

vxStatus appendWithBlank(gridParms *gp, metaText *field, const metaText *addition)
{
    return appendWith(gp, field, addition, u' ');
}

namespace meta {

// The test n + need >= capacity keeps one slot free for the closing NUL. For example, with
// capacity 6, "a&" fails because 1 + 5 = 6. On any failure *outLength stays 0, though out may
// already hold part of the text.
vxStatus literalValue(const char16_t *text, int32_t length, bool xml, char16_t *out, int32_t capacity,
                      int32_t *outLength)
{
    *outLength = 0;
    if (capacity <= 0)
        return VX_E_BUFFER_TOO_SMALL;
    int32_t n = 0;
    for (int32_t i = 0; i < length; ++i) {
        char16_t c = text[i];
        if (c == u'\'')
            return VX_E_INVALID_PARM;   // it would end the quoted literal the value goes into
        const char16_t *entity = nullptr;
        if (xml) {
            switch (c) {
            case u'&': entity = u"&amp;"; break;
            case u'<': entity = u"&lt;"; break;
            case u'>': entity = u"&gt;"; break;
            case u'"': entity = u"&quot;"; break;
            default: break;
            }
        }
        int32_t need = entity ? textLength(entity) : 1;
        if (n + need >= capacity)
            return VX_E_BUFFER_TOO_SMALL;
        if (entity)
            std::memcpy(out + n, entity, static_cast<size_t>(need) * 2);
        else
            out[n] = c;
        n += need;
    }
    out[n] = 0;
    *outLength = n;
    return VX_OK;
}

}  // namespace meta
