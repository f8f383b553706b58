// A library that has the kernel library's name in a test folder but no vxBoot6.
extern "C" __attribute__((visibility("default"))) int notTheKernel() { return 0; }
