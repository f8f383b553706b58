// A plain module with two exports: the loader takes initGrid.
#include <cstdint>

#include "vxkernel.h"

extern "C" VX_EXPORT int32_t helperFirst(void *, void *, void *, void *) { return 1; }

extern "C" VX_EXPORT int32_t initGrid(void *, void *, void *, void *) { return 2; }
