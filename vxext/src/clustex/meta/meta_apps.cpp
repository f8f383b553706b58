// The grid applications a user may use with a client program: getGridApps, getGridAppsForUser,
// freeGridApps and the identity test userMatchesIdentity.
#include <cstring>

#include "meta.h"

namespace {

// Size, in char16_t units, of the stack buffer that receives the membership answer. It is passed
// as both answerLength and answerCapacity, and a reported length outside 1 to 4096 makes the
// answer count as empty.
constexpr int32_t membershipCapacity = 4096;

// Request template with three %.*s slots, filled in order with the repository id, the group name
// and the user name, each given as a length then a pointer. It selects the IdentityGroup of that
// name whose PublicType is UserGroup and lists those of its member identities that are user groups
// or the User with the given name.
constexpr char16_t membershipFormat[] =
    u"<GetMetadataObjects><Reposid>%.*s</Reposid><Type>Identity</Type><NS>ZOL</NS><Flags>388</Flags><Options>"
    u"<XMLSelect search=\"IdentityGroup[@Name='%.*s' and @PublicType='UserGroup']\"/><Templates><IdentityGroup>"
    u"<MemberIdentities search=\"@PublicType='UserGroup' or (@PublicType='User' and @Name='%.*s')\"/>"
    u"</IdentityGroup></Templates></Options><Objects/></GetMetadataObjects>";

// The identity object that a name stands for.
vxStatus identityObject(vxMetaConnection *conn, const char16_t *repository, int32_t repositoryLength,
                        const char16_t *name, int32_t nameLength, vxMetaObject **out, bool *formatFailed)
{
    char16_t value[meta::uriCapacity];
    char16_t uri[meta::uriCapacity];
    int32_t valueLength = 0;
    int32_t uriLength = 0;
    *formatFailed = true;
    // The name goes into a URI query here, so literalValue gets false, unlike the XML request in
    // userMatchesIdentity, which passes true.
    vxStatus status = meta::literalValue(name, nameLength, false, value, meta::uriCapacity, &valueLength);
    if (status == VX_OK)
        status = formatText(nullptr, u"mdqobj:Identity?@Name='%*s'", 0, uri, meta::uriCapacity, &uriLength,
                            valueLength, value);
    if (status != VX_OK)
        return status;
    *formatFailed = false;
    return metaGetObject(conn, repository, repositoryLength, uri, uriLength, 0, out);
}

// Logs the result at trace level and passes it through unchanged, so every exit of
// userMatchesIdentity leaves the same trace line.
int32_t giving(gridParms *gp, int32_t r)
{
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "userMatchesIdentity: exit, matches = %d", r);
    return r;
}

}  // namespace

