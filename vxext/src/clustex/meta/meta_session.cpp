// The metadata extension and its connection, the repository name, and the search for an application
// server's grid server that both lookups begin with.
#include <cstring>

#include "meta.h"

namespace meta {

namespace {
constexpr char16_t extensionName[] = u"vxmetaq";
constexpr char16_t logicalGridClass[] = u"D7E796B4-654C-4ab3-B690-657EE79309FB";
}  // namespace

// Must come before connect, which hands ext_ to the metadata connect call; close releases what is
// loaded here.
bool Session::load(gridParms *gp, vxErrorContext *errObj)
{
    ext_ = reinterpret_cast<vxMetaExtension *>(
        kernelLoadExtension(gp->kernel, extensionName, textLength(extensionName), errObj));
    return ext_ != nullptr;
}

// The connection is written to conn_, whichever of the two connect calls the flag selects.
vxStatus Session::connect(uint32_t flags, vxErrorContext *errObj)
{
    if (flags & META_FLAG_CONNECT_ALT)
        return metaConnectAlt(ext_, errObj, &conn_, 0);
    return metaConnect(ext_, errObj, &conn_, 0);
}

// The connection is closed before the extension that provides it is released. Each member is reset
// to null, so a second call does nothing.
void Session::close()
{
    if (conn_ != nullptr) {
        metaClose(conn_);
        conn_ = nullptr;
    }
    if (ext_ != nullptr) {
        ext_->header.release(&ext_->header);
        ext_ = nullptr;
    }
}

// The option is read as text into buffer, and its byte count is halved to give characters; for
// example, 20 bytes gives a length of 10. The fallback name is used when the option fails or
// reports a count outside the usable space.
void repositoryName(gridParms *gp, char16_t (&buffer)[repositoryCapacity], int32_t *length)
{
    static constexpr char16_t option[] = u"META.P_REPOSITORY";
    static constexpr char16_t fallback[] = u"Foundation";
    // One character is kept back, so that the name always ends with a NUL.
    int32_t bytes = static_cast<int32_t>(sizeof buffer) - 2;
    if (kernelGetOption(gp->kernel, option, textLength(option), VX_OPTION_TEXT, buffer, &bytes) == VX_OK &&
        bytes >= 0 && bytes <= static_cast<int32_t>(sizeof buffer) - 2) {
        *length = bytes / 2;
    } else {
        *length = textLength(fallback);
        std::memcpy(buffer, fallback, sizeof fallback);
    }
    // On the option path, the slot kept back guarantees room for this NUL at buffer[*length].
    buffer[*length] = 0;
}

// Follows a chain of objects. The app server name becomes a quoted literal, uriFormat turns it
// into a URI, and the app server object is fetched. Its components are searched for one whose
// ClassIdentifier is the logical grid class, and that component's first used component is the grid
// server. The grid server's UsageVersion becomes out->version. Each failed step logs under op,
// reports to errObj and returns, and out is written only when every step succeeds.
vxStatus findGridServer(gridParms *gp, const char16_t *op, vxMetaConnection *conn, const char16_t *repository,
                        int32_t repositoryLength, const char16_t *uriFormat, const char16_t *appServer,
                        int32_t appServerLength, GridServer *out, vxErrorContext *errObj)
{
    char16_t name[uriCapacity];
    char16_t uri[uriCapacity];
    int32_t nameLength = 0;
    int32_t uriLength = 0;
    // With xml false, a single quote is rejected and nothing is escaped.
    vxStatus status = literalValue(appServer, appServerLength, false, name, uriCapacity, &nameLength);
    if (status == VX_OK)
        status = formatText(nullptr, uriFormat, 0, uri, uriCapacity, &uriLength, nameLength, name);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "%s: cannot format app server search string", op);
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }

    vxMetaObject *appServerObject = nullptr;
    status = metaGetObject(conn, repository, repositoryLength, uri, uriLength, 0, &appServerObject);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "%s: cannot get application server object", op);
        reportStatus(errObj, GRID_SEVERITY_FAILURE, GRID_E_NO_APP_SERVER, appServerLength, appServer);
        return status;
    }

    vxMetaObject *component = nullptr;
    // 15 is the character count of "UsingComponents"; the other attribute names are passed with
    // their own counts in the same way.
    status = metaAssociation(appServerObject, u"UsingComponents", 15, &component, 0);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "%s: cannot get application server components", op);
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    vxMetaObject *logicalGrid = nullptr;
    // Components are walked through next. One whose ClassIdentifier cannot be read ends the walk,
    // and the search then counts as not found.
    for (; component != nullptr; component = component->next) {
        metaValue classId{};
        if (metaAttribute(component, u"ClassIdentifier", 15, &classId) != VX_OK)
            break;
        if (equalsText(classId.text, classId.length, logicalGridClass, textLength(logicalGridClass))) {
            logicalGrid = component;
            break;
        }
    }
    if (logicalGrid == nullptr) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "%s: cannot find logical grid server for app server", op);
        reportStatus(errObj, GRID_SEVERITY_FAILURE, GRID_E_NO_LOGICAL_GRID, appServerLength, appServer);
        // Unlike the other steps, this one returns the grid status and not the result of a
        // metadata call.
        return GRID_E_NO_LOGICAL_GRID;
    }

    vxMetaObject *server = nullptr;
    // Only the object returned directly is used as the grid server; its next is never looked at.
    status = metaAssociation(logicalGrid, u"UsingComponents", 15, &server, 0);
    // A logical grid server that uses nothing has no grid server: that fails the step as well.
    if (status == VX_OK && server == nullptr)
        status = VX_E_NOT_FOUND;
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "%s: cannot get logical grid server components", op);
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }

    metaValue version{};
    status = metaAttribute(server, u"UsageVersion", 12, &version);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "%s: cannot get grid server version", op);
        reportStatus(errObj, GRID_SEVERITY_FAILURE, status);
        return status;
    }
    // parseNumber upper-cases the text it reads: it works on a copy.
    char16_t digits[32];
    // At most 31 characters are copied, and digits gets no NUL because parseNumber takes the
    // count; for example, "9.4" gives n=3.
    int32_t n = version.length < 31 ? version.length : 31;
    if (n > 0)
        std::memcpy(digits, version.text, static_cast<size_t>(n) * 2);
    out->version = parseNumber(digits, n);
    out->server = server;
    CLX_LOG(gp, AREA_META, VX_LOG_DEBUG, "%s: metadata version = %ld", op, static_cast<long>(out->version));
    return VX_OK;
}

}  // namespace meta
