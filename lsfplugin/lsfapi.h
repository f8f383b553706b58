// The LSF client library as this plug-in build sees it: the generation is fixed before the headers.
#pragma once

#include "plugin.h"

#ifndef LSF_VERSION
#define LSF_VERSION LSFPLUG_LSF
#endif
#include "lsf.h"
#include "lsbatch.h"

// The library clean-up of termGrid in the LSF 9 and 8 generations: the job information the library still holds
// for this thread is closed.
inline int lsfCleanup() {
#if LSF_VERSION >= 8
    lsb_closejobinfo();
#endif
    return 0;
}
