#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace lsflocal {

namespace {

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string userBase() { return "/tmp/lsflocal-" + std::to_string(geteuid()); }

}  // namespace

std::string socketPath() {
    std::string v = env("LSF_LOCAL_SOCKET");
    if (!v.empty()) return v;
    return geteuid() == 0 ? std::string("/run/lsflocal/lsfbatchd.sock") : userBase() + "/lsfbatchd.sock";
}

std::string stateDir() {
    std::string v = env("LSF_LOCAL_STATEDIR");
    if (!v.empty()) return v;
    return geteuid() == 0 ? std::string("/var/lib/lsflocal") : userBase() + "/state";
}

std::string configPath() {
    std::string v = env("LSF_LOCAL_CONF");
    if (!v.empty()) return v;
    std::string def = stateDir() + "/cluster.conf";
    struct stat st;
    return ::stat(def.c_str(), &st) == 0 ? def : std::string();
}

bool noAutoStart() { return env("LSF_LOCAL_NOSTART") == "1"; }

bool makeDirs(const std::string &path, unsigned mode) {
    if (path.empty()) return false;
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
        std::string part = path.substr(0, p);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace lsflocal
