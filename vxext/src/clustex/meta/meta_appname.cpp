// getAppName: the application-tree name that stands for a client program's name.
#include "meta.h"

namespace {

// Room for one metadata answer, given to each request as both its length and its capacity; the one
// buffer is reused by all four requests of findAppName.
constexpr int32_t answerCapacity = 1024;
constexpr int32_t climbLimit = 64;   // a repository whose parent trees form a loop must not hold the call

// Step 2: the tree whose name equals the client name and that sits under Applications under
// System. Each %.*s takes a length and then a pointer, so formatRequest passes the repository ID
// first and the client second.
constexpr char16_t treeByNameFormat[] =
    u"<GetMetadataObjects><Reposid>%.*s</Reposid><Type>Tree</Type><NS>ZOL</NS><Flags>128</Flags><Options>"
    u"<XMLSelect search=\"Tree[@Name='%.*s'][ParentTree/Tree[@Name='Applications']/ParentTree/Tree[@Name='System']]\"/>"
    u"</Options><Objects/></GetMetadataObjects>";
// Step 4: any tree with a keyword naming the client exactly after the isGridCapable: prefix;
// wildcard keywords are handled by step 6.
constexpr char16_t treeByKeywordFormat[] =
    u"<GetMetadataObjects><Reposid>%.*s</Reposid><Type>Tree</Type><NS>ZOL</NS><Flags>128</Flags><Options>"
    u"<XMLSelect search=\"Tree[Keywords/Keyword[@Name='isGridCapable:%.*s']]\"/></Options><Objects/>"
    u"</GetMetadataObjects>";
// Step 5: every tree under Applications under System; this format has only the repository ID and
// takes no client.
constexpr char16_t allTreesFormat[] =
    u"<GetMetadataObjects><Reposid>%.*s</Reposid><Type>Tree</Type><NS>ZOL</NS><Flags>128</Flags><Options>"
    u"<XMLSelect search=\"Tree[ParentTree/Tree[@Name='Applications']/ParentTree/Tree[@Name='System']]\"/>"
    u"</Options><Objects/></GetMetadataObjects>";
// Step 7: every software component with an IsGridCapable property, matched to the client in step
// 8.
constexpr char16_t gridComponentsFormat[] =
    u"<GetMetadataObjects><Reposid>%.*s</Reposid><Type>SoftwareComponent</Type><NS>ZOL</NS><Flags>128</Flags>"
    u"<Options><XMLSelect search=\"SoftwareComponent[Properties/Property[@Name='IsGridCapable']]\"/></Options>"
    u"<Objects/></GetMetadataObjects>";

// keywordMatches hard-codes this length as 14, and 15 and 16 for one and two '*' characters after
// it; changing the prefix means changing those offsets too.
constexpr char16_t keywordPrefix[] = u"isGridCapable:";   // 14 characters

// State shared by the steps of one search. reposId and client are the escaped forms placed into
// requests. The matchers compare the raw client name, which is passed to them separately.
struct Search {
    gridParms *gp;
    vxMetaConnection *conn;
    const char16_t *reposId;   // XML-escaped
    int32_t reposIdLength;
    const char16_t *client;    // XML-escaped, no apostrophe
    int32_t clientLength;
    vxErrorContext *errObj;
    // Appears only in getAppName's exit log: getAppName returns VX_OK whatever this holds.
    vxStatus last = VX_OK;     // the status of the last metadata call
};

// Formats one request; false when formatting failed (reported, the search ends).
bool formatRequest(Search &s, const char16_t *format, bool withClient, char16_t (&text)[meta::requestCapacity],
                   int32_t &textLen)
{
    // With a client, the arguments are repository length and pointer, then client length and
    // pointer, matching the order of %.*s pairs in the two client formats.
    vxStatus status = withClient ? formatText(nullptr, format, 0, text, meta::requestCapacity, &textLen,
                                              s.reposIdLength, s.reposId, s.clientLength, s.client)
                                 : formatText(nullptr, format, 0, text, meta::requestCapacity, &textLen,
                                              s.reposIdLength, s.reposId);
    // A text that does not fit in requestCapacity ends up here. The search stops with the client
    // name still as the answer.
    if (status != VX_OK) {
        s.last = status;
        reportStatus(s.errObj, GRID_SEVERITY_FAILURE, status);
        return false;
    }
    return true;
}

// Sends a formatted request, asking for the answer's objects.
void sendRequest(Search &s, metaRequest &req, char16_t *answer, const char16_t *text, int32_t textLen)
{
    // Clears every field left by the previous request, including its objects, before the next
    // request reuses the same answer buffer.
    req = metaRequest{};
    req.request = text;
    req.requestLength = textLen;
    req.answer = answer;
    req.answerLength = answerCapacity;
    req.answerCapacity = answerCapacity;
    req.flags = META_REQUEST_OBJECTS;
    s.last = metaDoRequest(s.conn, &req);
    // A failed call is treated as an empty answer, so each step sees "nothing found" rather than a
    // stale list.
    if (s.last != VX_OK)
        req.objects = nullptr;
}

// Matches a keyword of the form prefix + pattern, with a '*' at one or both ends, against the
// client name. Example for client "runsas": "isGridCapable:*sas" (n=18) looks for "sas" (n-15=3
// characters from offset 15) and needs it at index 6-3=3. "isGridCapable:run*" needs "run" at
// index 0, and "isGridCapable:*nsa*" accepts "nsa" anywhere.
bool keywordMatches(gridParms *gp, const char16_t *name, int32_t n, const char16_t *client, int32_t clientLength)
{
    // Fewer than 16 characters cannot hold the prefix, a '*' and one more character. Only the
    // prefix is compared without regard to case. The length check also keeps name[14] and
    // name[n-1] within the text.
    if (n < 16 || compareTextIgnoreCase(name, 14, keywordPrefix, 14) != 0)
        return false;
    bool prepend = name[14] == u'*';
    bool append = name[n - 1] == u'*';
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: prependStart=%d, appendStart=%d", prepend ? 1 : 0,
            append ? 1 : 0);
    if (prepend && append) {
        bool found = findText(client, clientLength, name + 15, n - 16) >= 0;
        if (found)
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: matched in prepended & appended wildcard");
        else
            CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: did not match in prepended & appended wildcard");
        return found;
    }
    if (prepend) {
        int32_t index = findText(client, clientLength, name + 15, n - 15);
        if (index >= 0 && index == clientLength - (n - 15)) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: matched in prepended wildcard");
            return true;
        }
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: did not match in prepended wildcard, indx = %d", index);
        return false;
    }
    if (append) {
        int32_t index = findText(client, clientLength, name + 14, n - 15);
        if (index == 0) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: matched in appended wildcard");
            return true;
        }
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: did not match in appended wildcard, indx=%d", index);
        return false;
    }
    // A keyword with no '*' at either end never matches here; an exact keyword was already
    // searched for in step 4.
    return false;
}

