// A small plain module: one exported function, reached through the loader's entry operation.
#include <cstdint>

#include "vxkernel.h"

extern "C" VX_EXPORT int32_t initGrid(void *a1, void *a2, void *a3, void *a4)
{
    // Sums what the four arguments point to, into the first.
    auto *sum = static_cast<int32_t *>(a1);
    *sum += *static_cast<int32_t *>(a2) + *static_cast<int32_t *>(a3) + *static_cast<int32_t *>(a4);
    return 7;
}
