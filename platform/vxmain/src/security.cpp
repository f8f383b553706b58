// The security service: password encoding (password.cpp) and user tokens (tokens.cpp).
#include "password.h"
#include "security_impl.h"

namespace vx {
namespace {

// Returns VX_E_INVALID_PARM for a null service; otherwise encodes with this service's site key and
// the caller's method. The error context is not used.
vxStatus encodePassword(vxSecurity *security, vxPool *pool, int32_t method, const char16_t *text, int32_t length,
                        char16_t **out, int32_t *outLength, vxErrorContext *)
{
    if (!security)
        return VX_E_INVALID_PARM;
    return vx::encodePassword(static_cast<Security *>(security)->siteKey, pool, method, text, length, out, outLength);
}

// Same as encoding but takes no method argument, and decodes with the same site key.
vxStatus decodePassword(vxSecurity *security, vxPool *pool, const char16_t *text, int32_t length, char16_t **out,
                        int32_t *outLength, vxErrorContext *)
{
    if (!security)
        return VX_E_INVALID_PARM;
    return vx::decodePassword(static_cast<Security *>(security)->siteKey, pool, text, length, out, outLength);
}

// The initialisation is positional, so the order here decides which function fills each slot of
// vxSecurityOps.
const vxSecurityOps securityOps = {encodePassword, decodePassword, credentialUser, logon, releaseToken};

}  // namespace

Security::Security(Kernel *owner) : kernel(owner) { ops = &securityOps; }

vxSecurity *makeSecurity(Kernel *kernel) { return new Security(kernel); }
// Casts back to Security before deleting so that Security's own members (its mutex and token set)
// are destroyed.
void freeSecurity(vxSecurity *security) { delete static_cast<Security *>(security); }

}  // namespace vx
