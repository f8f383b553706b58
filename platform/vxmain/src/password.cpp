// Password encoding of the security service: methods 5 and 6, and the decoding of both forms.
#include "password.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vx {

namespace {

// Prefixes that mark the encoded forms; what follows is Base64 (original alphabet, padded).
constexpr char sealedPrefix[] = "{VX6}";    // nonce, then the sealed UTF-16LE bytes
constexpr char keylessPrefix[] = "{VX5}";   // the UTF-16LE bytes
// Both prefixes are five characters long; hasPrefix compares, and decodePassword skips, exactly
// this many.
constexpr size_t prefixLength = 5;

// A byte buffer that wipes itself: it may hold a password. Never a null address, even when empty.
class SecretBytes {
public:
    // One spare byte keeps data() from being null even for n = 0. The destructor wipes every byte,
    // the spare one included.
    explicit SecretBytes(size_t n) : bytes_(n + 1), size_(n) {}
    ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    unsigned char *data() { return bytes_.data(); }
    size_t size() const { return size_; }

private:
    std::vector<unsigned char> bytes_;
    size_t size_;
};

// sodium_init returns 0 on first success and 1 when already initialized, so calling it before each
// operation is cheap and repeatable.
bool sodiumReady() { return sodium_init() >= 0; }

// A site key's text: 64 hexadecimal digits or the Base64 form of 32 bytes.
// VX_OK with the key, VX_E_METHOD_UNAVAILABLE for an empty text, VX_E_BAD_SITE_KEY when it is malformed.
vxStatus parseSiteKey(const char *value, unsigned char key[crypto_secretbox_KEYBYTES])
{
    // An empty text means no key rather than a bad one. Hex is tried only at exactly 64
    // characters. Then four Base64 variants are tried, ignoring spaces and newlines, and each must
    // consume the whole text and yield exactly 32 bytes; a padded 44-character Base64 text of 32
    // bytes passes the first.
    if (!*value)
        return VX_E_METHOD_UNAVAILABLE;
    size_t valueLength = std::strlen(value);
    size_t keyLength = 0;
    const char *end = nullptr;
    if (valueLength == 2 * crypto_secretbox_KEYBYTES &&
        sodium_hex2bin(key, crypto_secretbox_KEYBYTES, value, valueLength, nullptr, &keyLength, &end) == 0 &&
        keyLength == crypto_secretbox_KEYBYTES && end == value + valueLength)
        return VX_OK;
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                        sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
        if (sodium_base642bin(key, crypto_secretbox_KEYBYTES, value, valueLength, " \n", &keyLength, &end,
                              variant) == 0 &&
            keyLength == crypto_secretbox_KEYBYTES && end == value + valueLength)
            return VX_OK;
    }
    // Bytes left in key by a failed attempt are wiped.
    sodium_memzero(key, crypto_secretbox_KEYBYTES);
    return VX_E_BAD_SITE_KEY;
}