// Returns 1 when the identity is the user's own name, 2 when it covers the user some other way
// (ZOLUSERS, PUBLIC, or a user group whose membership answer holds the user's Person id), and 0
// otherwise. Every failure along the way is only logged and gives 0, so a caller cannot tell "no
// match" from "could not check".
int32_t userMatchesIdentity(gridParms *gp, vxMetaConnection *conn, const char16_t *repository,
                            int32_t repositoryLength, const char16_t *identity, int32_t identityLength,
                            const char16_t *userName, int32_t userNameLength)
{
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "userMatchesIdentity: username=%*s, identity=%*s", userNameLength, userName,
            identityLength, identity);
    // The exact-name test runs before the ZOLUSERS and PUBLIC tests. An identity that is the
    // user's own name therefore returns 1, never 2, and appsForUser relies on the 1 to pick the
    // user's own slot.
    if (equalsText(identity, identityLength, userName, userNameLength))
        return giving(gp, 1);
    if (equalsText(identity, identityLength, u"ZOLUSERS", 8)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "userMatchesIdentity: identity is ZOLUSERS so assuming a match");
        return giving(gp, 2);
    }
    if (equalsText(identity, identityLength, u"PUBLIC", 6)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "userMatchesIdentity: identity is PUBLIC so assuming a match");
        return giving(gp, 2);
    }

    bool formatFailed = false;
    vxMetaObject *identityObj = nullptr;
    // The identity object is fetched first because its type decides whether a membership query is
    // worth sending at all.
    vxStatus status = identityObject(conn, repository, repositoryLength, identity, identityLength, &identityObj,
                                     &formatFailed);
    if (status != VX_OK) {
        if (formatFailed)
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                    "userMatchesIdentity: cannot format identity search string, exiting, status=0x%x", status);
        else
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                    "userMatchesIdentity: cannot get property identity object, exiting, status=0x%x", status);
        return giving(gp, 0);
    }
    // A Person identity that failed the exact-name test above cannot cover this user, so no
    // membership request is sent for it.
    if (equalsText(identityObj->type, identityObj->typeLength, u"Person", 6)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "userMatchesIdentity: identity is a Person and name did not match, exiting, status=0x%x", 0);
        return giving(gp, 0);
    }
    vxMetaObject *userObj = nullptr;
    // The user's own object is needed for its id, which is the text sought in the membership
    // answer.
    status = identityObject(conn, repository, repositoryLength, userName, userNameLength, &userObj, &formatFailed);
    if (status != VX_OK) {
        if (formatFailed)
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                    "userMatchesIdentity: cannot format user name search string, exiting, status=0x%x", status);
        else
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                    "userMatchesIdentity: cannot get user identity object, exiting, status=0x%x", status);
        return giving(gp, 0);
    }

    metaRepositoryInfo repos{};
    // The repository info supplies the id that goes into the request's Reposid element.
    if (metaRepository(conn, repository, repositoryLength, &repos) != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "userMatchesIdentity: cannot get repository info");
        return giving(gp, 0);
    }

    // Every name goes into a quoted literal of the request: escaped for XML, refused when it holds an apostrophe.
    char16_t reposId[meta::uriCapacity];
    char16_t group[meta::uriCapacity];
    char16_t user[meta::uriCapacity];
    int32_t reposIdLength = 0;
    int32_t groupLength = 0;
    int32_t userLength = 0;
    char16_t text[meta::requestCapacity];
    int32_t textLength = 0;
    // Each step runs only when the one before it succeeded. Any failure, including a literal or
    // request that does not fit its buffer, ends the call with 0.
    status = meta::literalValue(repos.id, repos.idLength, true, reposId, meta::uriCapacity, &reposIdLength);
    if (status == VX_OK)
        status = meta::literalValue(identity, identityLength, true, group, meta::uriCapacity, &groupLength);
    if (status == VX_OK)
        status = meta::literalValue(userName, userNameLength, true, user, meta::uriCapacity, &userLength);
    if (status == VX_OK)
        status = formatText(nullptr, membershipFormat, 0, text, meta::requestCapacity, &textLength, reposIdLength,
                            reposId, groupLength, group, userLength, user);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "userMatchesIdentity: cannot format tree search string");
        return giving(gp, 0);
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "userMatchesIdentity: Request XML=%.*s", textLength, text);

    char16_t answer[membershipCapacity];
    metaRequest req{};
    req.request = text;
    req.requestLength = textLength;
    req.answer = answer;
    // Both the length and the capacity start at the full buffer size. After the call answerLength
    // is read back as the answer's own length and checked below.
    req.answerLength = membershipCapacity;
    req.answerCapacity = membershipCapacity;
    req.flags = 0;
    status = metaDoRequest(conn, &req);
    // Only the answer's own length is searched, so text of an earlier answer can never match.
    int32_t answerLength = status == VX_OK && req.answerLength > 0 && req.answerLength <= membershipCapacity
                               ? req.answerLength
                               : 0;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "userMatchesIdentity: DoRequest returned 0x%x and output XML=%.*s", status,
            answerLength, answer);
    // The status is tested only after the log line, so a failed request is still traced, with a
    // length of 0.
    if (status != VX_OK)
        return giving(gp, 0);

    char16_t userId[meta::uriCapacity];
    int32_t userIdLength = 0;
    char16_t needle[meta::uriCapacity];
    int32_t needleLength = 0;
    // The user id is escaped for XML (flag true), like the names in the request, so the needle has
    // the same escaped form as text inside the XML answer.
    status = meta::literalValue(userObj->id, userObj->idLength, true, userId, meta::uriCapacity, &userIdLength);
    if (status == VX_OK)
        status = formatText(nullptr, u"<Person Id=\"%*s\"/>", 0, needle, meta::uriCapacity, &needleLength,
                            userIdLength, userId);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "userMatchesIdentity: cannot format user name search string, exiting, status=0x%x", status);
        return giving(gp, 0);
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "userMatchesIdentity: Looking for '%.*s' in XML output", needleLength,
            needle);
    // A non-negative position means the answer lists the user's Person element, so the group
    // covers the user and the result is 2.
    if (findText(answer, answerLength, needle, needleLength) >= 0) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "userMatchesIdentity: returned XML included %.*s", needleLength, needle);
        return giving(gp, 2);
    }
    return giving(gp, 0);
}

