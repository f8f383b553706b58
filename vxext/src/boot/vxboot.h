/*
 * The kernel boot loader of a plain program (jobrun): it finds the kernel main
 * library vxmain.so (vxmaind.so when VXDEBUG is set) along its search routes,
 * binds its exports by name, starts the kernel, keeps the process-wide current
 * kernel through the hook the kernel calls, and at the end shuts the kernel
 * down and frees the library. The program links nothing of the kernel.
 *
 * Routes, in order: the image-server route (WUSEIS of exactly 3 characters, or
 * "-set imgsrv" as the 2nd and 3rd arguments), which fetches the library
 * through the image-server library fetchsvc first; then the normal route:
 * "-setvxpath LIST", VXMAIN, VXPATH;DEF_VXPATH;VXPATHIA32, and the program's
 * folder followed by core/zolext. Path lists are ';'-separated.
 */
#ifndef VXBOOT_H
#define VXBOOT_H

#include <stdint.h>

#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Boots the kernel. errorBuffer (8-bit, capacity bytes) receives the reason of a failure, cut to capacity - 1
   bytes and terminated; when the loader writes the text itself, *capacity becomes its length. */
vxKernel *vxBoot(int32_t count, char **argv, char *errorBuffer, int32_t *capacity);
/* Shuts the kernel down and frees the kernel library; nothing for NULL. */
vxStatus vxShutdown(vxKernel *kernel);
/* Given to the kernel at boot and shutdown: a kernel makes it current, NULL ends one level. */
int32_t bootHook(vxKernel *kernel);
/* The process-wide current kernel (NULL before a boot and after the last shutdown). */
vxKernel *currentKernel(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

namespace vxboot {

/* One row of a boot option table: a "-set" option name and the variable that receives its value. */
struct bootOption {
    const char *name;
    const char *variable;
};

/* "-rtrace V" sets VX_RTRACE_ON; "-set NAME V" sets the variable of NAME's row in table (count rows). */
void setBootOptions(int32_t count, char **argv, const bootOption *table, int rows);

/* The image server: a handle of the image-server library, or NULL. */
struct imageServer;
imageServer *openImageServer(int32_t count, char **argv, uint32_t flags);
/* Makes the file (UTF-16 path) available locally; 0 on success. */
int32_t imageServerFetch(imageServer *server, const std::u16string &path);
/* The image server's information block for a fetched file, or NULL. */
void *imageServerInfo(imageServer *server, const std::u16string &path);
/* Whether each fetched library's debug-symbol file is fetched too. */
bool imageServerWantsSymbols(imageServer *server);
void closeImageServer(imageServer *server);

/* UTF-8 to UTF-16; a byte that is not part of UTF-8 stands for itself (Latin-1). */
std::u16string widen(const std::string &text);

}  // namespace vxboot
#endif

#endif
