// What the service keeps in its folders is its own: it uses only folders that no other user may have written in,
// and opens its files there only as regular files of its own user.
#pragma once

#include <string>

namespace lsflocal {

// A state folder: a real folder (no link) of root's or the service user's that no other user may write in, sticky
// or not, below folders that are root's, the service user's, or that no other user may write in (both along the
// path as written and along the one its links lead to). false with why.
bool stateFolderTrusted(const std::string &dir, std::string &why);

// A socket folder: a real folder of root's or the service user's that no other user may write in, unless it is
// sticky (then no other user can remove or replace the service's socket). false with why.
bool socketFolderTrusted(const std::string &dir, std::string &why);

// Opens path with flags (O_CREAT makes it 0600) only as a regular file of the service's user: a link is not
// followed and a FIFO does not block the open. The descriptor (close-on-exec, blocking), or -1 with why.
int openOwnFile(const std::string &path, int flags, std::string &why);

// Whether path is a regular file of the service's user, or not there: for the files SQLite opens itself.
bool ownFileOrAbsent(const std::string &path, std::string &why);

}  // namespace lsflocal