namespace {

// The name array: capacity 2 at first, doubled whenever it is full; entries past the count stay NULL.
struct NameArray {
    // Pool and log context. Both the pointer array and every name copy come from gp->pool.
    gridParms *gp;
    // The pool-allocated pointer array. Ownership passes to the caller through nameArray, and
    // freeGridApps releases it.
    char16_t **names = nullptr;
    // Number of entries stored. It never exceeds capacity, because store is only called after
    // makeRoom succeeds.
    uint64_t count = 0;
    uint64_t capacity = 0;

    // Room for one more entry: a full array is replaced by one of twice the capacity (2 at first).
    vxStatus makeRoom()
    {
        if (count < capacity)
            return VX_OK;
        // Growth runs 0, 2, 4, 8 and so on. For example, storing a third name when count is 2 and
        // capacity is 2 allocates 4 slots and copies the 2 existing pointers.
        uint64_t grown = capacity == 0 ? 2 : capacity * 2;
        // The new array is allocated before the old one is freed, so a failed allocation leaves
        // names, count and capacity as they were, and the names already collected stay valid.
        auto **bigger = static_cast<char16_t **>(poolAlloc(gp->pool, grown * sizeof(char16_t *), VX_POOL_ZERO));
        if (bigger == nullptr) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridAppsForUser: cannot allocate %ld bytes for names array",
                    static_cast<long>(grown * sizeof(char16_t *)));
            return VX_E_NOMEM;
        }
        if (names != nullptr) {
            // Only count pointers are copied. The remaining slots of the new array stay zero from
            // VX_POOL_ZERO.
            std::memcpy(bigger, names, count * sizeof(char16_t *));
            poolFree(gp->pool, names);
        }
        names = bigger;
        capacity = grown;
        return VX_OK;
    }

    // A copy of the name as the next entry, in the room makeRoom made.
    vxStatus store(const char16_t *name, int32_t length)
    {
        metaText copy{};
        if (dupText(gp, name, length, &copy) != VX_OK || copy.text == nullptr)
            return VX_E_NOMEM;   // no NULL entry is ever handed to the caller
        // names[count] is in range only because makeRoom succeeded just before. Calling store
        // without it can write past the array.
        names[count++] = copy.text;
        return VX_OK;
    }
};

