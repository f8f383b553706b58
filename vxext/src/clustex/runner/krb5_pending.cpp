// What the runner thread needs from the Kerberos credential cache before it lands. The file that builds the
// cache replaces this one.
#include "clustex.h"
#include "runner.h"

// No cache can be made yet: jobrun starts without KRB5CCNAME, and a renewal is only logged.
vxStatus krb5CreateCC(gridParms *gp, jobRunner *, char16_t **, int32_t *, vxErrorContext *)
{
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: Kerberos credential caches are not available");
    return GRID_E_NOT_SUPPORTED;
}
