// Password encoding of the security service (methods 5 and 6).
//
// Method 6 seals the password with authenticated encryption under the site key, a
// 32-byte key given in the environment variable VX_SITE_KEY (64 hexadecimal digits
// or Base64). There is no built-in key: without one, method 6 answers
// VX_E_METHOD_UNAVAILABLE. Method 5 is a keyless reversible form for sites without
// a key; it hides a password from a casual look, nothing more.
//
// Decoding takes either form and fails on any other text, so a caller can tell an
// encoded password from a plain one.
#pragma once

#include "vxkernel.h"

namespace vx {

// Name of the environment variable that holds the site key.
inline constexpr const char *siteKeyVariable = "VX_SITE_KEY";

// The result text comes from pool (NUL-terminated, length in characters).
vxStatus encodePassword(vxPool *pool, int32_t method, const char16_t *text, int32_t length, char16_t **out,
                        int32_t *outLength);
vxStatus decodePassword(vxPool *pool, const char16_t *text, int32_t length, char16_t **out, int32_t *outLength);

}  // namespace vx
