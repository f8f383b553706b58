// Password encoding of the security service (methods 5 and 6).
//
// Method 6 seals the password with authenticated encryption under the site key, a
// 32-byte key given in the environment variable VX_SITE_KEY (64 hexadecimal digits
// or Base64). There is no built-in key: without one, method 6 answers
// VX_E_METHOD_UNAVAILABLE. Method 5 is a keyless reversible form for sites without
// a key; it hides a password from a casual look, nothing more.
//
// The kernel takes the key out of the environment when it starts: it keeps the key
// and removes the variable, its text overwritten, so that no process the host starts
// inherits it. A variable set again later is taken again the same way (an empty one
// means no key).
//
// Decoding takes either form and fails on any other text, so a caller can tell an
// encoded password from a plain one.
#pragma once

#include <mutex>

#include "vxkernel.h"

namespace vx {

// Name of the environment variable that holds the site key.
inline constexpr const char *siteKeyVariable = "VX_SITE_KEY";

// The site key a kernel holds.
class SiteKey {
public:
    static constexpr size_t size = 32;
    SiteKey();   // takes the variable
    ~SiteKey();  // wipes the key
    SiteKey(const SiteKey &) = delete;
    SiteKey &operator=(const SiteKey &) = delete;
    // VX_OK with the key, VX_E_METHOD_UNAVAILABLE when there is none, VX_E_BAD_SITE_KEY when the variable
    // held no key.
    vxStatus copy(unsigned char out[size]);

private:
    void take();   // the caller holds mutex_
    std::mutex mutex_;
    vxStatus state_ = VX_E_METHOD_UNAVAILABLE;
    unsigned char key_[size] = {};
};

// The result text comes from pool (NUL-terminated, length in characters).
vxStatus encodePassword(SiteKey &key, vxPool *pool, int32_t method, const char16_t *text, int32_t length,
                        char16_t **out, int32_t *outLength);
vxStatus decodePassword(SiteKey &key, vxPool *pool, const char16_t *text, int32_t length, char16_t **out,
                        int32_t *outLength);

}  // namespace vx
