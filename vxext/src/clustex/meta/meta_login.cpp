// The choice among a domain's logins: the current user's own, else the first.
#include <cstring>

#include "meta.h"

namespace {

// "domain\user" (or "domain/user") becomes "user@domain" in place, the form the user name has here.
void rewriteDomainUser(gridParms *gp, metaLogin *login)
{
    // Moves the user part in front and turns the separator into '@', so the length stays the same.
    // For example, "corp\jdoe" (n=9, i=4, userPart=4) becomes "jdoe@corp". A backslash is looked
    // for first, and a slash only when there is none. Without a separator, or when the scratch
    // copy cannot be allocated, the name is left unchanged.
    char16_t *id = login->userId;
    int32_t n = login->userIdLength;
    int32_t i = findChar(id, n, u'\\');
    if (i < 0)
        i = findChar(id, n, u'/');
    if (i < 0)
        return;
    // The two parts trade places inside the same buffer, so both are read from this copy rather
    // than from the text being overwritten.
    auto *copy = static_cast<char16_t *>(poolAlloc(gp->pool, static_cast<size_t>(n) * 2, 0));
    if (copy == nullptr)
        return;
    std::memcpy(copy, id, static_cast<size_t>(n) * 2);
    int32_t userPart = n - i - 1;
    std::memcpy(id, copy + i + 1, static_cast<size_t>(userPart) * 2);
    id[userPart] = u'@';
    std::memcpy(id + userPart + 1, copy, static_cast<size_t>(i) * 2);
    poolFree(gp->pool, copy);
}

}  // namespace

metaLogin *findMatchingLogin(gridParms *gp, metaLogin *logins)
{
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "findMatchingLogin: Enter");
    metaLogin *chosen = nullptr;
    vxUserName current{};
    if (getCurrentUserName(&current) == VX_OK) {
        for (metaLogin *login = logins; login != nullptr && chosen == nullptr; login = login->next) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "findMatchingLogin: Checking %.*s", login->userIdLength,
                    login->userId);
            // The length check can come before the rewrite because the rewrite never changes the
            // length. A rewritten name stays rewritten in the record even when it does not match.
            if (login->userIdLength != current.length)
                continue;
            rewriteDomainUser(gp, login);
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "findMatchingLogin: Comparing %.*s to %.*s", login->userIdLength,
                    login->userId, current.length, current.name);
            int32_t order = compareTextIgnoreCase(login->userId, login->userIdLength, current.name, current.length);
            if (order >= -1 && order <= 1) {
                CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "findMatchingLogin: Match!");
                chosen = login;
            }
        }
    }
    // When the user name is unavailable, no login matches, or the list is empty, the head of the
    // list is returned; for an empty list that is NULL.
    if (chosen == nullptr)
        chosen = logins;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "findMatchingLogin: Exit, login=0x%p", static_cast<void *>(chosen));
    return chosen;
}
