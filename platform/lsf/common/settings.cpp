/*
 * Derives the local batch service's paths, timeout and start switch from LSF_LOCAL_* variables.
 * Each falls back to a default that depends on whether the effective user is root. A non-root
 * user's socket and state share /tmp/lsflocal-<euid>, and configPath builds on stateDir.
 */
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <vector>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace lsflocal {

namespace {

// A variable that is unset and one set to the empty string both come back empty, so every caller
// falls to its default in either case.
std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

constexpr int kDefaultTimeoutMs = 30000;

}  // namespace

std::string describeUser(uid_t uid) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res)
        return std::string(pw.pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::string rootSocket() {
    std::string v = env("LSF_LOCAL_ROOT_SOCKET");
    return v.empty() ? std::string("/run/lsflocal/lsfbatchd.sock") : v;
}

std::string ownFolder() { return "/tmp/lsflocal-" + std::to_string(geteuid()); }

bool socketIsSet() { return !env("LSF_LOCAL_SOCKET").empty(); }

std::string socketPath() {
    std::string v = env("LSF_LOCAL_SOCKET");
    if (!v.empty()) return v;
    return geteuid() == 0 ? rootSocket() : ownFolder() + "/lsfbatchd.sock";
}

std::string stateDir() {
    std::string v = env("LSF_LOCAL_STATEDIR");
    if (!v.empty()) return v;
    return geteuid() == 0 ? std::string("/var/lib/lsflocal") : ownFolder() + "/state";
}

std::string configPath() {
    std::string v = env("LSF_LOCAL_CONF");
    if (!v.empty()) return v;
    std::string def = stateDir() + "/cluster.conf";
    struct stat st;
    return ::stat(def.c_str(), &st) == 0 ? def : std::string();
}

bool noAutoStart() { return env("LSF_LOCAL_NOSTART") == "1"; }

int timeoutMs() {
    std::string v = env("LSF_LOCAL_TIMEOUT");
    if (v.empty()) return kDefaultTimeoutMs;
    char *end = nullptr;
    double s = std::strtod(v.c_str(), &end);
    // The whole string must parse as seconds. Trailing text, zero, negatives, NaN (which fails s >
    // 0) and anything above a day give 30 s. Example: "2.5" gives 2500, and "0.0004" gives 0.4 ms,
    // raised to 1.
    if (!end || *end || !(s > 0) || s > 86400) return kDefaultTimeoutMs;
    return s * 1000 < 1 ? 1 : int(s * 1000);
}

bool ownedFolder(const std::string &path, std::string &why) {
    struct stat st;
    // lstat rather than stat, so a symbolic link to a folder is reported as not a folder instead
    // of being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        why = "cannot look at " + path;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) why = path + " is not a folder";
    else if (st.st_uid != geteuid()) why = path + " belongs to " + describeUser(st.st_uid) + ", not to you";
    else if (st.st_mode & 022) why = path + " may be written by other users";
    else return true;
    return false;
}

}  // namespace lsflocal
