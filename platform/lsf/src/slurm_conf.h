// The Slurm configuration of this process, checked before libslurm reads it: libslurm ends the process (fatal) on
// a configuration it cannot take, in slurm_init or when it first needs a plug-in the machine lacks (SelectType
// names one: libslurm loads it as it reads the first answer). So the library first lets a short-lived child process
// call slurm_init and make a first query, and refuses the configuration, with the reason libslurm gave, when the
// child does not come back.
#pragma once

#include <string>

#include "backend.h"

namespace lsflocal::slurm {

// The slurm.conf this process uses: the one SLURM_CONF names (named is then true), else the cluster of
// scripts/slurm-up.sh when it runs, else Slurm's own default.
std::string configurationPath(bool &named);

// Whether libslurm can take the configuration at path: a child process calls slurm_init(initArg) and makes a
// first query of the node table, which loads the plug-ins libslurm needs on the way to an answer (the select
// plug-in, which libslurm loads only once it reads a record, included). LSBE_CONN_REFUSED with the reason when the
// file is missing, unreadable or not a file, when libslurm ended the child, or when the child did not come back
// within the library's time-out (LSF_LOCAL_TIMEOUT). firstAnswer: Slurm's error number of the child's query (0:
// answered). Call it before the process's first slurm_init.
Status checkConfiguration(const std::string &path, const char *initArg, int &firstAnswer);

}  // namespace lsflocal::slurm
