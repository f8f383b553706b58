// The grid server definition of an application server: getMetaInfo, getMetaInfo2 and freeMeta.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "meta.h"

namespace {

// The authentication type that makes readConnection go on to the domain and its logins. Any other
// type ends that step with only the host and port stored.
constexpr char16_t kUserPassword[] = u"user/password";

// Null text and zero length both count as empty.
bool hasText(const metaValue &v) { return v.text != nullptr && v.length > 0; }

// A property of the object that can be read and is not empty.
bool readProperty(vxMetaObject *object, const char16_t *name, metaValue *out)
{
    *out = {};
    // Returns false both when the lookup fails and when the property is empty, so callers treat
    // the two alike. out is cleared first, so a value left from an earlier read is never used.
    return metaProperty(object, name, textLength(name), out, 1) == VX_OK && hasText(*out);
}

// A copy into a field that the call overwrites; a copy that cannot be made leaves the field empty.
void storeText(gridParms *gp, metaText *field, const char16_t *text, int32_t length)
{
    dupText(gp, text, length, field);
}

// resources, gridOpts and zolOpts take an addition after a separator when they already hold text.
void mergeText(gridParms *gp, metaText *field, const char16_t *text, int32_t length, bool comma)
{
    // An empty field simply takes a copy of the text. Otherwise comma (used for resources) picks
    // appendWithComma and false picks appendWithBlank.
    if (field->text == nullptr || field->length == 0) {
        storeText(gp, field, text, length);
        return;
    }
    // The addition wraps the caller's text without copying it. The const_cast is needed only
    // because metaText holds a non-const pointer.
    metaText addition{const_cast<char16_t *>(text), length};
    if (comma)
        appendWithComma(gp, field, &addition);
    else
        appendWithBlank(gp, field, &addition);
}

// The command property: the program up to the first blank outside quotes, and its arguments after it.
void splitCommand(gridParms *gp, const char16_t *text, int32_t n, metaInfo *info)
{
    // Leading blanks are skipped, so they cannot yield an empty program name.
    while (n > 0 && *text == u' ') {
        ++text;
        --n;
    }
    // All-blank text leaves command empty and zolOpts as it was.
    if (n == 0) {
        info->command = {nullptr, 0};
    } else {
        bool inSingle = false;
        bool inDouble = false;
        int32_t k = 0;
        bool split = false;
        // A blank inside single or double quotes does not split, and the quotes stay in the stored
        // text. Example: "/opt/my tool" -x 1 gives the command "/opt/my tool", quotes included,
        // and the arguments -x 1.
        for (; k < n; ++k) {
            char16_t c = text[k];
            if (c == u' ' && !inSingle && !inDouble) {
                split = true;
                break;
            }
            if (c == u'\'')
                inSingle = !inSingle;
            else if (c == u'"')
                inDouble = !inDouble;
        }
        if (split) {
            // The arguments start right after the splitting blank and overwrite zolOpts. Further
            // blanks are kept, so cmd followed by two blanks and -a gives " -a".
            storeText(gp, &info->zolOpts, text + k + 1, n - k - 1);
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: command args =\"%s\"",
                    info->zolOpts.text ? info->zolOpts.text : u"");
            storeText(gp, &info->command, text, k);
        } else {
            storeText(gp, &info->command, text, n);
        }
    }
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: command =\"%s\"", info->command.text ? info->command.text : u"");
}

// Lets a null text field be logged as an empty string.
const char16_t *shown(const metaText &t) { return t.text ? t.text : u""; }

