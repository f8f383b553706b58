// A VX string as provider text: 8-bit text in the OS encoding, optionally with "\uXXXX" escapes.
#include <cstring>
#include <string.h>
#include <utility>

#include "clustex.h"

namespace {

// A pool buffer, wiped and freed on scope exit unless released: the text it holds may be a password.
class poolBuffer {
public:
    // An empty buffer holds nothing, so its reset and destructor do nothing; it gets memory by
    // move assignment.
    poolBuffer() = default;
    // The memory comes zero-filled; a failed allocation leaves get() null, which each caller in
    // this file checks before use.
    poolBuffer(vxPool *pool, size_t bytes)
        : pool_(pool), memory_(static_cast<char *>(poolAlloc(pool, bytes, VX_POOL_ZERO))), bytes_(bytes)
    {
    }
    ~poolBuffer() { reset(); }
    poolBuffer(const poolBuffer &) = delete;
    poolBuffer &operator=(const poolBuffer &) = delete;
    // Wipes and frees what this buffer held first, then takes the other's memory; the other keeps
    // its pool and size but no memory, so its own destructor frees nothing.
    poolBuffer &operator=(poolBuffer &&other) noexcept
    {
        reset();
        pool_ = other.pool_;
        bytes_ = other.bytes_;
        memory_ = other.release();
        return *this;
    }
    // All bytes_ are zeroed before the memory goes back to the pool; bytes_ is the allocated size,
    // so the zero padding is wiped too.
    void reset()
    {
        if (memory_) {
            explicit_bzero(memory_, bytes_);
            poolFree(pool_, memory_);
        }
        memory_ = nullptr;
    }
    char *get() const { return memory_; }
    // Hands the memory over unwiped; from then on the caller frees it.
    char *release()
    {
        char *m = memory_;
        memory_ = nullptr;
        return m;
    }

private:
    vxPool *pool_ = nullptr;
    char *memory_ = nullptr;
    size_t bytes_ = 0;
};

// Transcodes bytes of kernel or UTF-16 text into a new zero-filled buffer of the converted size + 4.
vxStatus transcodeInto(gridParms *gp, vxTranscoder *transcoder, int32_t from, int32_t to, const void *text,
                       int32_t bytes, poolBuffer &out, int32_t &produced)
{
    if (transcoder == nullptr)
        return VX_E_INVALID_PARM;
    vxNls *nls = gp->kernel->ops->nls(gp->kernel);
    if (nls == nullptr)
        return VX_E_OS_ERROR;
    int32_t size = 0;
    // The size is asked for first so the buffer fits the converted text, plus four zero bytes that
    // end it as 8-bit or as UTF-16 text.
    vxStatus status = nlsConvertedSize(nls, from, text, bytes, to, &size);
    if (status != 0)
        return status;
    poolBuffer buffer(gp->pool, static_cast<size_t>(size) + 4);
    if (buffer.get() == nullptr)
        return VX_E_NOMEM;
    produced = 0;
    status = transcode(transcoder, text, bytes, buffer.get(), size + 4, &produced, 0);
    if (status != 0)
        return status;
    // Only a full success touches out; on any failure the local buffer is wiped and freed on
    // return.
    out = std::move(buffer);
    return 0;
}

// Uppercase hex: 10 gives 'A', 15 gives 'F'.
char16_t hexDigit(unsigned value) { return static_cast<char16_t>(value < 10 ? u'0' + value : u'A' + value - 10); }

}  // namespace

vxStatus convertToOsText(gridParms *gp, const char16_t *text, int32_t length, providerText *out, bool escape)
{
    // Null or empty input returns success with out left as it was.
    if (text == nullptr || length <= 0)
        return 0;

    if (!escape) {
        if (gp->osTranscodingNeeded) {
            poolBuffer result;
            int32_t produced = 0;
            vxStatus status = transcodeInto(gp, gp->kernelToOs, VX_ENC_UTF16, gp->cei, text, 2 * length, result,
                                            produced);
            if (status != 0)
                return status;
            out->text = result.release();
            out->length = produced;
            return 0;
        }
        // No transcoding: the UTF-16 bytes are copied as they are, with four zero bytes after
        // them; out->length counts bytes, not characters.
        poolBuffer result(gp->pool, 2 * static_cast<size_t>(length) + 4);
        if (result.get() == nullptr)
            return VX_E_NOMEM;
        std::memcpy(result.get(), text, 2 * static_cast<size_t>(length));
        out->text = result.release();
        out->length = 2 * length;
        return 0;
    }

    // The source as UTF-16.
    poolBuffer utf16;
    const char16_t *source = text;
    int32_t n = length;
    if (gp->utf16TranscodingNeeded) {
        int32_t produced = 0;
        vxStatus status =
            transcodeInto(gp, gp->kernelToUtf16, VX_ENC_UTF16, VX_ENC_UTF16, text, 2 * length, utf16, produced);
        if (status != 0)
            return status;
        source = reinterpret_cast<const char16_t *>(utf16.get());
        // produced counts bytes, so halving it gives UTF-16 units.
        n = produced / 2;
    }

    // Every unit above U+00FF becomes the six units \uXXXX; surrogate halves one by one.
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i)
        if (source[i] > 0xff)
            ++k;
    // Example: n = 3 with one unit above U+00FF gives 2 + 6 = 8 units; the extra two zero bytes of
    // the buffer end it with a NUL.
    size_t escapedUnits = static_cast<size_t>(n - k) + 6 * static_cast<size_t>(k);
    poolBuffer escaped(gp->pool, 2 * escapedUnits + 2);
    if (escaped.get() == nullptr)
        return VX_E_NOMEM;
    char16_t *to = reinterpret_cast<char16_t *>(escaped.get());
    for (int32_t i = 0; i < n; ++i) {
        char16_t unit = source[i];
        if (unit <= 0xff) {
            *to++ = unit;
            continue;
        }
        *to++ = u'\\';
        *to++ = u'u';
        for (int shift = 12; shift >= 0; shift -= 4)
            *to++ = hexDigit((unit >> shift) & 0xf);
    }
    // The UTF-16 copy is wiped here, as soon as the escaped text has replaced it, rather than at
    // return.
    utf16.reset();

    poolBuffer kernelText;
    int32_t kernelBytes = 0;
    // The escaped UTF-16 goes to the kernel encoding and from there to the OS encoding, the same
    // last step the non-escaped path takes.
    vxStatus status = transcodeInto(gp, gp->utf16ToKernel, VX_ENC_UTF16, VX_ENC_UTF16, escaped.get(),
                                    static_cast<int32_t>(2 * escapedUnits), kernelText, kernelBytes);
    if (status != 0)
        return status;
    poolBuffer result;
    int32_t produced = 0;
    status = transcodeInto(gp, gp->kernelToOs, VX_ENC_UTF16, gp->cei, kernelText.get(), kernelBytes, result,
                           produced);
    if (status != 0)
        return status;
    out->text = result.release();
    out->length = produced;
    return 0;
}
