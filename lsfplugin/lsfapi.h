// The LSF client library as this plug-in build sees it: the generation is fixed before the headers.
#pragma once

#include "plugin.h"

#ifndef LSF_VERSION
#define LSF_VERSION LSFPLUG_LSF
#endif
#include "lsf.h"
#include "lsbatch.h"

// The library's clean-up, where this generation has one.
inline int lsfCleanup() {
#if LSF_VERSION >= 8
    return lsb_deinit();
#else
    return 0;
#endif
}