// Step 14: the grid application's options merged into the record.
vxStatus applyOptionSet(gridParms *gp, vxMetaConnection *conn, const char16_t *repository, int32_t repositoryLength,
                        const char16_t *optionSet, int32_t optionSetLength, uint64_t version, metaInfo *info,
                        vxErrorContext *errObj)
{
    if (version < META_VERSION_2_0) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getMetaInfo2: grid application object specified, but grid server is version %ld - ignoring",
                static_cast<long>(version));
        reportStatus(errObj, 3, GRID_E_META_VERSION);
        return GRID_E_META_VERSION;
    }
    char16_t name[meta::uriCapacity];
    char16_t uri[meta::uriCapacity];
    int32_t nameLength = 0;
    int32_t uriLength = 0;
    // The option-set name goes into a URI query, so literalValue gets false, the same as for
    // identity names.
    vxStatus status = meta::literalValue(optionSet, optionSetLength, false, name, meta::uriCapacity, &nameLength);
    if (status == VX_OK)
        status = formatText(nullptr, u"mdqobj:Transformation?@Name='%*s'", 0, uri, meta::uriCapacity, &uriLength,
                            nameLength, name);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot format grid app search string");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    vxMetaObject *app = nullptr;
    status = metaGetObject(conn, repository, repositoryLength, uri, uriLength, 0, &app);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid application object");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, GRID_E_NO_GRID_APP, optionSetLength, optionSet);
        return status;
    }
    metaValue publicType{};
    status = metaAttribute(app, u"PublicType", 10, &publicType);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid options set public type");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    // The object found by name must have PublicType GridOptionsSet. Anything else gives
    // GRID_E_NOT_OPTIONS_SET with severity 3.
    if (!equalsText(publicType.text, publicType.length, u"GridOptionsSet", 14)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getMetaInfo2: grid options set specified, but it is not a GridOptionsSet - ignoring");
        reportStatus(errObj, 3, GRID_E_NOT_OPTIONS_SET);
        return GRID_E_NOT_OPTIONS_SET;
    }
    metaValue v{};
    // Each property is optional. Because they are merged after the server's values, the
    // application's options follow the server's: blank-joined for zolOpts and gridOpts,
    // comma-joined for resources.
    if (readProperty(app, u"Grid.Application.ZOL.Options.xmlKey.txt", &v)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: zolopts in grid app =\"%s\"", v.text);
        mergeText(gp, &info->zolOpts, v.text, v.length, false);
    }
    if (readProperty(app, u"Grid.Application.Required.Resources.xmlKey.txt", &v)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: resources in grid app =\"%s\"", v.text);
        mergeText(gp, &info->resources, v.text, v.length, true);
    }
    if (readProperty(app, u"Grid.Application.Grid.Options.xmlKey.txt", &v)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: gridOpts in grid app =\"%s\"", v.text);
        mergeText(gp, &info->gridOpts, v.text, v.length, false);
    }
    return VX_OK;
}

// Steps 16 to 18: host, port, authentication type and the credentials. `done` ends the call with 0.
vxStatus readConnection(gridParms *gp, vxMetaConnection *conn, vxMetaObject *server, metaInfo *info, bool *done,
                        vxErrorContext *errObj)
{
    *done = false;
    vxMetaObject *connection = nullptr;
    vxStatus status = metaAssociation(server, u"SourceConnections", 17, &connection, 0);
    if (status == VX_OK && connection == nullptr)
        status = VX_E_NOT_FOUND;   // a grid server without a connection fails the step
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid server TCPIP connection");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    metaValue v{};
    status = metaAttribute(connection, u"HostName", 8, &v);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid server host name");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    // Reading HostName comes first among the connection attributes, so a missing host ends the
    // step before the port is read.
    storeText(gp, &info->host, v.text, v.length);
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: host =\"%s\"", shown(info->host));

    status = metaAttribute(connection, u"Port", 4, &v);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid server host port");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: port =\"%s\"", v.text);
    {
        char16_t digits[32];
        // At most 31 characters are copied into digits and passed with their count, so longer port
        // text is cut to 31 characters before parsing.
        int32_t n = v.length < 31 ? v.length : 31;
        if (n > 0)
            std::memcpy(digits, v.text, static_cast<size_t>(n) * 2);
        info->port = static_cast<int32_t>(static_cast<uint32_t>(parseNumber(digits, n)));
    }

    metaValue authType{};
    status = metaAttribute(connection, u"AuthenticationType", 18, &authType);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid server authentication type");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: authType =\"%s\"", authType.text);
    // For any other type the step returns VX_OK with done false, so readExtensions still runs.
    if (!equalsText(authType.text, authType.length, kUserPassword, textLength(kUserPassword)))
        return VX_OK;

    // authType and authDomain exist only in the largest record form. Smaller records skip them,
    // since writing would go past their end.
    if (info->size > META_INFO_EXT_SIZE)
        storeText(gp, &info->authType, authType.text, authType.length);
    vxMetaObject *domain = nullptr;
    status = metaAssociation(connection, u"Domain", 6, &domain, 0);
    if (status != VX_OK || domain == nullptr) {
        // No domain (or an empty "Domain" list): the grid is reached without credentials.
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getMetaInfo2: cannot get grid server auth domain - assuming no grid credentials");
        *done = true;
        return VX_OK;
    }
    metaValue domainName{};
    status = metaAttribute(domain, u"Name", 4, &domainName);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get auth domain name");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: authDomain =\"%s\"", domainName.text);
    if (info->size > META_INFO_EXT_SIZE)
        storeText(gp, &info->authDomain, domainName.text, domainName.length);

    metaLogin *logins = nullptr;
    // Fetches the stored logins for the named authentication domain.
    status = metaGetLogins(conn, 0, nullptr, domainName.text, domainName.length, &logins);
    // No logins is not a failure. A severity-3 note is recorded and done is set, so the call
    // returns VX_OK without a user, a password or extensions.
    if (status == VX_E_NO_LOGINS) {
        reportStatus(errObj, 3, VX_E_NO_LOGINS);
        *done = true;
        return VX_OK;
    }
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get auth domain logins");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    if (logins != nullptr) {
        // The user id and password are copied out before metaFreeLogins, because the copies must
        // outlive the login list.
        metaLogin *login = findMatchingLogin(gp, logins);
        storeText(gp, &info->user, login->userId, login->userIdLength);
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: user =\"%s\"", shown(info->user));
        storeText(gp, &info->password, login->password, login->passwordLength);
        metaFreeLogins(conn, logins);
    }
    return VX_OK;
}

