// A kernel pool on the C heap that counts its blocks, for fuzz targets that need no more of a kernel.
#pragma once

#include <cstdlib>

#include "vxkernel.h"

struct HeapPool : vxPool {
    int64_t live = 0;
};

inline void *heapAlloc(vxPool *p, size_t bytes, uint32_t flags)
{
    void *memory = (flags & VX_POOL_ZERO) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (memory)
        ++static_cast<HeapPool *>(p)->live;
    return memory;
}
inline void *heapRealloc(vxPool *p, void *memory, size_t bytes, uint32_t flags)
{
    if (!memory)
        return heapAlloc(p, bytes, flags);
    return std::realloc(memory, bytes ? bytes : 1);
}
inline void heapFree(vxPool *p, void *memory)
{
    if (memory)
        --static_cast<HeapPool *>(p)->live;
    std::free(memory);
}
inline void heapDestroy(vxPool *) {}
inline int64_t heapLive(vxPool *p) { return static_cast<HeapPool *>(p)->live; }
inline const vxPoolOps heapPoolOps = {heapAlloc, heapRealloc, heapFree, heapDestroy, heapLive};
