// The plug-in's heap door. A test build (LSFPLUG_ALLOC_HOOK) can make the Nth allocation fail.
#include <cstdlib>
#include <cstring>

#include "plugin.h"
#include "testhooks.h"

#ifdef LSFPLUG_ALLOC_HOOK
namespace {
long failAt = 0; // 0: never fail
long counted = 0;
} // namespace

void lsfplugFailAllocation(long n) {
    failAt = n;
    counted = 0;
}

bool lsfplugAllocationFailed() { return failAt > 0 && counted >= failAt; }

static bool allocationFails() {
    if (failAt <= 0)
        return false;
    return ++counted == failAt;
}
#else
static bool allocationFails() { return false; }
#endif

void *plugAlloc(size_t size) {
    if (allocationFails())
        return nullptr;
    return std::malloc(size);
}

void *plugAllocZero(size_t size) {
    if (allocationFails())
        return nullptr;
    return std::calloc(1, size);
}

void plugFree(void *memory) { std::free(memory); }