// Step 19: the extended attributes, for a record that can hold them.
vxStatus readExtensions(gridParms *gp, vxMetaObject *server, metaInfo *info, vxErrorContext *errObj)
{
    // A base-size record has no fields for extended attributes.
    if (info->size <= META_INFO_BASE_SIZE) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getMetaInfo2: metadata structure cannot hold extended attributes, exitting.");
        return VX_OK;
    }
    vxMetaObject *first = nullptr;
    // A server without an Extensions association is not an error; the record just gets no extended
    // attributes.
    if (metaAssociation(server, u"Extensions", 10, &first, 0) != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid server extended attributes");
        return VX_OK;
    }
    uint32_t count = 0;
    // The first pass only counts, so each array is allocated once at full size before the second
    // pass fills it.
    for (vxMetaObject *e = first; e != nullptr; e = e->next)
        ++count;
    // numExtAttrs is set before allocation. Together with the zeroed arrays, freeMeta can release
    // whatever was filled, even after a failure part way through, and it skips arrays that were
    // never allocated.
    info->numExtAttrs = count;
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: Found %d extended attributes", static_cast<int32_t>(count));
    if (count == 0)
        return VX_OK;
    info->extNames = static_cast<char16_t **>(poolAlloc(gp->pool, count * sizeof(char16_t *), VX_POOL_ZERO));
    info->extValues = static_cast<char16_t **>(poolAlloc(gp->pool, count * sizeof(char16_t *), VX_POOL_ZERO));
    if (info->extNames == nullptr || info->extValues == nullptr) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG,
                "getMetaInfo2: Cannot allocate memory for extended attribute names or values.");
        return VX_E_NOMEM;
    }
    uint32_t i = 0;
    for (vxMetaObject *e = first; e != nullptr; e = e->next, ++i) {
        metaValue v{};
        metaText copy{};
        vxStatus status = metaAttribute(e, u"Name", 4, &v);
        if (status != VX_OK) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get extended attribute name");
            reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
            return status;
        }
        dupText(gp, v.text, v.length, &copy);
        info->extNames[i] = copy.text;
        status = metaAttribute(e, u"Value", 5, &v);
        if (status != VX_OK) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get extended attribute value");
            reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
            return status;
        }
        dupText(gp, v.text, v.length, &copy);
        info->extValues[i] = copy.text;
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: Found extended attribute \"%s\" with value \"%s\"",
                info->extNames[i] ? info->extNames[i] : u"", info->extValues[i] ? info->extValues[i] : u"");
    }
    return VX_OK;
}

