// A program that boots through the boot loader with its own arguments and environment, and prints what it saw:
// the boot tests run a copy of it in a folder of their own, so that its program folder is theirs.
#include <cstdio>
#include <cstdlib>

#include "vxboot.h"

int main(int argc, char **argv)
{
    const char *capacityText = std::getenv("PROBE_CAPACITY");
    char error[512] = {};
    int32_t capacity = capacityText ? std::atoi(capacityText) : static_cast<int32_t>(sizeof error);
    std::printf("current-before=%s\n", currentKernel() ? "set" : "null");
    vxKernel *kernel = vxBoot(argc, argv, error, &capacity);
    std::printf("kernel=%s\n", kernel ? "ok" : "null");
    std::printf("error=%s\n", error);
    std::printf("capacity=%d\n", capacity);
    const char *pathList = std::getenv("VX_PATHLIST");
    std::printf("pathlist=%s\n", pathList ? pathList : "(unset)");
    const char *defaults = std::getenv("VX_Default_Options");
    std::printf("default-options=%s\n", defaults ? defaults : "(unset)");
    std::printf("current-booted=%s\n", kernel && currentKernel() == kernel ? "same" : "other");
    vxShutdown(kernel);
    std::printf("current-after=%s\n", currentKernel() ? "set" : "null");
    return 0;
}
