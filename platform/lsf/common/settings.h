// Where the local batch service lives: settings from the environment with
// per-user defaults.
#pragma once

#include <string>

namespace lsflocal {

std::string socketPath();   // LSF_LOCAL_SOCKET
std::string stateDir();     // LSF_LOCAL_STATEDIR
std::string configPath();   // LSF_LOCAL_CONF, else <statedir>/cluster.conf when it exists, else ""
bool noAutoStart();         // LSF_LOCAL_NOSTART=1

// Makes a folder and its missing parents; the last one gets mode. false on failure.
bool makeDirs(const std::string &path, unsigned mode);

}  // namespace lsflocal
