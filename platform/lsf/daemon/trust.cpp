#include "trust.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/settings.h"

namespace lsflocal {

namespace {

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }
bool othersMayWrite(const struct stat &st) { return (st.st_mode & 022) != 0; }

// A real folder of root's or the service user's; its status in st.
bool ownedRealFolder(const std::string &dir, struct stat &st, std::string &why) {
    if (::lstat(dir.c_str(), &st) != 0) why = std::string("cannot look at it: ") + std::strerror(errno);
    else if (S_ISLNK(st.st_mode)) why = "it is a link";
    else if (!S_ISDIR(st.st_mode)) why = "it is not a folder";
    else if (!trustedOwner(st.st_uid)) why = "it belongs to " + describeUser(st.st_uid);
    else return true;
    return false;
}

// Every folder above path, up to /, is root's, the service user's, or one no other user may write in: else
// another user could put a folder of its own in place of the one below.
bool aboveTrusted(const std::string &path, std::string &why) {
    for (std::size_t end = path.rfind('/'); end != std::string::npos; end = path.rfind('/', end - 1)) {
        std::string up = end == 0 ? std::string("/") : path.substr(0, end);
        struct stat st;
        if (::lstat(up.c_str(), &st) != 0) {
            why = "cannot look at " + up + ": " + std::strerror(errno);
            return false;
        }
        if (!trustedOwner(st.st_uid) && othersMayWrite(st)) {
            why = "it lies in " + up + ", which belongs to " + describeUser(st.st_uid) +
                  " and which other users may write in";
            return false;
        }
        if (end == 0) break;
    }
    return true;
}

// Why st is not a regular file of the service's user; empty when it is.
std::string notOwnFile(const std::string &path, const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return path + " is a link";
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (st.st_uid != ::geteuid())
        return path + " belongs to " + describeUser(st.st_uid) + ", not to the service's user";
    return std::string();
}

}  // namespace

bool stateFolderTrusted(const std::string &dir, std::string &why) {
    struct stat st;
    if (!ownedRealFolder(dir, st, why)) return false;
    if (othersMayWrite(st)) {
        why = "other users may write in it";
        return false;
    }
    if (!aboveTrusted(dir, why)) return false;
    char real[PATH_MAX];
    return !::realpath(dir.c_str(), real) || dir == real || aboveTrusted(real, why);
}

bool socketFolderTrusted(const std::string &dir, std::string &why) {
    struct stat st;
    if (!ownedRealFolder(dir, st, why)) return false;
    if (othersMayWrite(st) && !(st.st_mode & S_ISVTX)) {
        why = "other users may write in it and it is not sticky";
        return false;
    }
    return true;
}

int openOwnFile(const std::string &path, int flags, std::string &why) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A link (ELOOP), or a FIFO without a reader or a socket (ENXIO).
        if (errno == ELOOP) why = path + " is a link";
        else if (errno == ENXIO) why = path + " is not a regular file";
        else why = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) why = "cannot look at " + path + ": " + std::strerror(errno);
    else why = notOwnFile(path, st);
    if (!why.empty()) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool ownFileOrAbsent(const std::string &path, std::string &why) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        why = "cannot look at " + path + ": " + std::strerror(errno);
        return false;
    }
    why = notOwnFile(path, st);
    return why.empty();
}

}  // namespace lsflocal
