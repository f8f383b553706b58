/*
 * vxcipher: security contexts for a link between two processes of this
 * machine, as the kernel's cipher extension offers them.
 *
 * Load it with kernelLoadExtension(kernel, u"vxcipher", 8, errObj). The one
 * algorithm is "NLBYTJVNFDDMOK" (14 characters); cipherCreate with any other
 * name gives no context (VX_E_CIPHER_UNAVAILABLE to the error context).
 *
 * The handshake is authenticated by a link key made for each launch:
 *   - every context makes a fresh random 32-byte key when it is created; as the
 *     accepting side it proves that key, and cipherLinkKey hands it out as text
 *     (64 lower-case hexadecimal digits) for the launcher to pass to the peer in
 *     the environment variable VX_LINK_KEY (never on a command line);
 *   - cipherCreate takes VX_LINK_KEY from the process environment when it is set
 *     and removes it at once (its value wiped in place first, so the key stays
 *     nowhere in the environment's memory), so nothing the process starts later
 *     inherits it; as the initiating side the context proves that key. A value
 *     that is not 64 hexadecimal digits counts as no key.
 * Each side sends an ephemeral X25519 key; the session keys come from the key
 * exchange bound to the link key and both ephemeral keys by a keyed hash, and
 * each side sends a confirmation MAC under the link key that the other checks.
 * A side without the key, or with another, fails its handshake step (the
 * initiating side at once when it has no key), and then every encipher and
 * decipher on its context fails. The exchange, as the steps report it:
 *   initiating step 1 (no input)     -> 36-byte token, continue 1, needed 64
 *   accepting  step 1 (no input)     -> no token,      continue 1, needed 36
 *   accepting  step 2 (the 36 bytes) -> 64-byte token, continue 1, needed 32
 *   initiating step 2 (the 64 bytes) -> 32-byte token, continue 0, needed 0
 *   accepting  step 3 (the 32 bytes) -> no token,      continue 0, needed 0
 * A step given input of another length than it asked for fails.
 *
 * After the handshake, cipherEncrypt seals a message with ChaCha20-Poly1305
 * under the key of its direction and a counting nonce (the block is the message
 * and a 16-byte tag; the nonce is not sent). cipherDecrypt opens the next block
 * of the other direction: a changed, dropped, replayed or reordered block, or a
 * block of another link, fails with VX_E_CIPHER_DECRYPT and leaves the context
 * as it was. Messages have at most 1 GiB.
 *
 * Statuses: VX_E_INVALID_PARM (bad arguments), VX_E_NOMEM,
 * VX_E_CIPHER_HANDSHAKE (a failed step, or encipher before the handshake has
 * completed), VX_E_CIPHER_DECRYPT; cipherErrorText gives the reason of the
 * last failure. Blocks, texts and tokens handed out belong to the context: a
 * token stays valid until the next step, a block until the next encipher, a
 * text until the next decipher, all until cipherDestroy.
 */
#ifndef VXCIPHER_H
#define VXCIPHER_H

#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxCipherExt vxCipherExt;
typedef struct vxCipherContext vxCipherContext;

#define VX_CIPHER_ALGORITHM u"NLBYTJVNFDDMOK"
#define VX_CIPHER_LINK_KEY_VARIABLE "VX_LINK_KEY"
#define VX_CIPHER_LINK_KEY_CHARS 64

/* cipherCreate's record: the algorithm's name and its length in characters, then 0. */
typedef struct cipherParms {
    const char16_t *algorithm;
    int32_t length;
    int32_t flags;
} cipherParms;

