// NLS: encoding ids 1 (ISO-8859-1), 20 (UTF-8) and 25 (UTF-16, host byte order, the kernel's own text).
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <new>

#include "nls_impl.h"

namespace vx {

const char *iconvName(int32_t encoding)
{
    switch (encoding) {
    case VX_ENC_LATIN1:
        return "ISO-8859-1";
    case VX_ENC_UTF8:
        return "UTF-8";
    case VX_ENC_UTF16:
        return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";
    default:
        return nullptr;
    }
}

namespace {

int32_t localeEncoding()
{
    const char *codeset = nl_langinfo(CODESET);
    if (codeset && (!strcasecmp(codeset, "UTF-8") || !strcasecmp(codeset, "utf8")))
        return VX_ENC_UTF8;
    // The C locale's ASCII and every other single-byte set: ISO-8859-1, so every byte converts.
    return VX_ENC_LATIN1;
}

// One conversion with a fresh iconv state; out receives everything converted.
vxStatus runIconv(iconv_t cd, std::string_view in, std::string &out)
{
    out.clear();
    char *inPtr = const_cast<char *>(in.data());
    size_t inLeft = in.size();
    char chunk[1024];
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (true) {
        char *outPtr = chunk;
        size_t outLeft = sizeof chunk;
        size_t done = inLeft ? iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        out.append(chunk, sizeof chunk - outLeft);
        if (done == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            return VX_E_BAD_FORMAT;   // EILSEQ: no form in the target; EINVAL: cut short
        }
        if (inLeft == 0) {
            // Flush any shift state, then done.
            outPtr = chunk;
            outLeft = sizeof chunk;
            iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
            out.append(chunk, sizeof chunk - outLeft);
            return VX_OK;
        }
    }
}

struct Transcoder : vxTranscoder, KernelObject {
    Transcoder();
    ~Transcoder() override
    {
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
    }
    std::mutex mutex;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    bool identity = false;
};

vxStatus transcodeOp(vxTranscoder *t, const void *in, int32_t inBytes, void *out, int32_t capacity, int32_t *outBytes,
                     uint32_t)
{
    auto *tc = static_cast<Transcoder *>(t);
    if ((!in && inBytes > 0) || inBytes < 0 || capacity < 0 || (!out && capacity > 0))
        return VX_E_INVALID_PARM;
    std::string_view input(static_cast<const char *>(in), static_cast<size_t>(in ? inBytes : 0));
    std::string result;
    if (tc->identity) {
        result.assign(input);
    } else {
        std::lock_guard guard(tc->mutex);
        if (vxStatus status = runIconv(tc->cd, input, result))
            return status;
    }
    if (outBytes)
        *outBytes = static_cast<int32_t>(result.size());
    if (result.size() > static_cast<size_t>(capacity))
        return VX_E_BUFFER_TOO_SMALL;
    if (!result.empty())
        std::memcpy(out, result.data(), result.size());
    return VX_OK;
}

void transcoderDestroyOp(vxTranscoder *t)
{
    if (!t)
        return;
    auto *tc = static_cast<Transcoder *>(t);
    tc->kernel->release(tc);
    delete tc;
}

const vxTranscoderOps transcoderOps = {transcodeOp, transcoderDestroyOp};
Transcoder::Transcoder() { ops = &transcoderOps; }

vxTranscoder *openTranscoder(vxNls *n, int32_t from, int32_t to, vxErrorContext *errors)
{
    auto *nls = static_cast<Nls *>(n);
    Kernel *kernel = nls->kernel;
    const char *fromName = iconvName(from), *toName = iconvName(to);
    if (!fromName || !toName) {
        reportTo(kernel, errors, 4, VX_E_INVALID_PARM);
        return nullptr;
    }
    auto *tc = kernel->failPoint() ? nullptr : new (std::nothrow) Transcoder;
    if (!tc)
        return outOfMemory(kernel, errors);
    if (from == to) {
        tc->identity = true;
    } else {
        tc->cd = iconv_open(toName, fromName);
        if (tc->cd == reinterpret_cast<iconv_t>(-1)) {
            delete tc;
            reportTo(kernel, errors, 4, VX_E_OS_ERROR);
            return nullptr;
        }
    }
    return kernel->adopt(tc);
}

int32_t getCeiOp(vxNls *n) { return static_cast<Nls *>(n)->cei; }
int32_t needsTranscodingOp(vxNls *, int32_t from, int32_t to) { return from != to ? 1 : 0; }
vxTranscoder *openToKernelOp(vxNls *n, int32_t from, vxErrorContext *e) { return openTranscoder(n, from, VX_ENC_UTF16, e); }
vxTranscoder *openFromKernelOp(vxNls *n, int32_t to, vxErrorContext *e) { return openTranscoder(n, VX_ENC_UTF16, to, e); }

vxStatus convertedSizeOp(vxNls *, int32_t from, const void *text, int32_t bytes, int32_t to, int32_t *outBytes)
{
    if (bytes < 0 || (!text && bytes > 0))
        return VX_E_INVALID_PARM;
    std::string result;
    if (vxStatus status = convertBytes(from, to, std::string_view(static_cast<const char *>(text), text ? bytes : 0), result))
        return status;
    if (outBytes)
        *outBytes = static_cast<int32_t>(result.size());
    return VX_OK;
}

const vxNlsOps nlsOps = {getCeiOp, needsTranscodingOp, openToKernelOp, openFromKernelOp, convertedSizeOp};

}  // namespace

Nls::Nls(Kernel *owner) : kernel(owner), cei(localeEncoding()) { ops = &nlsOps; }

vxStatus convertBytes(int32_t from, int32_t to, std::string_view in, std::string &out)
{
    const char *fromName = iconvName(from), *toName = iconvName(to);
    if (!fromName || !toName)
        return VX_E_INVALID_PARM;
    if (from == to) {
        out.assign(in);
        return VX_OK;
    }
    iconv_t cd = iconv_open(toName, fromName);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return VX_E_OS_ERROR;
    vxStatus status = runIconv(cd, in, out);
    iconv_close(cd);
    return status;
}

std::unique_ptr<Nls> makeNls(Kernel *kernel) { return std::make_unique<Nls>(kernel); }
vxNls *nlsOf(Kernel *kernel) { return kernel->nls.get(); }

std::u16string osToUtf16(std::string_view text)
{
    std::string bytes;
    if (convertBytes(localeEncoding(), VX_ENC_UTF16, text, bytes) != VX_OK)
        convertBytes(VX_ENC_LATIN1, VX_ENC_UTF16, text, bytes);
    return std::u16string(reinterpret_cast<const char16_t *>(bytes.data()), bytes.size() / 2);
}

std::string utf16ToOs(std::u16string_view text)
{
    std::string bytes;
    std::string_view in(reinterpret_cast<const char *>(text.data()), text.size() * 2);
    if (convertBytes(VX_ENC_UTF16, localeEncoding(), in, bytes) != VX_OK) {
        // Characters without a form in the OS encoding become '?', so a line is never lost.
        bytes.clear();
        for (char16_t unit : text)
            bytes.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return bytes;
}

std::string utf16ToUtf8(std::u16string_view text)
{
    std::string bytes;
    std::string_view in(reinterpret_cast<const char *>(text.data()), text.size() * 2);
    convertBytes(VX_ENC_UTF16, VX_ENC_UTF8, in, bytes);
    return bytes;
}

std::u16string utf8ToUtf16(std::string_view text)
{
    std::string bytes;
    convertBytes(VX_ENC_UTF8, VX_ENC_UTF16, text, bytes);
    return std::u16string(reinterpret_cast<const char16_t *>(bytes.data()), bytes.size() / 2);
}

std::u16string_view viewOf(const char16_t *text, int32_t length)
{
    if (!text)
        return {};
    if (length > 0)
        return std::u16string_view(text, static_cast<size_t>(length));
    return std::u16string_view(text);
}

}  // namespace vx