vxStatus lookupMetaInfo(gridParms *gp, const char16_t *appServer, int32_t appServerLength, const char16_t *optionSet,
                        int32_t optionSetLength, uint32_t flags, metaInfo *info, vxErrorContext *errObj)
{
    meta::Session session;
    if (!session.load(gp, errObj)) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot load the metadata extension");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, VX_E_NOT_FOUND);
        return VX_E_NOT_FOUND;
    }
    vxStatus status = session.connect(flags, errObj);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot connect to metadata server");
        return status;
    }
    vxMetaConnection *conn = session.connection();

    char16_t repository[meta::repositoryCapacity];
    int32_t repositoryLength = 0;
    meta::repositoryName(gp, repository, &repositoryLength);
    meta::GridServer grid;
    status = meta::findGridServer(gp, u"getMetaInfo2", conn, repository, repositoryLength,
                                  u"mdqobj:ServerContext?@Name='%*s'", appServer, appServerLength, &grid, errObj);
    if (status != VX_OK)
        return status;
    vxMetaObject *server = grid.server;

    metaValue v{};
    status = metaAttribute(server, u"ProductName", 11, &v);
    // ProductName is required. An empty value is turned into GRID_E_NO_MODULE.
    if (status != VX_OK || !hasText(v)) {
        // Without a provider name no provider module can be chosen.
        if (status == VX_OK)
            status = GRID_E_NO_MODULE;
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid server vendor");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    storeText(gp, &info->providerName, v.text, v.length);
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: provider =\"%s\"", shown(info->providerName));

    // The command property is required, and 38 is its name's length. An empty value is turned into
    // VX_E_NOT_FOUND.
    status = metaProperty(server, u"Server.Grid.ZOLCommand.Name.xmlKey.txt", 38, &v, 1);
    if (status != VX_OK || !hasText(v)) {
        if (status == VX_OK)
            status = VX_E_NOT_FOUND;
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: cannot get grid server command");
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: grid command =\"%.*s\"", v.length, v.text);
    splitCommand(gp, v.text, v.length, info);

    if (readProperty(server, u"Server.Grid.Module.Name.xmlKey.txt", &v)) {
        storeText(gp, &info->module, v.text, v.length);
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: module =\"%s\"", shown(info->module));
    }
    if (readProperty(server, u"Server.PropertyGroup.AdditionalOptions.Name.xmlKey.txt", &v)) {
        // The server's additional options replace gridOpts. applyOptionSet later appends the
        // option set's own grid options to them.
        storeText(gp, &info->gridOpts, v.text, v.length);
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: gridOpts  before grid app =\"%s\"", shown(info->gridOpts));
    }
    if (readProperty(server, u"Server.Grid.Workload.Name.xmlKey.txt", &v)) {
        storeText(gp, &info->workloads, v.text, v.length);
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: workloads =\"%s\"", shown(info->workloads));
    }

    // A 2.0 or later server adds its Resources property to resources. An older server adds the
    // application server's own name, but only when the CheckBox property cannot be read.
    if (grid.version >= META_VERSION_2_0) {
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getMetaInfo2: meta ver >= 2.0, checking resources property");
        if (readProperty(server, u"Server.Grid.Resources.xmlKey.txt", &v)) {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: required resources =\"%s\"", v.text);
            mergeText(gp, &info->resources, v.text, v.length, true);
        }
    } else {
        CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getMetaInfo2: meta ver < 2.0, checking checkbox property");
        if (metaProperty(server, u"Server.Grid.CheckBox.Name.xmlKey.txt", 36, &v, 1) != VX_OK) {
            mergeText(gp, &info->resources, appServer, appServerLength, true);
            // The line names what was added: the application server (it got this far, so it fits a URI).
            char16_t name[meta::uriCapacity] = {};
            // At most uriCapacity-1 characters are copied into the zeroed buffer, so it always
            // ends with a zero for the log.
            std::memcpy(name, appServer, 2 * static_cast<size_t>(std::min(appServerLength, meta::uriCapacity - 1)));
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: resources =\"%s\"", name);
        } else {
            CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: not using app server as resource");
        }
    }

    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: zolopts   before grid app =\"%.*s\"", info->zolOpts.length,
            info->zolOpts.text);
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: resources before grid app =\"%.*s\"", info->resources.length,
            info->resources.text);
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: gridOpts  before grid app =\"%.*s\"", info->gridOpts.length,
            info->gridOpts.text);

    // The option set is applied only when it is non-null and non-empty. If it fails, the fields
    // already stored stay in info for freeMeta to release.
    if (optionSet != nullptr && optionSetLength != 0) {
        status = applyOptionSet(gp, conn, repository, repositoryLength, optionSet, optionSetLength, grid.version,
                                info, errObj);
        if (status != VX_OK)
            return status;
    }
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: zolopts   after grid app =\"%*s\"", info->zolOpts.length,
            info->zolOpts.text);
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: resources after grid app =\"%*s\"", info->resources.length,
            info->resources.text);
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "getMetaInfo2: gridOpts  after grid app =\"%*s\"", info->gridOpts.length,
            info->gridOpts.text);

    bool done = false;
    // done from readConnection skips readExtensions and returns VX_OK.
    status = readConnection(gp, conn, server, info, &done, errObj);
    if (status != VX_OK || done)
        return status;
    return readExtensions(gp, server, info, errObj);
}

}  // namespace

