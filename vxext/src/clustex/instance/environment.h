// The factory's environment settings and the plug-in path.
#ifndef CLUSTEX_ENVIRONMENT_H
#define CLUSTEX_ENVIRONMENT_H

#include "clustex.h"

/*
 * Reads the environment variable `name` through the kernel's option lookup
 * ("OSENV." and the name) into buffer, at most capacityBytes. False when it
 * is not set; else length receives the value's length in characters.
 */
bool readEnvironmentText(vxKernel *kernel, const char16_t *name, char16_t *buffer, int32_t capacityBytes,
                         int32_t *length);

/* A numeric setting (a 32-byte buffer read with parseNumber); 0 when not set. */
uint64_t readEnvironmentNumber(vxKernel *kernel, const char16_t *name);

/* Builds gp->pluginPath from ZOLGRIDPLUGINPATH and ZOLROOT. VX_E_NOMEM when its work buffers fail. */
vxStatus buildPluginPath(gridParms *gp);

#endif
