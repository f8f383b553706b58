// libFuzzer target for the cipher's two inputs from the other end of a link: the first input byte picks
//   0: the accepting handshake steps, fed the rest as the initiating side's tokens, each the length asked for
//      (or what is left): nothing may crash or leak, and no input may complete a handshake without the key;
//   1: cipherDecrypt of the rest on an established link: it must fail (nobody else can seal for it);
//   2: a round trip of the rest through an established link: it must come back unchanged;
//   3: the initiating steps (jobrun's side, which may meet a stranger that listens), fed the rest as the
//      accepting side's tokens: nothing may crash or leak, no input may complete a handshake without the key,
//      and the context then seals nothing and opens nothing.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "context.h"
#include "heap_pool.h"

namespace {

HeapPool pool;
vxCipherContext *acceptor = nullptr;
vxCipherContext *initiator = nullptr;

// A link whose two ends share the acceptor's own key.
void establish()
{
    pool.ops = &heapPoolOps;
    acceptor = vxciph::makeContext(&pool, nullptr);
    char16_t text[VX_CIPHER_LINK_KEY_CHARS + 1];
    int32_t length = 0;
    cipherLinkKey(acceptor, text, VX_CIPHER_LINK_KEY_CHARS + 1, &length);
    char hex[VX_CIPHER_LINK_KEY_CHARS + 1] = {};
    for (int i = 0; i < length; ++i)
        hex[i] = static_cast<char>(text[i]);
    uint8_t key[vxciph::linkKeyBytes];
    sodium_hex2bin(key, sizeof key, hex, VX_CIPHER_LINK_KEY_CHARS, nullptr, nullptr, nullptr);
    initiator = vxciph::makeContext(&pool, key);
    uint8_t *token = nullptr;
    uint32_t tokenLength = 0, needed = 0;
    int32_t more = 0;
    cipherAcceptContext(acceptor, &token, &tokenLength, &more, &needed, nullptr);
    cipherInitContext(initiator, &token, &tokenLength, &more, &needed, u"localhost", 9);
    cipherAcceptContext(acceptor, &token, &tokenLength, &more, &needed, nullptr);
    cipherInitContext(initiator, &token, &tokenLength, &more, &needed, u"localhost", 9);
    if (cipherAcceptContext(acceptor, &token, &tokenLength, &more, &needed, nullptr) != VX_OK || more)
        std::abort();
}

void fuzzAcceptingSteps(const uint8_t *data, size_t size)
{
    int64_t before = pool.live;
    vxCipherContext *context = vxciph::makeContext(&pool, nullptr);
    uint8_t *token = nullptr;
    uint32_t length = 0, needed = 0;
    int32_t more = 0;
    vxStatus status = cipherAcceptContext(context, &token, &length, &more, &needed, nullptr);
    while (status == VX_OK && more) {
        size_t take = needed < size ? needed : size;
        uint8_t *input = const_cast<uint8_t *>(data);
        token = take ? input : nullptr;
        length = static_cast<uint32_t>(take);
        data += take;
        size -= take;
        status = cipherAcceptContext(context, &token, &length, &more, &needed, nullptr);
        if (status == VX_OK && !more)
            std::abort();   // a handshake completed without the key
        if (take == 0)
            break;
    }
    const uint8_t *out = nullptr;
    uint32_t outLength = 0;
    if (cipherDecrypt(context, data, static_cast<uint32_t>(size), &out, &outLength, nullptr, nullptr) == VX_OK)
        std::abort();
    cipherDestroy(context);
    if (pool.live != before)
        std::abort();
}

void fuzzInitiatingSteps(const uint8_t *data, size_t size)
{
    int64_t before = pool.live;
    uint8_t key[vxciph::linkKeyBytes];
    randombytes_buf(key, sizeof key);
    vxCipherContext *context = vxciph::makeContext(&pool, key);
    uint8_t *token = nullptr;
    uint32_t length = 0, needed = 0;
    int32_t more = 0;
    vxStatus status = cipherInitContext(context, &token, &length, &more, &needed, u"localhost", 9);
    while (status == VX_OK && more) {
        size_t take = needed < size ? needed : size;
        token = take ? const_cast<uint8_t *>(data) : nullptr;
        length = static_cast<uint32_t>(take);
        data += take;
        size -= take;
        status = cipherInitContext(context, &token, &length, &more, &needed, u"localhost", 9);
        if (status == VX_OK && !more)
            std::abort();   // a handshake completed with a side that does not hold the key
        if (take == 0)
            break;
    }
    const uint8_t *out = nullptr;
    uint32_t outLength = 0;
    if (cipherEncrypt(context, data, static_cast<uint32_t>(size), &out, &outLength) == VX_OK ||
        cipherDecrypt(context, data, static_cast<uint32_t>(size), &out, &outLength, nullptr, nullptr) == VX_OK)
        std::abort();
    cipherDestroy(context);
    if (pool.live != before)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (sodium_init() < 0)
        std::abort();
    establish();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t *rest = data + 1;
    auto restSize = static_cast<uint32_t>(size - 1);
    const uint8_t *out = nullptr;
    uint32_t outLength = 0;
    switch (data[0] % 4) {
    case 0:
        fuzzAcceptingSteps(rest, restSize);
        break;
    case 1:
        if (cipherDecrypt(acceptor, rest, restSize, &out, &outLength, nullptr, nullptr) == VX_OK)
            std::abort();
        break;
    case 3:
        fuzzInitiatingSteps(rest, restSize);
        break;
    default: {
        const uint8_t *block = nullptr;
        uint32_t blockLength = 0;
        if (cipherEncrypt(initiator, rest, restSize, &block, &blockLength) != VX_OK ||
            cipherDecrypt(acceptor, block, blockLength, &out, &outLength, nullptr, nullptr) != VX_OK ||
            outLength != restSize || (restSize && std::memcmp(out, rest, restSize) != 0))
            std::abort();
        break;
    }
    }
    return 0;
}
