// The exports of vxcipher.so and cipherCreate: the algorithm check and the link key taken from the environment.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sodium.h>

#include "context.h"
#include "vxstandin.h"

namespace vxciph {
namespace {

struct CipherExt : vxCipherExt, vxstandin::ExtensionBase {};

// Takes VX_LINK_KEY out of the process environment. True with the key when it was set and well formed.
bool takeLinkKey(uint8_t key[linkKeyBytes])
{
    static std::mutex environmentMutex;
    std::lock_guard guard(environmentMutex);
    const char *value = std::getenv(VX_CIPHER_LINK_KEY_VARIABLE);
    if (!value)
        return false;
    char hex[VX_CIPHER_LINK_KEY_CHARS + 1] = {};
    size_t length = std::strlen(value);
    bool wellFormed = length == VX_CIPHER_LINK_KEY_CHARS;
    if (wellFormed)
        std::memcpy(hex, value, length);
    // Wipe the value in place before it goes, so no copy of the key stays in the environment's memory.
    sodium_memzero(const_cast<char *>(value), length);
    unsetenv(VX_CIPHER_LINK_KEY_VARIABLE);
    size_t decoded = 0;
    wellFormed = wellFormed && sodium_hex2bin(key, linkKeyBytes, hex, VX_CIPHER_LINK_KEY_CHARS, nullptr, &decoded,
                                              nullptr) == 0 && decoded == linkKeyBytes;
    sodium_memzero(hex, sizeof hex);
    return wellFormed;
}

vxCipherContext *createOp(vxCipherExt *x, const cipherParms *parms, vxErrorContext *errors)
{
    auto *ext = static_cast<CipherExt *>(x);
    static const std::u16string_view algorithm = VX_CIPHER_ALGORITHM;
    if (!parms || !parms->algorithm || parms->length != static_cast<int32_t>(algorithm.size()) ||
        std::u16string_view(parms->algorithm, algorithm.size()) != algorithm) {
        vxstandin::report(errors, VX_E_CIPHER_UNAVAILABLE);
        return nullptr;
    }
    uint8_t key[linkKeyBytes];
    bool hasKey = takeLinkKey(key);
    vxCipherContext *context = makeContext(ext->pool, hasKey ? key : nullptr);
    sodium_memzero(key, sizeof key);
    if (!context)
        vxstandin::report(errors, VX_E_NOMEM);
    return context;
}

}  // namespace
}  // namespace vxciph

VX_STANDIN_EXPORTS

extern "C" VX_EXPORT void *vxcipher(vxKernel *kernel, vxErrorContext *errors)
{
    using namespace vxciph;
    if (sodium_init() < 0) {
        vxstandin::report(errors, VX_E_CIPHER_UNAVAILABLE);
        return nullptr;
    }
    auto *ext = vxstandin::makeExtension<CipherExt>(kernel, errors, u"vxcipher");
    if (!ext)
        return nullptr;
    ext->create = createOp;
    return static_cast<vxCipherExt *>(ext);
}