typedef struct vxCipherContextOps {
    /* Initiating step. *token in: the bytes read (NULL or length 0 on the first call); out: the token to send
       (length 0: none). *continueFlag out: 1 while the handshake goes on. *needed: bytes to read next. The
       target name is the peer's label; it is not used. */
    vxStatus (*initContext)(vxCipherContext *, uint8_t **token, uint32_t *tokenLength, int32_t *continueFlag,
                            uint32_t *needed, const char16_t *target, int32_t targetLength);
    /* Accepting step, the same way; *extra (when given) is set to NULL. */
    vxStatus (*acceptContext)(vxCipherContext *, uint8_t **token, uint32_t *tokenLength, int32_t *continueFlag,
                              uint32_t *needed, void **extra);
    vxStatus (*encrypt)(vxCipherContext *, const void *text, uint32_t bytes, const uint8_t **block,
                        uint32_t *blockLength);
    /* The last two outs (when given) are set to 0. */
    vxStatus (*decrypt)(vxCipherContext *, const void *block, uint32_t bytes, const uint8_t **text,
                        uint32_t *textLength, int32_t *reserved1, int32_t *reserved2);
    /* The reason of the last failure ("" when none), NUL-terminated, cut to the capacity (characters); the
       length excludes the NUL. VX_E_BUFFER_TOO_SMALL when it was cut. */
    vxStatus (*errorText)(vxCipherContext *, char16_t *buffer, int32_t capacity, int32_t *length);
    /* The context's own link key as text: 64 characters and a NUL (capacity at least 65). */
    vxStatus (*linkKey)(vxCipherContext *, char16_t *buffer, int32_t capacity, int32_t *length);
    /* Wipes the keys and frees the context. */
    void (*destroy)(vxCipherContext *);
    /* A new context at the start of a handshake, with this context's link keys (the one it proves as the
       accepting side, and the one it was given): an accepting side that takes several connections at once, of
       which only one is its peer, runs a handshake on each with a sibling. NULL when out of memory. */
    vxCipherContext *(*sibling)(vxCipherContext *);
} vxCipherContextOps;
struct vxCipherContext { const vxCipherContextOps *ops; };

struct vxCipherExt {
    vxExtension header;
    vxCipherContext *(*create)(vxCipherExt *, const cipherParms *, vxErrorContext *);
};

/* ------------------------------------------------------- the usual names */

static inline vxCipherContext *cipherCreate(vxCipherExt *x, const cipherParms *p, vxErrorContext *e)
{ return x->create(x, p, e); }
static inline vxStatus cipherInitContext(vxCipherContext *c, uint8_t **tok, uint32_t *len, int32_t *cont,
                                         uint32_t *needed, const char16_t *target, int32_t targetLength)
{ return c->ops->initContext(c, tok, len, cont, needed, target, targetLength); }
static inline vxStatus cipherAcceptContext(vxCipherContext *c, uint8_t **tok, uint32_t *len, int32_t *cont,
                                           uint32_t *needed, void **extra)
{ return c->ops->acceptContext(c, tok, len, cont, needed, extra); }
static inline vxStatus cipherEncrypt(vxCipherContext *c, const void *t, uint32_t n, const uint8_t **b, uint32_t *bl)
{ return c->ops->encrypt(c, t, n, b, bl); }
static inline vxStatus cipherDecrypt(vxCipherContext *c, const void *b, uint32_t n, const uint8_t **t, uint32_t *tl,
                                     int32_t *r1, int32_t *r2)
{ return c->ops->decrypt(c, b, n, t, tl, r1, r2); }
static inline vxStatus cipherErrorText(vxCipherContext *c, char16_t *buf, int32_t cap, int32_t *len)
{ return c->ops->errorText(c, buf, cap, len); }
static inline vxStatus cipherLinkKey(vxCipherContext *c, char16_t *buf, int32_t cap, int32_t *len)
{ return c->ops->linkKey(c, buf, cap, len); }
static inline void cipherDestroy(vxCipherContext *c) { c->ops->destroy(c); }
static inline vxCipherContext *cipherSibling(vxCipherContext *c) { return c->ops->sibling(c); }

#ifdef __cplusplus
}
#endif

#endif
