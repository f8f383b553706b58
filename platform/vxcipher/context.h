// Security contexts of the cipher extension: the link-key handshake and the sealed blocks after it. Needs only a
// pool, so that a fuzzer can drive it without a kernel.
#pragma once

#include "vxcipher.h"

namespace vxciph {

constexpr size_t linkKeyBytes = 32;

// A context in pool memory with a fresh key of its own, and the key to prove as the initiating side (NULL: none).
// NULL when the pool has no memory.
vxCipherContext *makeContext(vxPool *pool, const uint8_t *givenKey);

}  // namespace vxciph
