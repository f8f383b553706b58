// The security service: its kernel, and the user tokens it made and has not released (tokens.cpp).
#pragma once

#include <unordered_set>

#include "kernel_impl.h"

namespace vx {

struct Security : vxSecurity {
    explicit Security(Kernel *owner);
    Kernel *kernel;
    std::mutex mutex;
    std::unordered_set<const void *> tokens;
};

vxStatus logon(vxSecurity *, const char16_t *user, int32_t userLength, const char16_t *password,
               int32_t passwordLength, void **token, vxErrorContext *);
vxStatus releaseToken(vxSecurity *, void *token);
vxStatus credentialUser(vxSecurity *, void *token, uint32_t flags, vxCredential *, int32_t kind, vxErrorContext *);

}  // namespace vx
