// Kernel services: 15 finds a program file, 16 names the user the process runs as.
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel_impl.h"

namespace vx {
namespace {

// True only for an existing regular file that this process may execute. stat follows symbolic
// links, and a directory fails S_ISREG.
bool isProgram(const std::string &path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Splits the list at each separator and appends the pieces in order, skipping empty ones; a null
// list adds nothing. Example: "a;;b;" with ';' appends "a" and "b".
void addList(std::vector<std::string> &folders, const char *list, char separator)
{
    if (!list)
        return;
    std::string_view rest = list;
    while (!rest.empty()) {
        size_t cut = rest.find(separator);
        std::string_view folder = rest.substr(0, cut);
        // When no separator is left, the rest becomes empty and the loop ends after this piece.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (!folder.empty())
            folders.emplace_back(folder);
    }
}

// *request->length is both capacity in and result out. On entry it holds the buffer's room in
// UTF-16 units; on return it holds the path's length without its NUL.
vxStatus findProgram(vxFindProgramRequest *request)
{
    if (!request || !request->name || request->nameLength <= 0 || !request->length)
        return VX_E_INVALID_PARM;
    std::string name = utf16ToOs(std::u16string_view(request->name, static_cast<size_t>(request->nameLength)));
    std::string found;
    // A name that contains a slash is taken as a path as it stands, relative to the current
    // folder, and is not searched for.
    if (name.find('/') != std::string::npos) {
        if (isProgram(name))
            found = name;
    } else {
        // Search order: VX_PATHLIST (';'-separated), the module's own folder, its ../bin, then
        // PATH (':'-separated). The first executable hit wins.
        std::vector<std::string> folders;
        addList(folders, std::getenv("VX_PATHLIST"), ';');
        std::string own = moduleFolder();
        folders.push_back(own);
        folders.push_back(own + "/../bin");
        addList(folders, std::getenv("PATH"), ':');
        for (const auto &folder : folders)
            if (isProgram(folder + "/" + name)) {
                found = folder + "/" + name;
                break;
            }
    }
    if (found.empty())
        return VX_E_NOT_FOUND;
    // realpath resolves links and "..". If it fails, the unresolved path is returned instead of an
    // error.
    if (char *resolved = realpath(found.c_str(), nullptr)) {
        found = resolved;
        std::free(resolved);
    }
    std::u16string text = osToUtf16(found);
    // The length is reported even when the buffer is too small, so the caller can retry. Example:
    // a 20-unit path needs a capacity of at least 21.
    int32_t capacity = *request->length;
    *request->length = static_cast<int32_t>(text.size());
    if (!request->buffer || capacity < static_cast<int32_t>(text.size()) + 1)
        return VX_E_BUFFER_TOO_SMALL;
    std::memcpy(request->buffer, text.data(), text.size() * 2);
    request->buffer[text.size()] = u'\0';
    return VX_OK;
}

// Gives the effective user's login name, or the numeric user id as text when no password entry is
// found.
vxStatus userName(vxUserName *record)
{
    if (!record)
        return VX_E_INVALID_PARM;
    struct passwd entry{};
    struct passwd *result = nullptr;
    std::vector<char> scratch(16384);
    std::string name;
    if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &result) == 0 && result)
        name = result->pw_name;
    else
        name = std::to_string(geteuid());
    std::u16string text = osToUtf16(name);
    constexpr size_t capacity = sizeof record->name / sizeof record->name[0];
    // The name needs one slot for its NUL, so at most capacity - 1 units fit; a longer name writes
    // nothing.
    if (text.size() >= capacity)
        return VX_E_BUFFER_TOO_SMALL;
    std::memcpy(record->name, text.data(), text.size() * 2);
    record->name[text.size()] = u'\0';
    record->length = static_cast<int32_t>(text.size());
    return VX_OK;
}

}  // namespace

// Dispatches on the service code; the kernel and flags are not used, and an unknown code gives
// VX_E_INVALID_PARM.
vxStatus service(vxKernel *, int32_t code, uint32_t, void *request)
{
    switch (code) {
    case VX_SERVICE_FIND_PROGRAM:
        return findProgram(static_cast<vxFindProgramRequest *>(request));
    case VX_SERVICE_USER_NAME:
        return userName(static_cast<vxUserName *>(request));
    default:
        return VX_E_INVALID_PARM;
    }
}

}  // namespace vx