// Finds the grid server for appServer, resolves the client to an application name, and finds the
// PropertySet with that name. It then walks the set's SetProperties. Each property's Name is an
// identity, and when the user matches it, the Name of the property's SourceTransformation is
// collected. Collected names keep property order, except that the user's own entry is moved to the
// front.
vxStatus appsForUser(gridParms *gp, vxMetaConnection *conn, const char16_t *appServer, int32_t appServerLength,
                     const char16_t *client, int32_t clientLength, const char16_t *userName, int32_t userNameLength,
                     uint64_t *numApps, char16_t ***nameArray, vxErrorContext *errObj)
{
    char16_t repository[meta::repositoryCapacity];
    int32_t repositoryLength = 0;
    meta::repositoryName(gp, repository, &repositoryLength);
    meta::GridServer grid;
    vxStatus status =
        meta::findGridServer(gp, u"getGridAppsForUser", conn, repository, repositoryLength,
                             u"mdqobj:ServerContext?@Name='%.*s'", appServer, appServerLength, &grid, errObj);
    if (status != VX_OK)
        return status;
    // Grid applications need a 2.0 or later grid server. An older one gives GRID_E_META_VERSION
    // with severity 3 before any set is searched.
    if (grid.version < META_VERSION_2_0) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getGridAppsForUser: grid application object specified, but grid server is version %ld - ignoring",
                static_cast<long>(grid.version));
        reportStatus(errObj, 3, GRID_E_META_VERSION);
        return GRID_E_META_VERSION;
    }

    const char16_t *appName = client;
    int32_t appNameLength = clientLength;
    // appName starts as the client name and getAppName's status is not checked, so if it leaves
    // appName as it was, the client name itself is searched for.
    getAppName(gp, conn, repository, repositoryLength, client, clientLength, &appName, &appNameLength, errObj);

    vxMetaObject *set = nullptr;
    if (metaAssociation(grid.server, u"PropertySets", 12, &set, 0) != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getGridAppsForUser: cannot get PropertySets association, assuming no grid applications");
        reportStatus(errObj, 2, GRID_E_NO_GRID_APPS, appServerLength, appServer);
        return GRID_E_NO_GRID_APPS;
    }
    // The loop stops at the first set whose Name equals appName. When none match, it ends with set
    // null, which is handled just below.
    for (; set != nullptr; set = set->next) {
        metaValue name{};
        status = metaAttribute(set, u"Name", 4, &name);
        // A single set whose name cannot be read ends the whole call with that status, even when a
        // later set would match.
        if (status != VX_OK) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                    "getGridAppsForUser: cannot get PropertySets association, assuming no grid applications");
            reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
            return status;
        }
        if (equalsText(name.text, name.length, appName, appNameLength))
            break;
    }
    if (set == nullptr) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getGridAppsForUser: no PropertySet for client \"%.*s\" with actual app name \"%.*s\"", clientLength,
                client, appNameLength, appName);
        reportStatus(errObj, 2, GRID_E_NO_PROPERTY_SET, clientLength, client, appServerLength, appServer);
        return GRID_E_NO_PROPERTY_SET;
    }
    vxMetaObject *property = nullptr;
    if (metaAssociation(set, u"SetProperties", 13, &property, 0) != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getGridAppsForUser: cannot get Associations for client \"%.*s\" with actual app name \"%.*s\"",
                clientLength, client, appNameLength, appName);
        reportStatus(errObj, 2, GRID_E_NO_ASSOCIATIONS, userNameLength, userName, clientLength, client,
                     appServerLength, appServer);
        return GRID_E_NO_ASSOCIATIONS;
    }

    NameArray names{gp};
    // Stays -1 when no property matched by exact name. Otherwise it holds the slot of the last
    // such match.
    int64_t userSlot = -1;
    vxStatus walk = VX_OK;
    for (; property != nullptr; property = property->next) {
        metaValue identity{};
        // walk keeps the error that stopped the loop. Names collected before that error are still
        // handed to the caller.
        walk = metaAttribute(property, u"Name", 4, &identity);
        if (walk != VX_OK) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridAppsForUser: cannot get Property name attribute");
            reportStatus(errObj, GRID_SEVERITY_FAILURE, walk);
            break;
        }
        int32_t match = userMatchesIdentity(gp, conn, repository, repositoryLength, identity.text, identity.length,
                                            userName, userNameLength);
        if (match == 0)
            continue;
        vxMetaObject *transformation = nullptr;
        // A property without a SourceTransformation is skipped silently. Only the head of the
        // association list is used.
        if (metaAssociation(property, u"SourceTransformations", 21, &transformation, 0) != VX_OK ||
            transformation == nullptr)
            continue;
        metaValue appNameValue{};
        if (metaAttribute(transformation, u"Name", 4, &appNameValue) != VX_OK)
            continue;   // a grid application without a readable name is passed over
        walk = names.makeRoom();
        if (walk != VX_OK)
            break;
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridAppsForUser: adding \"%.*s\" to list of grid apps for user \"%.*s\"",
                appNameValue.length, appNameValue.text, userNameLength, userName);
        walk = names.store(appNameValue.text, appNameValue.length);
        if (walk != VX_OK)
            break;
        // Example: with names stored in slots 0, 1 and 2 and the exact-name match at slot 2,
        // userSlot becomes 2 and the swap below puts it first.
        if (match == 1)
            userSlot = static_cast<int64_t>(names.count - 1);
    }
    // With nothing collected, the array is freed here and GRID_E_NO_GRID_APPS is returned, even
    // when walk holds an earlier error. The outputs keep the 0 and null set by getGridAppsForUser.
    if (names.count == 0) {
        if (names.names != nullptr)
            poolFree(gp->pool, names.names);
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridAppsForUser: no matches found, assuming no grid applications");
        reportStatus(errObj, 2, GRID_E_NO_GRID_APPS, appServerLength, appServer);
        return GRID_E_NO_GRID_APPS;
    }
    // Slot 0 needs no swap, and -1 means there is no exact-name entry to move.
    if (userSlot > 0) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridAppsForUser: swapping user option set into first slot from slot %d",
                static_cast<int32_t>(userSlot));
        char16_t *first = names.names[0];
        names.names[0] = names.names[userSlot];
        names.names[userSlot] = first;
    }
    *nameArray = names.names;
    *numApps = names.count;
    // Returns VX_OK, or the error that stopped the walk. In the error case the partial list has
    // already been handed out, so the caller must free nameArray whenever it is non-null, not only
    // on VX_OK.
    return walk;
}

}  // namespace

