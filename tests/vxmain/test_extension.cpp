// A small kernel extension: vxextent, vxextver and the factory vxtestext.
#include <cstdlib>

#include "vxkernel.h"

namespace {

// The kernel seen by either entry point; the factory refuses any other.
vxKernel *moduleKernel;

struct Instance {
    vxExtension header;
    int32_t destroyed;
};

// Reports interface version 5.1.1, the same 5.1 that vxextver gives.
int32_t interfaceVersion(void *, int32_t *major, int32_t *minor, int32_t *patch)
{
    *major = 5;
    *minor = 1;
    *patch = 1;
    return 0;
}

int32_t version(void *, int32_t *major, int32_t *minor, int32_t *patch)
{
    *major = 1;
    *minor = 6;
    *patch = 0;
    return 0;
}

// self is the calloc'd instance itself, so freeing it releases the whole Instance.
int32_t destroy(void *self)
{
    std::free(self);
    return 0;
}

}  // namespace

extern "C" {

// Records the kernel, so vxtestext accepts instances for it.
VX_EXPORT int32_t vxextent(vxKernel *kernel)
{
    moduleKernel = kernel;
    return 0;
}

VX_EXPORT int32_t vxextver(vxKernel *kernel, int32_t *major, int32_t *minor)
{
    moduleKernel = kernel;
    *major = 5;
    *minor = 1;
    return 0;
}

VX_EXPORT void *vxtestext(vxKernel *kernel, vxErrorContext *)
{
    if (kernel != moduleKernel)
        return nullptr;
    // calloc leaves destroyed and any header field not set below at zero.
    auto *instance = static_cast<Instance *>(std::calloc(1, sizeof(Instance)));
    instance->header.getInterfaceVersion = interfaceVersion;
    instance->header.getVersion = version;
    instance->header.self = instance;
    instance->header.destroy = destroy;
    return instance;
}
}