// Checks the record and hands off to lookupMetaInfo. info->size must be one of the three record
// sizes. mergeText appends to any text already in zolOpts, resources or gridOpts, so the text
// fields must start empty, as they are after freeMeta.
vxStatus getMetaInfo2(gridParms *gp, const char16_t *appServer, int32_t appServerLength, const char16_t *optionSet,
                      int32_t optionSetLength, uint32_t flags, metaInfo *info, vxErrorContext *errObj)
{
    if (gp == nullptr)
        return VX_E_INVALID_PARM;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getMetaInfo2: Enter, app server=\"%.*s\", opt set=\"%.*s\", flags=0x%x",
            appServerLength, appServer, optionSetLength, optionSet, flags);
    vxStatus status;
    // An empty name goes the whole way: no application server has it.
    if (appServer == nullptr && appServerLength == 0)
        appServer = u"";
    // A record must be one of the three forms: any other size word would let fields be written past its end.
    if (info == nullptr || appServer == nullptr || appServerLength < 0 ||
        (info->size != META_INFO_BASE_SIZE && info->size != META_INFO_EXT_SIZE && info->size != META_INFO_FULL_SIZE)) {
        status = VX_E_INVALID_PARM;
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
    } else {
        status = lookupMetaInfo(gp, appServer, appServerLength, optionSet, optionSetLength, flags, info, errObj);
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getMetaInfo2: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// The same as getMetaInfo2 with no option set and flags 0.
vxStatus getMetaInfo(gridParms *gp, const char16_t *appServer, int32_t appServerLength, metaInfo *info,
                     vxErrorContext *errObj)
{
    if (gp == nullptr)
        return VX_E_INVALID_PARM;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getMetaInfo: Enter, app server=\"%.*s\"", appServerLength, appServer);
    vxStatus status = getMetaInfo2(gp, appServer, appServerLength, nullptr, 0, 0, info, errObj);
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "getMetaInfo: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Frees the ten base text fields of every record, the extended-attribute arrays only when size
// exceeds the base size, and the auth fields only in the largest form, then zeroes the record.
vxStatus freeMeta(gridParms *gp, metaInfo *info)
{
    if (gp == nullptr)
        return VX_E_INVALID_PARM;
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "freeMeta: Enter");
    if (info != nullptr) {
        auto release = [gp](void *p) {
            if (p != nullptr)
                poolFree(gp->pool, p);
        };
        for (metaText *t : {&info->providerName, &info->host, &info->user, &info->password, &info->module,
                            &info->gridOpts, &info->resources, &info->command, &info->zolOpts, &info->workloads})
            release(t->text);
        if (info->size > META_INFO_BASE_SIZE) {
            for (char16_t **array : {info->extNames, info->extValues}) {
                if (array == nullptr)
                    continue;
                for (uint32_t i = 0; i < info->numExtAttrs; ++i)
                    release(array[i]);
                release(array);
            }
        }
        if (info->size > META_INFO_EXT_SIZE) {
            release(info->authDomain.text);
            release(info->authType.text);
        }
        // The zeroed span is clamped to the largest form and is never shorter than the size word.
        // The size word is zeroed as well, so it must be set again before the record is reused.
        uint32_t covered = info->size;
        if (covered > META_INFO_FULL_SIZE)
            covered = META_INFO_FULL_SIZE;
        std::memset(info, 0, covered < sizeof info->size ? sizeof info->size : covered);
    }
    CLX_LOG(gp, AREA_META, VX_LOG_TRACE, "freeMeta: Exit");
    return VX_OK;
}
