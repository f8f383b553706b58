// NLS: encoding ids 1 (ISO-8859-1), 20 (UTF-8) and 25 (UTF-16, host byte order, the kernel's own text).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <new>

#include "nls_impl.h"

namespace vx {

// Maps the three supported encoding ids to names that iconv_open accepts. UTF-16 gets an explicit
// LE or BE name chosen from the compiler's byte order, so the byte order always matches the
// kernel's host-order text. Any other id gives null, and each caller here turns that into
// VX_E_INVALID_PARM.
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

// The answer follows whatever locale the process has set at the moment of the call, because
// nl_langinfo reads the current LC_CTYPE. Only a UTF-8 code set, matched in either spelling and in
// any case, maps to id 20.
int32_t localeEncoding()
{
    const char *codeset = nl_langinfo(CODESET);
    if (codeset && (!strcasecmp(codeset, "UTF-8") || !strcasecmp(codeset, "utf8")))
        return VX_ENC_UTF8;
    // The C locale's ASCII and every other single-byte set: ISO-8859-1, so every byte converts.
    return VX_ENC_LATIN1;
}

// One conversion with a fresh iconv state, straight into out (capacity bytes). total receives the size of the
// whole conversion, also when it does not fit: what goes past out is only counted.
vxStatus runIconv(iconv_t cd, std::string_view in, char *out, size_t capacity, size_t &total)
{
    // iconv's signature takes a non-const char ** even though it only reads the input, hence the
    // cast.
    char *inPtr = const_cast<char *>(in.data());
    size_t inLeft = in.size();
    char spill[256];
    // With no output buffer, or once out is full, output goes into a 256-byte scratch buffer that
    // each step overwrites, so only the count survives. For example, with capacity 10 and a
    // 30-byte result, out receives the first bytes that fit and the rest are only added to total.
    bool spilled = out == nullptr || capacity == 0;
    char *dest = spilled ? spill : out;
    size_t room = spilled ? sizeof spill : capacity;
    total = 0;
    // Resets the shift state, so that a descriptor reused across calls (a transcoder's cd, a
    // cached size converter) starts each conversion from its initial state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Converts while input is left, then flushes any shift state; false (errno) on failure.
    auto step = [&](bool flush) {
        // Each step starts from dest and room. Only while writing into out do they advance, so
        // that the next step appends; in spill mode every step reuses the whole scratch buffer.
        char *outPtr = dest;
        size_t outLeft = room;
        size_t done = flush ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft) : iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        size_t produced = room - outLeft;
        total += produced;
        if (!spilled) {
            dest += produced;
            room -= produced;
        }
        return done != static_cast<size_t>(-1);
    };
    // The first pass converts the input; once inLeft is 0, the next pass flushes. A flush that
    // succeeds ends the loop, and a flush that hits E2BIG is retried into the spill buffer.
    for (bool flush = false;;) {
        if (step(flush)) {
            if (flush)
                return VX_OK;
            flush = inLeft == 0;
            continue;
        }
        // Only E2BIG can be resumed. iconv has already advanced inPtr and inLeft past what it
        // converted, so the loop continues from there into the spill buffer.
        if (errno != E2BIG)
            return VX_E_BAD_FORMAT;   // EILSEQ: no form in the target; EINVAL: cut short
        spilled = true;
        dest = spill;
        room = sizeof spill;
    }
}

// The same into a string.
vxStatus runIconv(iconv_t cd, std::string_view in, std::string &out)
{
    // The first guess is twice the input plus 16; for example, 10 ASCII bytes to UTF-16 need 20 of
    // 36. If more was needed, the string grows to exactly total and the whole conversion runs
    // again, because the first pass dropped the spilled bytes.
    out.resize(in.size() * 2 + 16);
    size_t total = 0;
    vxStatus status = runIconv(cd, in, out.data(), out.size(), total);
    if (status == VX_OK && total > out.size()) {
        out.resize(total);
        status = runIconv(cd, in, out.data(), out.size(), total);
    }
    // On failure the string is left empty rather than holding a partial result.
    out.resize(status == VX_OK ? total : 0);
    return status;
}

// An identity transcoder never opens iconv. Its cd stays at the (iconv_t)-1 sentinel, which the
// destructor tests before closing.
struct Transcoder : vxTranscoder, KernelObject {
    Transcoder();
    ~Transcoder() override
    {
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
    }
    // Serializes use of cd, because an iconv descriptor carries conversion state between calls.
    std::mutex mutex;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    bool identity = false;
    int32_t from = 0, to = 0;
};

