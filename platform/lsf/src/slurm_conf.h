// The Slurm configuration of this process, checked before libslurm reads it: libslurm's slurm_init ends the
// process (fatal) on a configuration it cannot take, so the library first lets a short-lived child process
// call it and refuses the configuration, with the reason libslurm gave, when the child does not come back.
#pragma once

#include <string>

#include "backend.h"

namespace lsflocal::slurm {

// The slurm.conf this process uses: the one SLURM_CONF names (named is then true), else the cluster of
// scripts/slurm-up.sh when it runs, else Slurm's own default.
std::string configurationPath(bool &named);

// Whether slurm_init(initArg) can take the configuration at path. LSBE_CONN_REFUSED with the reason when the
// file is missing, unreadable or not a file, or when slurm_init in a child process ended it, or did not
// return within the library's time-out (LSF_LOCAL_TIMEOUT). Call it before the process's first slurm_init.
Status checkConfiguration(const std::string &path, const char *initArg);

}  // namespace lsflocal::slurm
