// The security service: its kernel, the user tokens it made and has not released (tokens.cpp), and the site
// key.
#pragma once

#include <unordered_set>

#include "kernel_impl.h"
#include "password.h"

namespace vx {

struct Security : vxSecurity {
    explicit Security(Kernel *owner);
    Kernel *kernel;
    std::mutex mutex;
    std::unordered_set<const void *> tokens;
    SiteKey siteKey;  // taken from the environment when the kernel starts (password.h)
};

vxStatus logon(vxSecurity *, const char16_t *user, int32_t userLength, const char16_t *password,
               int32_t passwordLength, void **token, vxErrorContext *);
vxStatus releaseToken(vxSecurity *, void *token);
vxStatus credentialUser(vxSecurity *, void *token, uint32_t flags, vxCredential *, int32_t kind, vxErrorContext *);

}  // namespace vx