// Plain ASCII between an 8-bit OS encoding and UTF-16, unit for unit, without iconv: job IDs and host names are
// nearly always such text. False (nothing written) when the text is not plain ASCII or the pair is another.
bool asciiFastPath(const Transcoder *tc, std::string_view in, void *out, size_t capacity, size_t &total)
{
    // All input is checked before anything is written, so false leaves out untouched. Bytes below
    // 0x80 have the same meaning in Latin-1, UTF-8 and UTF-16, so each byte widens to one unit;
    // "abc" gives total 6. total is set even when out is too small.
    auto eightBit = [](int32_t encoding) { return encoding == VX_ENC_LATIN1 || encoding == VX_ENC_UTF8; };
    if (eightBit(tc->from) && tc->to == VX_ENC_UTF16) {
        for (char c : in)
            if (static_cast<unsigned char>(c) >= 0x80)
                return false;
        total = in.size() * 2;
        if (total <= capacity) {
            for (size_t i = 0; i < in.size(); ++i) {
                auto unit = static_cast<char16_t>(in[i]);
                std::memcpy(static_cast<char *>(out) + 2 * i, &unit, 2);
            }
        }
        return true;
    }
    // UTF-16 input with an odd byte count is left to iconv.
    if (tc->from == VX_ENC_UTF16 && eightBit(tc->to) && in.size() % 2 == 0) {
        size_t count = in.size() / 2;
        for (size_t i = 0; i < count; ++i) {
            char16_t unit;
            // memcpy reads the unit without assuming the input is aligned for char16_t.
            std::memcpy(&unit, in.data() + 2 * i, 2);
            if (unit >= 0x80)
                return false;
        }
        total = count;
        if (total <= capacity) {
            for (size_t i = 0; i < count; ++i) {
                char16_t unit;
                std::memcpy(&unit, in.data() + 2 * i, 2);
                static_cast<char *>(out)[i] = static_cast<char>(unit);
            }
        }
        return true;
    }
    return false;
}

// Null in or out is allowed only with a size of zero. outBytes receives the needed size even with
// VX_E_BUFFER_TOO_SMALL, so a caller can pass capacity 0 to size the output and then call again.
// An identity transcoder copies bytes without checking them.
vxStatus transcodeOp(vxTranscoder *t, const void *in, int32_t inBytes, void *out, int32_t capacity, int32_t *outBytes,
                     uint32_t)
{
    auto *tc = static_cast<Transcoder *>(t);
    if ((!in && inBytes > 0) || inBytes < 0 || capacity < 0 || (!out && capacity > 0))
        return VX_E_INVALID_PARM;
    std::string_view input(static_cast<const char *>(in), static_cast<size_t>(in ? inBytes : 0));
    size_t total = input.size();
    if (tc->identity) {
        // The total > 0 test keeps memcpy from touching out when both the input and the capacity
        // are zero.
        if (total <= static_cast<size_t>(capacity) && total > 0)
            std::memcpy(out, input.data(), total);
    } else if (!asciiFastPath(tc, input, out, static_cast<size_t>(capacity), total)) {
        // The converter is kept for the transcoder's life; one conversion at a time.
        std::lock_guard guard(tc->mutex);
        // A conversion error returns here, before outBytes is written.
        if (vxStatus status = runIconv(tc->cd, input, static_cast<char *>(out), static_cast<size_t>(capacity), total))
            return status;
    }
    if (outBytes)
        *outBytes = static_cast<int32_t>(total);
    if (total > static_cast<size_t>(capacity))
        return VX_E_BUFFER_TOO_SMALL;
    return VX_OK;
}

// A null transcoder is ignored. The kernel's release runs while tc is still valid, then the object
// is deleted.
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

// Encoding ids are checked before any allocation. When failPoint() is true, the allocation is
// treated as failed. A transcoder whose iconv_open fails is deleted directly, since it was never
// adopted by the kernel.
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
    tc->from = from;
    tc->to = to;
    // Equal ids need no descriptor; transcodeOp then copies bytes as they are.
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
// Compares ids only; it does not look at any text.
int32_t needsTranscodingOp(vxNls *, int32_t from, int32_t to) { return from != to ? 1 : 0; }
// These two fix one side at UTF-16, the kernel's own text.
vxTranscoder *openToKernelOp(vxNls *n, int32_t from, vxErrorContext *e) { return openTranscoder(n, from, VX_ENC_UTF16, e); }
vxTranscoder *openFromKernelOp(vxNls *n, int32_t to, vxErrorContext *e) { return openTranscoder(n, VX_ENC_UTF16, to, e); }

