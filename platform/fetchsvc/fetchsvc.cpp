// The image-server library: copies a file of the cache folder from the first replica folder that holds it.
#include "fetchsvc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

std::string toUtf8(const char16_t *text)
{
    std::string out;
    for (size_t i = 0; text && text[i]; ++i) {
        uint32_t c = text[i];
        if (c >= 0xd800 && c < 0xdc00 && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

std::vector<std::string> splitList(const char *list)
{
    std::vector<std::string> out;
    std::string item;
    for (const char *p = list ? list : ""; ; ++p) {
        if (*p == ';' || *p == '\0') {
            if (!item.empty())
                out.push_back(item);
            item.clear();
            if (*p == '\0')
                break;
        } else {
            item.push_back(*p);
        }
    }
    return out;
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Owned by root or this user, writable by no one else, not a link.
bool trusted(const struct stat &st)
{
    return !S_ISLNK(st.st_mode) && trustedOwner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder from the replica down to the file, and the file itself, must be trusted.
int checkedOpen(const std::string &replica, const std::string &relative, int &fd)
{
    struct stat st;
    if (lstat(replica.c_str(), &st) != 0)
        return errno;
    if (!trusted(st) || !S_ISDIR(st.st_mode))
        return EACCES;
    std::string path = replica;
    size_t start = 0;
    while (true) {
        size_t slash = relative.find('/', start);
        path += "/" + relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (lstat(path.c_str(), &st) != 0)
            return errno;
        if (!trusted(st))
            return EACCES;
        if (slash == std::string::npos)
            break;
        if (!S_ISDIR(st.st_mode))
            return ENOENT;
        start = slash + 1;
    }
    if (!S_ISREG(st.st_mode))
        return EACCES;
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        close(fd);
        return EACCES;   // replaced between the check and the open
    }
    return 0;
}

// Every folder on the cache path, from "/" down to the one that holds the file, is used when it is a folder (not
// a link) of root's or this user's that no one else may write; or when others may write it but it is sticky, so
// that no one else can remove or rename what is not theirs: there only entries of root's or this user's are used.
enum class Folder { refused, own, shared };

Folder folderKind(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode) || !trustedOwner(st.st_uid))
        return Folder::refused;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return Folder::own;
    return (st.st_mode & S_ISVTX) ? Folder::shared : Folder::refused;
}

// The folder of the cache that holds a fetched file, open, and the file's name in it.
struct CacheFolder {
    ~CacheFolder()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    bool shared = false;
    std::string name;
};

// An open that never follows a link: a link, or a file where a folder should be, is refused.
int refusedOr(int error) { return error == ELOOP || error == ENOTDIR ? EACCES : error; }

// The names of a path's folders, in order ("" and "." left out); false for a path with "..".
bool folderNames(const std::string &path, std::vector<std::string> &names)
{
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string name = path.substr(start, slash - start);
        if (name == "..")
            return false;
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = slash + 1;
    }
    return true;
}

// Opens the folder that holds `relative` in the cage, walking from "/" one folder at a time without following a
// link, checking each folder on the way and the file's entry if there is one; with `create`, makes the folders
// that are missing (0700) in the folder checked just before. 0; ENOENT when a folder is missing (without
// create); EACCES when a folder or the entry is refused; EINVAL for a path that names no file; else the
// system's error.
int openCacheFolder(const std::string &cage, const std::string &relative, bool create, CacheFolder &folder)
{
    std::vector<std::string> names;
    size_t slash = relative.rfind('/');
    folder.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (!folderNames(cage, names) || !folderNames(slash == std::string::npos ? "" : relative.substr(0, slash), names) ||
        folder.name.empty() || folder.name == "." || folder.name == "..")
        return EINVAL;
    folder.fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0)
        return errno;
    for (size_t i = 0;; ++i) {
        struct stat st;
        Folder kind = fstat(folder.fd, &st) == 0 ? folderKind(st) : Folder::refused;
        if (kind == Folder::refused)
            return EACCES;
        folder.shared = kind == Folder::shared;
        if (i == names.size())
            break;
        const char *name = names[i].c_str();
        int next = openat(folder.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(folder.fd, name, 0700) != 0 && errno != EEXIST)
                return errno;
            next = openat(folder.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int error = errno;
        close(folder.fd);
        folder.fd = next;
        if (next < 0)
            return refusedOr(error);
    }
    struct stat st;
    if (fstatat(folder.fd, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    return folder.shared && !trustedOwner(st.st_uid) ? EACCES : 0;
}

// Copies into a new file of the folder, then renames it to the file's name: a reader sees the old file or the
// new one, never half of one. The new file's name must be free: whatever is there already (a link planted
// there, a leftover) is not touched, and the fetch fails with EEXIST.
int copyFile(int from, const CacheFolder &folder)
{
    std::string temporary = folder.name + ".fetch" + std::to_string(getpid());
    int to = openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (to < 0)
        return errno;
    char buffer[65536];
    int error = 0;
    while (true) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = w < 0 ? errno : EIO;
                break;
            }
            done += w;
        }
        if (error)
            break;
    }
    if (close(to) != 0 && !error)
        error = errno;
    if (!error && renameat(folder.fd, temporary.c_str(), folder.fd, folder.name.c_str()) != 0)
        error = errno;
    if (error)
        unlinkat(folder.fd, temporary.c_str(), 0);
    return error;
}

