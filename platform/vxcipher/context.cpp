// Security contexts: the link-key handshake (ephemeral X25519 key exchange, session keys and confirmations bound
// to the link key by keyed BLAKE2b) and ChaCha20-Poly1305 blocks with a counting nonce per direction.
#include <cstdio>
#include <cstring>
#include <sodium.h>

#include "context.h"
#include "vxstandin.h"

namespace vxciph {
namespace {

// The initiator's first token is these four bytes followed by its ephemeral public key; the
// acceptor rejects any first token whose leading four bytes differ.
constexpr uint8_t helloMagic[4] = {'V', 'X', 'L', '1'};
constexpr uint32_t helloBytes = sizeof helloMagic + crypto_kx_PUBLICKEYBYTES;      // 36
// Both proofs are 32-byte keyed hashes, the output size keyedHash always produces.
constexpr uint32_t macBytes = 32;
constexpr uint32_t replyBytes = crypto_kx_PUBLICKEYBYTES + macBytes;               // 64
constexpr uint32_t tagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;            // 16
// The most plaintext one block may carry. decryptOp applies the same bound to a block's length
// less its tag.
constexpr uint32_t maxMessage = 1u << 30;

// The initiator moves fresh, initiatorAwaitsReply, established; the acceptor moves fresh,
// acceptorAwaitsHello, acceptorAwaitsConfirmation, established. Any bad step goes to failed, and
// from there every further step is out of turn and fails again.
enum class Stage {
    fresh,
    initiatorAwaitsReply,
    acceptorAwaitsHello,
    acceptorAwaitsConfirmation,
    established,
    failed,
};

struct Context : vxCipherContext {
    Context(vxPool *owner, const uint8_t *given);
    vxPool *pool;
    Stage stage = Stage::fresh;
    // Random for each context. The accepting side checks proofs against it, linkKeyOp hands it
    // out, and siblingOp copies it, so siblings accept the same link key.
    uint8_t ownKey[linkKeyBytes];
    uint8_t givenKey[linkKeyBytes] = {};
    bool hasGivenKey = false;
    // The ephemeral key pair made at the hello. The secret half is wiped once the link is
    // established or the handshake fails.
    uint8_t publicKey[crypto_kx_PUBLICKEYBYTES] = {};
    uint8_t secretKey[crypto_kx_SECRETKEYBYTES] = {};
    // Set only on the accepting side, between the hello and the confirmation.
    uint8_t expectedMac[macBytes] = {};
    uint8_t sendKey[crypto_aead_chacha20poly1305_ietf_KEYBYTES] = {};
    uint8_t receiveKey[crypto_aead_chacha20poly1305_ietf_KEYBYTES] = {};
    // Block counters that feed nonceOf, so the nth block in each direction uses nonce n; establish
    // resets both to 0.
    uint64_t sent = 0;
    uint64_t received = 0;
    // The outgoing handshake token, sized for the largest one, the 64-byte reply. Callers get a
    // pointer into it that the next step overwrites.
    uint8_t token[replyBytes] = {};
    uint8_t *block = nullptr;   // the last enciphered block
    uint32_t blockCapacity = 0;
    uint8_t *text = nullptr;    // the last deciphered text
    uint32_t textCapacity = 0;
    char reason[160] = {};
};

// The cast holds because the ops table is installed only by Context's constructor.
Context *contextOf(vxCipherContext *c) { return static_cast<Context *>(c); }

// Stores the text errorTextOp will return, cut to 159 characters, and passes the status through.
// It leaves the stage alone, so a failed encrypt or decrypt leaves an established link usable.
vxStatus failWith(Context *context, vxStatus status, const char *why)
{
    std::snprintf(context->reason, sizeof context->reason, "%s", why);
    return status;
}

// A failed step: the context keeps nothing it could use.
vxStatus failHandshake(Context *context, const char *why)
{
    // The public key and both link keys stay; the failed stage alone blocks further handshake
    // steps.
    context->stage = Stage::failed;
    sodium_memzero(context->secretKey, sizeof context->secretKey);
    sodium_memzero(context->sendKey, sizeof context->sendKey);
    sodium_memzero(context->receiveKey, sizeof context->receiveKey);
    sodium_memzero(context->expectedMac, sizeof context->expectedMac);
    return failWith(context, VX_E_CIPHER_HANDSHAKE, why);
}

// Keyed BLAKE2b-256 under the link key over a label, both ephemeral keys and up to two more 32-byte values.
void keyedHash(uint8_t out[32], const uint8_t *linkKey, const char *label, const uint8_t *initiatorKey,
               const uint8_t *acceptorKey, const uint8_t *a, const uint8_t *b)
{
    // Keying with the link key means both sides reach the same outputs only when they hold the
    // same link key. The label keeps the four derived values apart even over equal inputs.
    crypto_generichash_state state;
    crypto_generichash_init(&state, linkKey, linkKeyBytes, 32);
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t *>(label), std::strlen(label));
    crypto_generichash_update(&state, initiatorKey, crypto_kx_PUBLICKEYBYTES);
    crypto_generichash_update(&state, acceptorKey, crypto_kx_PUBLICKEYBYTES);
    crypto_generichash_update(&state, a, 32);
    // b is null for the two session keys and set for the two proofs.
    if (b)
        crypto_generichash_update(&state, b, 32);
    crypto_generichash_final(&state, out, 32);
    // The hash state holds key material, so it is wiped before the stack frame is reused.
    sodium_memzero(&state, sizeof state);
}

// Session keys and both confirmations from the key exchange's two shared keys (named by direction).
struct Derived {
    uint8_t toAcceptor[32];
    uint8_t toInitiator[32];
    uint8_t acceptorMac[macBytes];
    uint8_t initiatorMac[macBytes];
    // Wipes all four values on every way out of the caller, including the failHandshake returns.
    ~Derived() { sodium_memzero(this, sizeof *this); }
};

// Both sides pass the initiator's key first, then the acceptor's, then the shared key toward the
// acceptor, then the one toward the initiator, so equal link keys give equal outputs. Each proof
// hashes both session keys, so it also vouches for them.
void derive(Derived &out, const uint8_t *linkKey, const uint8_t *initiatorKey, const uint8_t *acceptorKey,
            const uint8_t *sharedToAcceptor, const uint8_t *sharedToInitiator)
{
    keyedHash(out.toAcceptor, linkKey, "vx link to acceptor", initiatorKey, acceptorKey, sharedToAcceptor, nullptr);
    keyedHash(out.toInitiator, linkKey, "vx link to initiator", initiatorKey, acceptorKey, sharedToInitiator, nullptr);
    keyedHash(out.acceptorMac, linkKey, "vx link acceptor proof", initiatorKey, acceptorKey, out.toAcceptor,
              out.toInitiator);
    keyedHash(out.initiatorMac, linkKey, "vx link initiator proof", initiatorKey, acceptorKey, out.toAcceptor,
              out.toInitiator);
}

// The ephemeral secret is no longer needed once session keys exist. The reason is cleared so
// errorTextOp reports nothing after a success.
void establish(Context *context, const uint8_t *sendKey, const uint8_t *receiveKey)
{
    std::memcpy(context->sendKey, sendKey, sizeof context->sendKey);
    std::memcpy(context->receiveKey, receiveKey, sizeof context->receiveKey);
    sodium_memzero(context->secretKey, sizeof context->secretKey);
    context->sent = context->received = 0;
    context->stage = Stage::established;
    context->reason[0] = '\0';
}

// Hands the caller length bytes of context->token (null when 0) and the size of the token the next
// step expects. continueFlag is 1 exactly when one is expected: the hello gives 36 bytes, needed
// 64, continue 1.
void giveToken(Context *context, uint8_t **token, uint32_t *tokenLength, uint32_t length, int32_t *continueFlag,
               uint32_t *needed, uint32_t next)
{
    *token = length ? context->token : nullptr;
    *tokenLength = length;
    *continueFlag = next ? 1 : 0;
    *needed = next;
}

// The initiating side. A first call with no input makes the hello. A second call with the 64-byte
// reply checks the acceptor's proof and returns the 32-byte confirmation, and the link is then
// established. The trailing UTF-16 text and its length are not used.
vxStatus initContextOp(vxCipherContext *c, uint8_t **token, uint32_t *tokenLength, int32_t *continueFlag,
                       uint32_t *needed, const char16_t *, int32_t)
{
    Context *context = contextOf(c);
    if (!context || !token || !tokenLength || !continueFlag || !needed)
        return VX_E_INVALID_PARM;
    const uint8_t *input = *token;
    // A null input pointer counts as empty, whatever tokenLength holds.
    uint32_t inputLength = input ? *tokenLength : 0;
    *continueFlag = 0;
    *needed = 0;
    switch (context->stage) {
    case Stage::fresh:
        if (inputLength)
            return failHandshake(context, "the first initiating step takes no input");
        if (!context->hasGivenKey)
            return failHandshake(context, "no link key: " VX_CIPHER_LINK_KEY_VARIABLE " was not set");
        // A new ephemeral pair for each handshake, so session keys differ even under the same link
        // key.
        crypto_kx_keypair(context->publicKey, context->secretKey);
        std::memcpy(context->token, helloMagic, sizeof helloMagic);
        std::memcpy(context->token + sizeof helloMagic, context->publicKey, crypto_kx_PUBLICKEYBYTES);
        context->stage = Stage::initiatorAwaitsReply;
        giveToken(context, token, tokenLength, helloBytes, continueFlag, needed, replyBytes);
        return VX_OK;
    case Stage::initiatorAwaitsReply: {
        if (inputLength != replyBytes)
            return failHandshake(context, "the accepting side's reply has the wrong length");
        uint8_t toInitiator[crypto_kx_SESSIONKEYBYTES], toAcceptor[crypto_kx_SESSIONKEYBYTES];
        // In the client role crypto_kx fills the receive key first, so toInitiator is what this
        // side receives and toAcceptor what it sends. A nonzero result means the peer's public key
        // cannot be used.
        if (crypto_kx_client_session_keys(toInitiator, toAcceptor, context->publicKey, context->secretKey, input) != 0)
            return failHandshake(context, "the accepting side's key is not usable");
        Derived keys;
        // The initiator proves givenKey while the acceptor uses its ownKey, so the handshake
        // completes only when the initiator was given the acceptor's own key.
        derive(keys, context->givenKey, context->publicKey, input, toAcceptor, toInitiator);
        sodium_memzero(toInitiator, sizeof toInitiator);
        sodium_memzero(toAcceptor, sizeof toAcceptor);
        // Constant-time comparison against the 32 bytes that follow the acceptor's public key in
        // its reply.
        if (sodium_memcmp(keys.acceptorMac, input + crypto_kx_PUBLICKEYBYTES, macBytes) != 0)
            return failHandshake(context, "the accepting side does not hold the link key");
        std::memcpy(context->token, keys.initiatorMac, macBytes);
        // The initiator sends under toAcceptor and receives under toInitiator, the mirror of the
        // acceptor.
        establish(context, keys.toAcceptor, keys.toInitiator);
        giveToken(context, token, tokenLength, macBytes, continueFlag, needed, 0);
        return VX_OK;
    }
    default:
        return failHandshake(context, "an initiating step out of turn");
    }
}

// The accepting side takes three calls: an empty first one that asks for 36 bytes, the hello,
// which yields the 64-byte reply, and the confirmation, which establishes the link and gives no
// token. extra is set to null whenever it is given.
vxStatus acceptContextOp(vxCipherContext *c, uint8_t **token, uint32_t *tokenLength, int32_t *continueFlag,
                         uint32_t *needed, void **extra)
{
    Context *context = contextOf(c);
    if (!context || !token || !tokenLength || !continueFlag || !needed)
        return VX_E_INVALID_PARM;
    if (extra)
        *extra = nullptr;
    const uint8_t *input = *token;
    uint32_t inputLength = input ? *tokenLength : 0;
    *continueFlag = 0;
    *needed = 0;
    switch (context->stage) {
    case Stage::fresh:
        if (inputLength)
            return failHandshake(context, "the first accepting step takes no input");
        context->stage = Stage::acceptorAwaitsHello;
        // No token goes out yet; the caller is told to bring the 36-byte hello.
        giveToken(context, token, tokenLength, 0, continueFlag, needed, helloBytes);
        return VX_OK;
    case Stage::acceptorAwaitsHello: {
        if (inputLength != helloBytes || std::memcmp(input, helloMagic, sizeof helloMagic) != 0)
            return failHandshake(context, "the initiating side's first token is not a handshake");
        const uint8_t *initiatorKey = input + sizeof helloMagic;
        crypto_kx_keypair(context->publicKey, context->secretKey);
        uint8_t toAcceptor[crypto_kx_SESSIONKEYBYTES], toInitiator[crypto_kx_SESSIONKEYBYTES];
        // In the server role the receive key comes first, and here that is toAcceptor.
        if (crypto_kx_server_session_keys(toAcceptor, toInitiator, context->publicKey, context->secretKey,
                                          initiatorKey) != 0)
            return failHandshake(context, "the initiating side's key is not usable");
        Derived keys;
        derive(keys, context->ownKey, initiatorKey, context->publicKey, toAcceptor, toInitiator);
        sodium_memzero(toInitiator, sizeof toInitiator);
        sodium_memzero(toAcceptor, sizeof toAcceptor);
        // The session keys wait in the slots they will have; the link is not usable before the confirmation.
        std::memcpy(context->sendKey, keys.toInitiator, sizeof context->sendKey);
        std::memcpy(context->receiveKey, keys.toAcceptor, sizeof context->receiveKey);
        // Kept only until the confirmation arrives; it is wiped there on success or by
        // failHandshake.
        std::memcpy(context->expectedMac, keys.initiatorMac, macBytes);
        std::memcpy(context->token, context->publicKey, crypto_kx_PUBLICKEYBYTES);
        std::memcpy(context->token + crypto_kx_PUBLICKEYBYTES, keys.acceptorMac, macBytes);
        context->stage = Stage::acceptorAwaitsConfirmation;
        giveToken(context, token, tokenLength, replyBytes, continueFlag, needed, macBytes);
        return VX_OK;
    }
    case Stage::acceptorAwaitsConfirmation: {
        // A wrong length or proof sends the context to failed, which also wipes the session keys
        // waiting in their slots.
        if (inputLength != macBytes || sodium_memcmp(input, context->expectedMac, macBytes) != 0)
            return failHandshake(context, "the initiating side does not hold the link key");
        // establish copies from its arguments into these same fields, so the keys pass through
        // local copies that are wiped afterwards.
        uint8_t sendKey[sizeof context->sendKey], receiveKey[sizeof context->receiveKey];
        std::memcpy(sendKey, context->sendKey, sizeof sendKey);
        std::memcpy(receiveKey, context->receiveKey, sizeof receiveKey);
        establish(context, sendKey, receiveKey);
        sodium_memzero(sendKey, sizeof sendKey);
        sodium_memzero(receiveKey, sizeof receiveKey);
        sodium_memzero(context->expectedMac, sizeof context->expectedMac);
        giveToken(context, token, tokenLength, 0, continueFlag, needed, 0);
        return VX_OK;
    }
    default:
        return failHandshake(context, "an accepting step out of turn");
    }
}

// The counter goes little-endian into the first 8 bytes and the last 4 stay zero, so counter 258
// gives 02 01 00 and so on. Both sides count the same way, so a block opens only at its own
// position in the stream.
void nonceOf(uint64_t counter, uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES])
{
    std::memset(nonce, 0, crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
    for (int i = 0; i < 8; ++i)
        nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Grows one of the context's buffers (the old contents are not kept).
bool reserve(Context *context, uint8_t *&buffer, uint32_t &capacity, uint32_t bytes)
{
    // A zero request still takes one byte, so the buffer is never null after success; opening a
    // bare 16-byte tag asks for 0 and gets 1.
    if (bytes == 0)
        bytes = 1;
    if (capacity >= bytes)
        return true;
    // The new buffer is allocated before the old one is freed, so on failure the old buffer and
    // its capacity stay as they were.
    auto *grown = static_cast<uint8_t *>(poolAlloc(context->pool, bytes, 0));
    if (!grown)
        return false;
    if (buffer) {
        // The old contents held plaintext or ciphertext, so they are wiped before the memory goes
        // back to the pool.
        sodium_memzero(buffer, capacity);
        poolFree(context->pool, buffer);
    }
    buffer = grown;
    capacity = bytes;
    return true;
}

// Seals bytes under sendKey, with the nonce taken from sent. The block is the text plus a 16-byte
// tag, so 100 bytes give 116, and the pointer stays valid until the next encrypt or destroy.
vxStatus encryptOp(vxCipherContext *c, const void *text, uint32_t bytes, const uint8_t **block, uint32_t *blockLength)
{
    Context *context = contextOf(c);
    if (!context || (!text && bytes) || !block || !blockLength)
        return VX_E_INVALID_PARM;
    // The bound also keeps bytes + tagBytes from wrapping in uint32_t.
    if (bytes > maxMessage)
        return failWith(context, VX_E_INVALID_PARM, "the message is longer than 1 GiB");
    if (context->stage != Stage::established)
        return failWith(context, VX_E_CIPHER_HANDSHAKE, "no secured link: the handshake has not completed");
    // Stopping at UINT64_MAX keeps the counter from wrapping round to an already used nonce.
    if (context->sent == UINT64_MAX)
        return failWith(context, VX_E_CIPHER_HANDSHAKE, "the link has used up its nonces");
    if (!reserve(context, context->block, context->blockCapacity, bytes + tagBytes))
        return failWith(context, VX_E_NOMEM, "out of memory");
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    nonceOf(context->sent, nonce);
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(context->block, &length, static_cast<const uint8_t *>(text), bytes,
                                              nullptr, 0, nullptr, nonce, context->sendKey);
    // The counter moves only after a successful seal.
    ++context->sent;
    *block = context->block;
    *blockLength = static_cast<uint32_t>(length);
    return VX_OK;
}

// Opens the next block expected from the peer under receiveKey. A failure leaves received
// unchanged, so the next block offered must still be the one with that nonce.
vxStatus decryptOp(vxCipherContext *c, const void *block, uint32_t bytes, const uint8_t **text, uint32_t *textLength,
                   int32_t *reserved1, int32_t *reserved2)
{
    Context *context = contextOf(c);
    if (!context || (!block && bytes) || !text || !textLength)
        return VX_E_INVALID_PARM;
    if (reserved1)
        *reserved1 = 0;
    if (reserved2)
        *reserved2 = 0;
    if (context->stage != Stage::established)
        return failWith(context, VX_E_CIPHER_DECRYPT, "no secured link: the handshake has not completed");
    // bytes - tagBytes is computed only once bytes is at least tagBytes, so the unsigned
    // subtraction cannot wrap.
    if (bytes < tagBytes || bytes - tagBytes > maxMessage)
        return failWith(context, VX_E_CIPHER_DECRYPT, "the block has an impossible length");
    if (!reserve(context, context->text, context->textCapacity, bytes - tagBytes))
        return failWith(context, VX_E_NOMEM, "out of memory");
    uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    nonceOf(context->received, nonce);
    unsigned long long length = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(context->text, &length, nullptr, static_cast<const uint8_t *>(block),
                                                  bytes, nullptr, 0, nonce, context->receiveKey) != 0)
        return failWith(context, VX_E_CIPHER_DECRYPT,
                        "the block does not decipher: changed, out of order, replayed, or of another link");
    ++context->received;
    *text = context->text;
    *textLength = static_cast<uint32_t>(length);
    return VX_OK;
}

// ASCII into a UTF-16 buffer: as much as fits with its NUL.
vxStatus copyText(const char *text, size_t length, char16_t *buffer, int32_t capacity, int32_t *outLength)
{
    // One unit is kept for the NUL. With capacity 5 and 9 characters, 4 are copied and terminated,
    // outLength is 4, and the result is VX_E_BUFFER_TOO_SMALL.
    if (!buffer || capacity <= 0)
        return VX_E_INVALID_PARM;
    size_t room = static_cast<size_t>(capacity - 1);
    size_t copied = length < room ? length : room;
    for (size_t i = 0; i < copied; ++i)
        buffer[i] = static_cast<char16_t>(text[i]);
    buffer[copied] = u'\0';
    if (outLength)
        *outLength = static_cast<int32_t>(copied);
    return copied < length ? VX_E_BUFFER_TOO_SMALL : VX_OK;
}

// The text of the last failure; it is empty before any failure and after a completed handshake.
vxStatus errorTextOp(vxCipherContext *c, char16_t *buffer, int32_t capacity, int32_t *length)
{
    Context *context = contextOf(c);
    if (!context)
        return VX_E_INVALID_PARM;
    return copyText(context->reason, std::strlen(context->reason), buffer, capacity, length);
}

// Gives ownKey as 64 hex characters, two per byte. A capacity of at most VX_CIPHER_LINK_KEY_CHARS
// is refused before anything is written, and the hex copy is wiped from the stack afterward.
vxStatus linkKeyOp(vxCipherContext *c, char16_t *buffer, int32_t capacity, int32_t *length)
{
    Context *context = contextOf(c);
    if (!context || !buffer)
        return VX_E_INVALID_PARM;
    if (capacity <= VX_CIPHER_LINK_KEY_CHARS)
        return VX_E_BUFFER_TOO_SMALL;
    char hex[2 * linkKeyBytes + 1];
    sodium_bin2hex(hex, sizeof hex, context->ownKey, linkKeyBytes);
    vxStatus status = copyText(hex, 2 * linkKeyBytes, buffer, capacity, length);
    sodium_memzero(hex, sizeof hex);
    return status;
}

// Wipes and frees both buffers, runs the destructor, then wipes the whole object, keys included,
// before it returns to the pool. The pool pointer is saved first because the wipe clears it.
void destroyOp(vxCipherContext *c)
{
    Context *context = contextOf(c);
    if (!context)
        return;
    vxPool *pool = context->pool;
    if (context->block) {
        sodium_memzero(context->block, context->blockCapacity);
        poolFree(pool, context->block);
    }
    if (context->text) {
        sodium_memzero(context->text, context->textCapacity);
        poolFree(pool, context->text);
    }
    context->~Context();
    sodium_memzero(context, sizeof *context);
    poolFree(pool, context);
}

// Declared ahead because the table below names it, while its body needs Context's constructor,
// which is defined after the table.
vxCipherContext *siblingOp(vxCipherContext *c);

// Positional initialisation, so the order must follow the members of vxCipherContextOps.
const vxCipherContextOps contextOps = {initContextOp, acceptContextOp, encryptOp, decryptOp,
                                       errorTextOp,   linkKeyOp,       destroyOp, siblingOp};

// Each context draws a fresh random ownKey. A null given leaves hasGivenKey false, so the
// initiating side fails at its first step.
Context::Context(vxPool *owner, const uint8_t *given) : pool(owner)
{
    ops = &contextOps;
    randombytes_buf(ownKey, sizeof ownKey);
    if (given) {
        std::memcpy(givenKey, given, sizeof givenKey);
        hasGivenKey = true;
    }
}

vxCipherContext *siblingOp(vxCipherContext *c)
{
    Context *context = contextOf(c);
    if (!context)
        return nullptr;
    // A sibling is a fresh context on the same pool with the same given key and, after the copy
    // below, the same ownKey, so it can run its own handshake in either role under the same link
    // keys.
    auto *made = vxstandin::poolNew<Context>(context->pool, context->pool, context->hasGivenKey ? context->givenKey
                                                                                               : nullptr);
    if (made)
        std::memcpy(made->ownKey, context->ownKey, sizeof made->ownKey);
    return made;
}

}  // namespace

// The pool appears twice: first as the memory poolNew allocates from, then as the constructor's
// owner, which the context later frees its buffers into.
vxCipherContext *makeContext(vxPool *pool, const uint8_t *givenKey)
{
    return vxstandin::poolNew<Context>(pool, pool, givenKey);
}

}  // namespace vxciph