// Uses the caller's metadata connection when one is given. Otherwise it loads and connects its own
// session for the length of the call. The outputs are cleared first, so each failure after the
// parameter check leaves 0 and null.
vxStatus getGridAppsForUser(gridParms *gp, void *metaConnection, const char16_t *appServer, int32_t appServerLength,
                            const char16_t *client, int32_t clientLength, const char16_t *userName,
                            int32_t userNameLength, uint32_t flags, uint64_t *numApps, char16_t ***nameArray,
                            vxErrorContext *errObj)
{
    // gp is checked before any logging, because the log macro needs it.
    if (gp == nullptr)
        return VX_E_INVALID_PARM;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE,
            "getGridAppsForUser: Enter, app server=\"%.*s\", client=\"%.*s\", userName=\"%.*s\"", appServerLength,
            appServer, clientLength, client, userNameLength, userName);
    vxStatus status = VX_OK;
    if (numApps == nullptr || nameArray == nullptr) {
        status = VX_E_INVALID_PARM;
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
    } else {
        *numApps = 0;
        *nameArray = nullptr;
        meta::Session session;
        auto *conn = static_cast<vxMetaConnection *>(metaConnection);
        // A missing user name is rejected before any connection is attempted.
        if (userName == nullptr) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridAppsForUser: no UserName specified");
            status = GRID_E_NO_USER_NAME;
            reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        } else if (conn == nullptr && !session.load(gp, errObj)) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridAppsForUser: cannot load the metadata extension");
            status = VX_E_NOT_FOUND;
            reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        } else if (conn == nullptr && (status = session.connect(flags, errObj)) != VX_OK) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridAppsForUser: cannot connect to metadata server");
        } else {
            if (conn == nullptr)
                conn = session.connection();
            status = appsForUser(gp, conn, appServer, appServerLength, client, clientLength, userName, userNameLength,
                                 numApps, nameArray, errObj);
        }
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getGridAppsForUser: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Reads the connection's identity info, takes the value of the IdentityName row as the user name,
// and passes the session's own connection to getGridAppsForUser, which then does not open a second
// session.
vxStatus getGridApps(gridParms *gp, const char16_t *appServer, int32_t appServerLength, const char16_t *client,
                     int32_t clientLength, uint32_t flags, uint64_t *numApps, char16_t ***nameArray,
                     vxErrorContext *errObj)
{
    if (gp == nullptr)
        return VX_E_INVALID_PARM;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getGridApps: Enter, app server=\"%.*s\", client=\"%.*s\"", appServerLength,
            appServer, clientLength, client);
    vxStatus status = VX_OK;
    if (numApps == nullptr || nameArray == nullptr) {
        status = VX_E_INVALID_PARM;
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        // This early return logs the exit itself, because it skips the common exit log at the end.
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getGridApps: Exit, status=0x%x (%s)", status, statusText(status));
        return status;
    }
    *numApps = 0;
    *nameArray = nullptr;
    {
        meta::Session session;
        identityInfoTable *table = nullptr;
        if (!session.load(gp, errObj)) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridApps: cannot load the metadata extension");
            status = VX_E_NOT_FOUND;
            reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        } else if ((status = session.connect(flags, errObj)) != VX_OK) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridApps: cannot connect to metadata server");
        } else if ((status = metaGetInfo(session.connection(), u"GetIdentityInfo", 15, nullptr, nullptr, &table, 0)) !=
                   VX_OK) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridApps: cannot get the metadata user from the connection");
            reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        } else {
            const char16_t *user = nullptr;
            bool found = false;
            // table->currentRow doubles as the loop index. Cells are stored row by row, with
            // columns per row, row[0] as the key and row[1] as the value. For example, with 2
            // columns, row 3 starts at cells + 6.
            for (table->currentRow = 0; table->currentRow < table->rows; ++table->currentRow) {
                char16_t **row = table->cells + static_cast<ptrdiff_t>(table->currentRow) * table->columns;
                CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getGridApps: metadata info key=%s, val=%s",
                        row[0] ? row[0] : u"", row[1] ? row[1] : u"");
                if (row[0] != nullptr && equalsText(row[0], textLength(row[0]), u"IdentityName", 12)) {
                    found = true;
                    user = row[1];
                    break;
                }
            }
            // The index never passes the last row.
            if (table->currentRow >= table->rows && table->rows > 0)
                table->currentRow = table->rows - 1;
            // A row found with a null value fails the same way as no IdentityName row at all.
            if (!found || user == nullptr) {
                CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridApps: cannot find IdentityName in metadata info");
                status = GRID_E_NO_USER_NAME;
                reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
            } else {
                CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getGridApps: metadata user is %s", user);
                status = getGridAppsForUser(gp, session.connection(), appServer, appServerLength, client,
                                            clientLength, user, textLength(user), flags, numApps, nameArray, errObj);
            }
        }
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getGridApps: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Frees each non-null entry among the first numApps, then the array itself. A null array is
// accepted, and the result is VX_OK whenever gp is given. numApps should be the count returned
// with the array.
vxStatus freeGridApps(gridParms *gp, uint64_t numApps, char16_t **nameArray)
{
    if (gp == nullptr)
        return VX_E_INVALID_PARM;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "freeGridApps: Enter, numApps=%d, nameArray=0x%p",
            static_cast<int32_t>(numApps), static_cast<void *>(nameArray));
    if (nameArray != nullptr) {
        for (uint64_t i = 0; i < numApps; ++i)
            if (nameArray[i] != nullptr)
                poolFree(gp->pool, nameArray[i]);
        poolFree(gp->pool, nameArray);
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "freeGridApps: Exit");
    return VX_OK;
}
