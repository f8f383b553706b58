// What the service keeps in its folders is its own: it uses only folders that no other user can change, on a path
// that no other user can change, and opens its files there only as regular files of its own user.
#pragma once

#include <string>

namespace lsflocal {

// Opens a state folder (or a folder in it), making it (0700) and the folders missing above it (0755) on the way.
// It must be a real folder (no link) of root's or the service user's that no other user may write in, sticky or
// not; and every folder from / down to it, along the path as written and along the one its links lead to, must be
// root's or the service user's, and one that no other user may write in unless it is sticky (there no other user
// can rename what is not theirs, and only folders and links of root's or the service user's are used). A folder is
// made only in a folder already found sound, and never through a link. A descriptor of the folder (close-on-exec),
// or -1 with why.
int openStateFolder(const std::string &dir, std::string &why);

// Opens a socket folder as a state folder, but it may be sticky (then no other user can remove or replace the
// service's socket), and one it makes is 0755 as root (every user may reach a root service) and 0700 otherwise.
int openSocketFolder(const std::string &dir, std::string &why);

// Opens name in the folder dirFd with flags (O_CREAT makes it 0600) only as a regular file of the service's user: a
// link is not followed and a FIFO does not block the open. shown: the file's name in why. The descriptor
// (close-on-exec, blocking), or -1 with why.
int openOwnFileAt(int dirFd, const std::string &name, const std::string &shown, int flags, std::string &why);

// Whether path is a regular file of the service's user, or not there: for the files SQLite opens itself.
bool ownFileOrAbsent(const std::string &path, std::string &why);

}  // namespace lsflocal
