// The security service: password encoding (password.cpp); stored credentials are not available yet.
#include "kernel_impl.h"
#include "password.h"

namespace vx {
namespace {

vxStatus encodePassword(vxSecurity *, vxPool *pool, int32_t method, const char16_t *text, int32_t length,
                        char16_t **out, int32_t *outLength, vxErrorContext *)
{
    return vx::encodePassword(pool, method, text, length, out, outLength);
}

vxStatus decodePassword(vxSecurity *, vxPool *pool, const char16_t *text, int32_t length, char16_t **out,
                        int32_t *outLength, vxErrorContext *)
{
    return vx::decodePassword(pool, text, length, out, outLength);
}

vxStatus credentialUser(vxSecurity *, void *, uint32_t, vxCredential *, int32_t, vxErrorContext *)
{
    return VX_E_NOT_FOUND;
}

const vxSecurityOps securityOps = {encodePassword, decodePassword, credentialUser};

}  // namespace

vxSecurity *makeSecurity() { return new vxSecurity{&securityOps}; }
void freeSecurity(vxSecurity *security) { delete security; }

}  // namespace vx