struct Handle : fetchHandle {
    std::vector<std::string> replicas;
    std::string cage;
    std::map<std::string, fetchInfo> fetched;
};

void releaseOp(fetchHandle *h) { delete static_cast<Handle *>(h); }

int32_t fetchOp(fetchHandle *h, const char16_t *path16)
{
    auto *handle = static_cast<Handle *>(h);
    if (!path16)
        return EINVAL;
    std::string path = toUtf8(path16);
    // Only paths inside the cache folder, without a way out of it.
    if (path.size() <= handle->cage.size() + 1 || path.compare(0, handle->cage.size(), handle->cage) != 0 ||
        path[handle->cage.size()] != '/')
        return EINVAL;
    std::string relative = path.substr(handle->cage.size() + 1);
    while (!relative.empty() && relative[0] == '/')
        relative.erase(0, 1);
    if (relative.empty() || ("/" + relative + "/").find("/../") != std::string::npos)
        return EINVAL;
    // A cache folder that others could have written is refused before anything is looked for: what it holds
    // now is no more to be used than what would be fetched into it.
    {
        CacheFolder folder;
        int error = openCacheFolder(handle->cage, relative, false, folder);
        if (error && error != ENOENT)
            return error;
    }
    int result = ENOENT;
    for (const auto &replica : handle->replicas) {
        int fd = -1;
        int error = checkedOpen(replica, relative, fd);
        if (error == ENOENT || error == ENOTDIR)
            continue;
        if (error)
            return error;   // the first replica that holds the file decides
        CacheFolder folder;
        result = openCacheFolder(handle->cage, relative, true, folder);
        if (result == 0)
            result = copyFile(fd, folder);
        close(fd);
        if (result == 0) {
            fetchInfo info{};
            std::string source = replica + "/" + relative;
            for (size_t i = 0; i < source.size() && i < 4095; ++i)
                info.source[i] = static_cast<unsigned char>(source[i]);
            handle->fetched[path] = info;
        }
        return result;
    }
    return result;
}

int32_t informationOp(fetchHandle *h, const char16_t *path, fetchInfo **info)
{
    auto *handle = static_cast<Handle *>(h);
    if (!path || !info)
        return EINVAL;
    auto found = handle->fetched.find(toUtf8(path));
    if (found == handle->fetched.end())
        return ENOENT;
    *info = &found->second;
    return 0;
}

const fetchHandleOps handleOps = {releaseOp, fetchOp, informationOp};

std::string defaultCage()
{
    if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::string(cache) + "/vxfetch";
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.cache/vxfetch";
    return {};
}

fetchHandle *openOp(fetchService *, int32_t, char **, void *, const fetchSettings *settings)
{
    if (!settings)
        return nullptr;
    auto *handle = new (std::nothrow) Handle;
    if (!handle)
        return nullptr;
    handle->ops = &handleOps;
    handle->wantSymbols = 0;
    handle->replicas = splitList(settings->replicas);
    handle->cage = settings->cage && *settings->cage ? settings->cage : defaultCage();
    while (handle->cage.size() > 1 && handle->cage.back() == '/')
        handle->cage.pop_back();
    if (handle->cage.empty() || handle->cage[0] != '/') {
        delete handle;
        return nullptr;
    }
    return handle;
}

const fetchServiceOps serviceOps = {openOp};
fetchService service = {&serviceOps};

}  // namespace

fetchService *fetchsvcinit(uint32_t) { return &service; }