// Step 6: a tree whose grid-capable keyword is a pattern that the client name fits.
bool matchByWildcard(Search &s, vxMetaObject *trees, const char16_t *client, int32_t clientLength,
                     const char16_t **appName, int32_t *appNameLength)
{
    gridParms *gp = s.gp;
    // Trees are tried in list order, and keywords in order within each tree; the first keyword
    // that fits decides. A tree whose keywords cannot be read is skipped.
    for (vxMetaObject *tree = trees; tree != nullptr; tree = tree->next) {
        vxMetaObject *keyword = nullptr;
        if (metaAssociation(tree, u"Keywords", 8, &keyword, 0) != VX_OK)
            continue;
        for (; keyword != nullptr; keyword = keyword->next) {
            metaValue name{};
            if (metaAttribute(keyword, u"Name", 4, &name) != VX_OK)
                continue;
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: keyword is >%.*s<", name.length, name.text);
            if (!keywordMatches(gp, name.text, name.length, client, clientLength))
                continue;
            metaValue treeName{};
            // A tree without a readable name gives no answer for this keyword, and the loop goes
            // on with the tree's next keyword.
            if (metaAttribute(tree, u"Name", 4, &treeName) != VX_OK) {
                CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot get app name");
                continue;
            }
            *appName = treeName.text;
            *appNameLength = treeName.length;
            return true;
        }
    }
    return false;
}

// Step 8: a grid-capable component whose name, or whose application tree's name, the client name holds.
bool matchByComponent(Search &s, vxMetaObject *components, const char16_t *client, int32_t clientLength,
                      const char16_t **appName, int32_t *appNameLength)
{
    gridParms *gp = s.gp;
    for (vxMetaObject *comp = components; comp != nullptr; comp = comp->next) {
        metaValue compName{};
        if (metaAttribute(comp, u"Name", 4, &compName) != VX_OK)
            continue;
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: got swcName %.*s", compName.length, compName.text);
        vxMetaObject *tree = nullptr;
        // Only the first tree of the component is used; a component with no tree is skipped.
        if (metaAssociation(comp, u"Trees", 5, &tree, 0) != VX_OK || tree == nullptr)
            continue;
        // Climbs until the next parent is named Applications, leaving tree as the application
        // tree. Example: component tree A under B under Applications gives B. At the top of the
        // hierarchy, or at a parent without a readable name, the climb stops at that tree.
        for (int32_t depth = 0; depth < climbLimit; ++depth) {
            vxMetaObject *parent = nullptr;
            if (metaAssociation(tree, u"ParentTree", 10, &parent, 0) != VX_OK || parent == nullptr)
                break;
            metaValue parentName{};
            if (metaAttribute(parent, u"Name", 4, &parentName) != VX_OK) {
                tree = parent;
                break;
            }
            CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: parent tree name is %.*s", parentName.length,
                    parentName.text);
            if (equalsText(parentName.text, parentName.length, u"Applications", 12))
                break;
            tree = parent;
        }
        metaValue treeName{};
        if (metaAttribute(tree, u"Name", 4, &treeName) != VX_OK)
            continue;
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: got treeName/appName %.*s", treeName.length,
                treeName.text);
        // Either the component's name or its application tree's name within the client name is
        // enough; the answer is always the tree's name.
        if (findText(client, clientLength, compName.text, compName.length) >= 0 ||
            findText(client, clientLength, treeName.text, treeName.length) >= 0) {
            *appName = treeName.text;
            *appNameLength = treeName.length;
            return true;
        }
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: did not match grid app");
    }
    return false;
}