// Counts the converted size without keeping any output. One descriptor per encoding pair is cached
// in sizeConverters, opened at first use and kept until the Nls is destroyed. sizeMutex is held
// across the whole count, so each cached descriptor is used by one call at a time. Equal encodings
// return the input size unchecked.
vxStatus convertedSizeOp(vxNls *n, int32_t from, const void *text, int32_t bytes, int32_t to, int32_t *outBytes)
{
    if (bytes < 0 || (!text && bytes > 0))
        return VX_E_INVALID_PARM;
    const char *fromName = iconvName(from), *toName = iconvName(to);
    if (!fromName || !toName)
        return VX_E_INVALID_PARM;
    std::string_view in(static_cast<const char *>(text), static_cast<size_t>(text ? bytes : 0));
    size_t total = in.size();
    if (from != to) {
        auto *nls = static_cast<Nls *>(n);
        std::lock_guard guard(nls->sizeMutex);
        auto found = std::find_if(nls->sizeConverters.begin(), nls->sizeConverters.end(),
                                  [&](const Nls::sizeConverter &c) { return c.from == from && c.to == to; });
        if (found == nls->sizeConverters.end()) {
            iconv_t cd = iconv_open(toName, fromName);
            if (cd == reinterpret_cast<iconv_t>(-1))
                return VX_E_OS_ERROR;
            // The descriptor is stored as void *, as the header declares it.
            nls->sizeConverters.push_back({from, to, cd});
            found = nls->sizeConverters.end() - 1;
        }
        // Nothing is kept: the whole conversion is only counted.
        if (vxStatus status = runIconv(static_cast<iconv_t>(found->cd), in, nullptr, 0, total))
            return status;
    }
    if (outBytes)
        *outBytes = static_cast<int32_t>(total);
    return VX_OK;
}

const vxNlsOps nlsOps = {getCeiOp, needsTranscodingOp, openToKernelOp, openFromKernelOp, convertedSizeOp};

}  // namespace

// cei is fixed from the locale in effect when the Nls is built.
Nls::Nls(Kernel *owner) : kernel(owner), cei(localeEncoding()) { ops = &nlsOps; }

// Closes only the cached size converters; each Transcoder closes its own cd.
Nls::~Nls()
{
    for (const sizeConverter &c : sizeConverters)
        iconv_close(static_cast<iconv_t>(c.cd));
}

// Opens and closes a descriptor on every call, so it needs no Nls or lock, at the cost of an
// iconv_open each time.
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

// If the locale conversion fails, for example on invalid UTF-8 under a UTF-8 locale, the text is
// converted again as Latin-1, where every byte converts. The byte count halves into char16_t
// units.
std::u16string osToUtf16(std::string_view text)
{
    std::string bytes;
    if (convertBytes(localeEncoding(), VX_ENC_UTF16, text, bytes) != VX_OK)
        convertBytes(VX_ENC_LATIN1, VX_ENC_UTF16, text, bytes);
    return std::u16string(reinterpret_cast<const char16_t *>(bytes.data()), bytes.size() / 2);
}

// Falls back when the locale has no form for some character. For example, u"a€b" under Latin-1
// becomes "a?b". The fallback replaces every non-ASCII unit, even those the locale could have
// shown.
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

// The status is ignored: on failure runIconv leaves bytes empty, so the result is an empty string.
std::string utf16ToUtf8(std::u16string_view text)
{
    std::string bytes;
    std::string_view in(reinterpret_cast<const char *>(text.data()), text.size() * 2);
    convertBytes(VX_ENC_UTF16, VX_ENC_UTF8, in, bytes);
    return bytes;
}

// As above, a conversion failure yields an empty string.
std::u16string utf8ToUtf16(std::string_view text)
{
    std::string bytes;
    convertBytes(VX_ENC_UTF8, VX_ENC_UTF16, text, bytes);
    return std::u16string(reinterpret_cast<const char16_t *>(bytes.data()), bytes.size() / 2);
}

// A length of zero or less means NUL-terminated text: (u"abc", 0) gives "abc", while (u"abcdef",
// 2) gives "ab". Null text gives an empty view.
std::u16string_view viewOf(const char16_t *text, int32_t length)
{
    if (!text)
        return {};
    if (length > 0)
        return std::u16string_view(text, static_cast<size_t>(length));
    return std::u16string_view(text);
}

}  // namespace vx
