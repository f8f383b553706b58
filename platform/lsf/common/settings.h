// Where the local batch service lives and how long a client waits for it:
// settings from the environment with per-user defaults.
#pragma once

#include <string>
#include <sys/types.h>

namespace lsflocal {

std::string socketPath();   // LSF_LOCAL_SOCKET, else the root socket for root and <own folder>/lsfbatchd.sock for others
bool socketIsSet();         // LSF_LOCAL_SOCKET names the socket
std::string rootSocket();   // LSF_LOCAL_ROOT_SOCKET, else /run/lsflocal/lsfbatchd.sock: the machine's root service
std::string ownFolder();    // /tmp/lsflocal-<uid>: the folder of a user's own service (not for root)
std::string stateDir();     // LSF_LOCAL_STATEDIR
std::string configPath();   // LSF_LOCAL_CONF, else <statedir>/cluster.conf when it exists, else ""
bool noAutoStart();         // LSF_LOCAL_NOSTART=1
int timeoutMs();            // LSF_LOCAL_TIMEOUT seconds (default 30): bounds a client's connect and each answer

// "name (uid N)", or "uid N" for a user without a name.
std::string describeUser(uid_t uid);

// A folder a user may keep a service in: a real folder (no link), owned by the user, writable by nobody
// else. false with why otherwise.
bool ownedFolder(const std::string &path, std::string &why);

}  // namespace lsflocal