// Runs the lookup in order: tree by name, tree by exact keyword, all trees with wildcard keywords,
// then grid-capable components. The first hit ends the search. When a request cannot be formatted,
// or a list comes back empty, the search ends with *appName left as the client name.
void findAppName(Search &s, const char16_t *client, int32_t clientLength, const char16_t **appName,
                 int32_t *appNameLength)
{
    gridParms *gp = s.gp;
    char16_t text[meta::requestCapacity];
    int32_t textLen = 0;
    char16_t answer[answerCapacity];
    metaRequest req{};

    if (!formatRequest(s, treeByNameFormat, true, text, textLen)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot format tree search string");
        return;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: tree XML=%.*s", textLen, text);
    sendRequest(s, req, answer, text, textLen);
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: DoRequest for tree returned 0x%x and objs=0x%p", s.last,
            static_cast<void *>(req.objects));
    // A tree by this name exists, so the client name already set by getAppName is the answer and
    // needs no change.
    if (req.objects != nullptr) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: got tree object by name");
        return;
    }

    if (!formatRequest(s, treeByKeywordFormat, true, text, textLen)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot format keyword search string");
        return;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: keyword XML=%.*s", textLen, text);
    sendRequest(s, req, answer, text, textLen);
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: DoRequest for keyword returned 0x%x and objs=0x%p", s.last,
            static_cast<void *>(req.objects));
    if (req.objects != nullptr) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: got tree object by keyword");
        metaValue name{};
        // Only the first tree returned is used; if its name cannot be read, the client name stays
        // the answer.
        if (metaAttribute(req.objects, u"Name", 4, &name) == VX_OK) {
            *appName = name.text;
            *appNameLength = name.length;
        }
        return;
    }

    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot get tree object by name or keyword");
    if (!formatRequest(s, allTreesFormat, false, text, textLen)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot format list all search string");
        return;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: list all XML=%.*s", textLen, text);
    sendRequest(s, req, answer, text, textLen);
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: DoRequest for all trees returned 0x%x and objs=0x%p", s.last,
            static_cast<void *>(req.objects));
    if (req.objects == nullptr) {
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: No application tree objects, exiting");
        return;
    }
    if (matchByWildcard(s, req.objects, client, clientLength, appName, appNameLength))
        return;

    if (!formatRequest(s, gridComponentsFormat, false, text, textLen)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot format list grid apps search string");
        return;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: list all grid apps XML=%.*s", textLen, text);
    sendRequest(s, req, answer, text, textLen);
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: DoRequest for all rid apps returned 0x%x and objs=0x%p",
            s.last, static_cast<void *>(req.objects));
    if (req.objects == nullptr) {
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: No grid applications, exiting");
        return;
    }
    if (matchByComponent(s, req.objects, client, clientLength, appName, appNameLength))
        return;
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot get tree object by name or keyword or search");
}

}  // namespace

// Sets the client name as the answer first, so every failure path still leaves a usable name.
// Failures go to errObj, and the call itself always returns VX_OK.
vxStatus getAppName(gridParms *gp, vxMetaConnection *conn, const char16_t *repository, int32_t repositoryLength,
                    const char16_t *client, int32_t clientLength, const char16_t **appName, int32_t *appNameLength,
                    vxErrorContext *errObj)
{
    *appName = client;
    *appNameLength = clientLength;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: ClientName=%*s", clientLength, client);
    // The escaped texts are filled in only after both names have been escaped into the buffers
    // below; until then the search cannot run.
    Search s{gp, conn, nullptr, 0, nullptr, 0, errObj};
    metaRepositoryInfo repos{};
    s.last = metaRepository(conn, repository, repositoryLength, &repos);
    // These buffers must outlive findAppName, since s points into them for every request it
    // formats.
    char16_t reposId[meta::uriCapacity];
    char16_t escapedClient[meta::uriCapacity];
    if (s.last != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot get repository info");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, s.last);
    } else {
        // The names go into quoted literals of XML requests: escaped, and refused when they hold an apostrophe.
        vxStatus status = meta::literalValue(repos.id, repos.idLength, true, reposId, meta::uriCapacity,
                                             &s.reposIdLength);
        // The client is escaped only if the repository ID was. A name longer than uriCapacity or
        // holding an apostrophe fails here, and no request is sent.
        if (status == VX_OK)
            status = meta::literalValue(client, clientLength, true, escapedClient, meta::uriCapacity,
                                        &s.clientLength);
        if (status != VX_OK) {
            s.last = status;
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getAppName: cannot format tree search string");
            reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        } else {
            s.reposId = reposId;
            s.client = escapedClient;
            findAppName(s, client, clientLength, appName, appNameLength);
        }
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getAppName: exit, status=0x%x, appName=%.*s", s.last, *appNameLength,
            *appName);
    return VX_OK;
}
