#include "trust.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../common/settings.h"

namespace lsflocal {

namespace {

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }
bool othersMayWrite(const struct stat &st) { return (st.st_mode & 022) != 0; }
bool sticky(const struct stat &st) { return (st.st_mode & S_ISVTX) != 0; }

// The system follows at most as many links in one path.
constexpr int kMaxLinks = 40;

// A name on the way to a folder. written: a name of the path as given (a folder the service may make), not of a
// link's text; last: the last of those, the folder asked for.
struct Step {
    std::string name;
    bool written = false, last = false;
};

// Puts the names of path ("" and "." left out) in front of the steps still to take.
void putFirst(std::deque<Step> &steps, const std::string &path, bool written) {
    std::vector<Step> names;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(start, slash - start);
        if (!name.empty() && name != ".") names.push_back({name, written, false});
        start = slash + 1;
    }
    if (written && !names.empty()) names.back().last = true;
    steps.insert(steps.begin(), names.begin(), names.end());
}

// The path of name in the folder at dir, where the walk has come.
std::string pathOf(const std::string &dir, const std::string &name) {
    if (name != "..") return dir == "/" ? dir + name : dir + "/" + name;
    std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

enum class Use { State, Socket };

// Why a folder on the way, at path, could be changed by another user; empty when it cannot.
std::string faultAbove(const std::string &path, const struct stat &st) {
    if (!trustedOwner(st.st_uid)) return "it lies in " + path + ", which belongs to " + describeUser(st.st_uid);
    if (othersMayWrite(st) && !sticky(st))
        return "it lies in " + path + ", which other users may write in and which is not sticky";
    return std::string();
}

// Why the folder asked for is not one the service may use; empty when it is.
std::string faultOf(const struct stat &st, Use use) {
    if (!trustedOwner(st.st_uid)) return "it belongs to " + describeUser(st.st_uid);
    if (othersMayWrite(st) && use == Use::State) return "other users may write in it";
    if (othersMayWrite(st) && !sticky(st)) return "other users may write in it and it is not sticky";
    return std::string();
}

std::string linkText(int dirFd, const std::string &name) {
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf);
    return n > 0 && std::size_t(n) < sizeof buf ? std::string(buf, std::size_t(n)) : std::string();
}

// Walks from / to dir one name at a time, each folder opened in the one before without following a link: a link's
// text is walked in its place, so every folder on the way, as written and as the links lead, is looked at before
// anything in it is used. Missing folders of the path as written are made in the folder just looked at (mode for
// dir, 0755 above it). The descriptor of dir, or -1 with why.
int openFolder(const std::string &dir, Use use, unsigned mode, std::string &why) {
    why.clear();
    if (dir.empty() || dir.front() != '/') {
        why = "it is not an absolute path";
        return -1;
    }
    std::deque<Step> steps;
    putFirst(steps, dir, true);
    std::string at = "/";
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) why = std::string("cannot open /: ") + std::strerror(errno);
    int links = 0;
    while (why.empty()) {
        struct stat st;
        if (::fstat(fd, &st) != 0) why = "cannot look at " + at + ": " + std::strerror(errno);
        else why = steps.empty() ? faultOf(st, use) : faultAbove(at, st);
        if (!why.empty() || steps.empty()) break;
        Step step = steps.front();
        steps.pop_front();
        const char *name = step.name.c_str();
        std::string path = pathOf(at, step.name);
        struct stat entry {};
        bool made = false;
        if (step.name != "..") {
            int looked = ::fstatat(fd, name, &entry, AT_SYMLINK_NOFOLLOW);
            if (looked != 0 && errno == ENOENT && step.written) {
                made = ::mkdirat(fd, name, 0700) == 0;
                if (!made && errno != EEXIST) {
                    why = "cannot make " + path + ": " + std::strerror(errno);
                    break;
                }
                looked = ::fstatat(fd, name, &entry, AT_SYMLINK_NOFOLLOW);
            }
            if (looked != 0) {
                why = "cannot look at " + path + ": " + std::strerror(errno);
                break;
            }
        }
        if (S_ISLNK(entry.st_mode)) {
            // In a sticky folder that others may write in, another user's link could be put back leading elsewhere.
            std::string text = linkText(fd, step.name);
            if (step.last) why = "it is a link";
            else if (othersMayWrite(st) && !trustedOwner(entry.st_uid))
                why = "it lies through the link " + path + ", which belongs to " + describeUser(entry.st_uid) +
                      ", in a folder other users may write in";
            else if (++links > kMaxLinks) why = "too many links lead on the way to it";
            else if (text.empty()) why = "cannot read the link " + path;
            if (!why.empty()) break;
            putFirst(steps, text, false);
            if (text.front() == '/') {
                ::close(fd);
                fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                at = "/";
                if (fd < 0) why = std::string("cannot open /: ") + std::strerror(errno);
            }
            continue;
        }
        int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            bool notFolder = errno == ENOTDIR;
            why = notFolder ? (steps.empty() ? std::string("it is not a folder") : path + " is not a folder")
                            : "cannot open " + path + ": " + std::strerror(errno);
            break;
        }
        ::close(fd);
        fd = next;
        at = path;
        // A folder made here gets its mode whatever the umask.
        if (made && ::fchmod(fd, step.last ? mode : 0755) != 0)
            why = "cannot set the mode of " + path + ": " + std::strerror(errno);
    }
    if (why.empty()) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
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

int openStateFolder(const std::string &dir, std::string &why) { return openFolder(dir, Use::State, 0700, why); }

int openSocketFolder(const std::string &dir, std::string &why) {
    return openFolder(dir, Use::Socket, ::geteuid() == 0 ? 0755 : 0700, why);
}

int openOwnFileAt(int dirFd, const std::string &name, const std::string &shown, int flags, std::string &why) {
    int fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A link (ELOOP), or a FIFO without a reader or a socket (ENXIO).
        if (errno == ELOOP) why = shown + " is a link";
        else if (errno == ENXIO) why = shown + " is not a regular file";
        else why = "cannot open " + shown + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) why = "cannot look at " + shown + ": " + std::strerror(errno);
    else why = notOwnFile(shown, st);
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