// Writes UTF-16LE whatever the host order, low byte first: u'A' (0x41) becomes 41 00.
void toBytes(const char16_t *text, int32_t length, unsigned char *out)
{
    for (int32_t i = 0; i < length; ++i) {
        out[2 * i] = static_cast<unsigned char>(text[i] & 0xff);
        out[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
}

// Copies text into a NUL-terminated pool buffer.
vxStatus poolText(vxPool *pool, const char16_t *text, size_t length, char16_t **out, int32_t *outLength)
{
    // The zeroed extra unit becomes the terminator.
    auto *buffer = static_cast<char16_t *>(poolAlloc(pool, 2 * (length + 1), VX_POOL_ZERO));
    if (!buffer)
        return VX_E_NOMEM;
    if (length)
        std::memcpy(buffer, text, 2 * length);
    *out = buffer;
    *outLength = static_cast<int32_t>(length);
    return VX_OK;
}

// The encoded text: prefix, then Base64 of the bytes, widened to UTF-16.
vxStatus encodedText(vxPool *pool, const char *prefix, const unsigned char *bytes, size_t count, char16_t **out,
                     int32_t *outLength)
{
    // The encoded length from libsodium includes the terminating NUL, which the resize then drops.
    // For example, 4 bytes give 8 characters.
    std::string base64(sodium_base64_encoded_len(count, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), bytes, count, sodium_base64_VARIANT_ORIGINAL);
    base64.resize(std::strlen(base64.c_str()));
    std::u16string wide;
    for (const char *p = prefix; *p; ++p)
        wide.push_back(static_cast<char16_t>(*p));
    for (char c : base64)
        wide.push_back(static_cast<char16_t>(c));
    return poolText(pool, wide.data(), wide.size(), out, outLength);
}

// The UTF-16LE bytes as a pool text; an odd count is no password of ours.
vxStatus textFromBytes(vxPool *pool, const unsigned char *bytes, size_t count, char16_t **out, int32_t *outLength)
{
    // Two bytes per character, low byte first, the reverse of toBytes.
    if (count % 2)
        return VX_E_BAD_FORMAT;
    size_t length = count / 2;
    auto *buffer = static_cast<char16_t *>(poolAlloc(pool, 2 * (length + 1), VX_POOL_ZERO));
    if (!buffer)
        return VX_E_NOMEM;
    for (size_t i = 0; i < length; ++i)
        buffer[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    *out = buffer;
    *outLength = static_cast<int32_t>(length);
    return VX_OK;
}

// Only the first five characters are compared, so a shorter text never matches.
bool hasPrefix(const std::string &text, const char *prefix) { return text.compare(0, prefixLength, prefix) == 0; }

}  // namespace

static_assert(SiteKey::size == crypto_secretbox_KEYBYTES);

SiteKey::SiteKey()
{
    std::lock_guard guard(mutex_);
    take();
}

SiteKey::~SiteKey() { sodium_memzero(key_, sizeof key_); }

// When the variable is absent, state_ and key_ keep the last outcome, so an earlier key stays in
// use after the variable is removed. A new value replaces state_. Because parseSiteKey writes into
// key_ and wipes it on failure, a malformed new value discards the old key. The variable's text is
// overwritten in place before it is unset.
void SiteKey::take()
{
    char *value = std::getenv(siteKeyVariable);
    if (!value)
        return;
    state_ = sodiumReady() ? parseSiteKey(value, key_) : VX_E_OS_ERROR;
    sodium_memzero(value, std::strlen(value));
    unsetenv(siteKeyVariable);
}

// Looks at the environment again on every call, so a variable set later is picked up. The key is
// copied out only when state_ is VX_OK.
vxStatus SiteKey::copy(unsigned char out[size])
{
    std::lock_guard guard(mutex_);
    take();
    if (state_ == VX_OK)
        std::memcpy(out, key_, size);
    return state_;
}

vxStatus encodePassword(SiteKey &siteKey, vxPool *pool, int32_t method, const char16_t *text, int32_t length,
                        char16_t **out, int32_t *outLength)
{
    if (!pool || !out || !outLength || length < 0 || (length > 0 && !text))
        return VX_E_INVALID_PARM;
    // The method is checked before any key is fetched, so method 5 works on a site without a key.
    if (method != 5 && method != 6)
        return VX_E_METHOD_UNAVAILABLE;
    if (!sodiumReady())
        return VX_E_OS_ERROR;

    SecretBytes plain(2 * static_cast<size_t>(length));
    toBytes(text, length, plain.data());
    if (method == 5)
        return encodedText(pool, keylessPrefix, plain.data(), plain.size(), out, outLength);

    SecretBytes key(crypto_secretbox_KEYBYTES);
    if (vxStatus status = siteKey.copy(key.data()))
        return status;
    // Layout: a nonce of crypto_secretbox_NONCEBYTES, then the MAC and ciphertext from
    // crypto_secretbox_easy. For example, "pw" gives 4 plaintext bytes, 24+16+4 = 44 sealed bytes
    // and 60 Base64 characters, 65 with the prefix.
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    // A fresh random nonce on each call means the same password encodes differently every time.
    randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(),
                          sealed.data(), key.data());
    return encodedText(pool, sealedPrefix, sealed.data(), sealed.size(), out, outLength);
}

vxStatus decodePassword(SiteKey &siteKey, vxPool *pool, const char16_t *text, int32_t length, char16_t **out,
                        int32_t *outLength)
{
    if (!pool || !out || !outLength || length < 0 || (length > 0 && !text))
        return VX_E_INVALID_PARM;
    if (!sodiumReady())
        return VX_E_OS_ERROR;

    // Both forms are ASCII; anything else is not an encoded password.
    std::string narrow;
    narrow.reserve(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
        // A NUL or any unit above 0x7f rules out both encoded forms.
        if (text[i] == 0 || text[i] > 0x7f)
            return VX_E_BAD_FORMAT;
        narrow.push_back(static_cast<char>(text[i]));
    }
    bool sealed = hasPrefix(narrow, sealedPrefix);
    if (narrow.size() < prefixLength || (!sealed && !hasPrefix(narrow, keylessPrefix)))
        return VX_E_BAD_FORMAT;

    const char *body = narrow.data() + prefixLength;
    size_t bodyLength = narrow.size() - prefixLength;
    // bodyLength bytes always suffice, since Base64 decodes four characters to at most three
    // bytes.
    SecretBytes bytes(bodyLength);   // Base64 never decodes to more bytes than characters
    size_t count = 0;
    const char *end = nullptr;
    // Only padded standard Base64 is accepted, and the whole body must be consumed; trailing
    // characters fail.
    if (sodium_base642bin(bytes.data(), bytes.size(), body, bodyLength, nullptr, &count, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != body + bodyLength)
        return VX_E_BAD_FORMAT;
    if (!sealed)
        return textFromBytes(pool, bytes.data(), count, out, outLength);

    // A sealed text must hold at least a nonce and a MAC; an empty password still has both.
    if (count < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return VX_E_BAD_FORMAT;
    SecretBytes key(crypto_secretbox_KEYBYTES);
    if (vxStatus status = siteKey.copy(key.data()))
        return status;
    SecretBytes plain(count - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
    // crypto_secretbox_open_easy checks the MAC and fails on any mismatch.
    if (crypto_secretbox_open_easy(plain.data(), bytes.data() + crypto_secretbox_NONCEBYTES,
                                   count - crypto_secretbox_NONCEBYTES, bytes.data(), key.data()) != 0)
        return VX_E_BAD_FORMAT;   // another key, or a text that was changed
    return textFromBytes(pool, plain.data(), plain.size(), out, outLength);
}

}  // namespace vx
