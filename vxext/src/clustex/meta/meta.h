// The metadata lookup's internals: pool texts, the login choice, the grid server search shared by
// getMetaInfo2 and getGridAppsForUser, and the two steps of the grid application search.
#pragma once

#include "clustex.h"
#include "metainfo.h"
#include "vxmetaq.h"

// A NUL-terminated pool copy; a NULL text or a length of 0 gives (NULL, 0) and 0.
vxStatus dupText(gridParms *gp, const char16_t *text, int32_t length, metaText *out);
// field = field + ',' (or ' ') + addition, in a new pool text; the field is unchanged on failure.
vxStatus appendWithComma(gridParms *gp, metaText *field, const metaText *addition);
vxStatus appendWithBlank(gridParms *gp, metaText *field, const metaText *addition);

// The login of the current user (a "domain\user" ID is rewritten to "user@domain"), else the first.
metaLogin *findMatchingLogin(gridParms *gp, metaLogin *logins);

// The text that names a client's application tree: the client itself, or a tree's name.
vxStatus getAppName(gridParms *gp, vxMetaConnection *conn, const char16_t *repository, int32_t repositoryLength,
                    const char16_t *client, int32_t clientLength, const char16_t **appName, int32_t *appNameLength,
                    vxErrorContext *errObj);
// 0 no match, 1 the identity is the user, 2 the user is covered by it (a group of the user, ZOLUSERS, PUBLIC).
int32_t userMatchesIdentity(gridParms *gp, vxMetaConnection *conn, const char16_t *repository,
                            int32_t repositoryLength, const char16_t *identity, int32_t identityLength,
                            const char16_t *userName, int32_t userNameLength);

namespace meta {

constexpr int32_t uriCapacity = 256;       // object URIs and the membership needle
constexpr int32_t requestCapacity = 1024;  // XML request texts
constexpr int32_t repositoryCapacity = 512;

// A value inserted into a quoted literal of a search or URI: refused (VX_E_INVALID_PARM) when it holds an
// apostrophe, which would end the literal. With `xml`, the value is also escaped for an XML attribute or
// element. The result goes into the caller's buffer; too long gives VX_E_BUFFER_TOO_SMALL.
vxStatus literalValue(const char16_t *text, int32_t length, bool xml, char16_t *out, int32_t capacity,
                      int32_t *outLength);

// The metadata extension and one connection, released in reverse order on every path.
class Session {
public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() { close(); }

    // Loads vxmetaq; false when it cannot be loaded (the kernel reported why to errObj).
    bool load(gridParms *gp, vxErrorContext *errObj);
    // metaConnectAlt with flags bit 0, else metaConnect.
    vxStatus connect(uint32_t flags, vxErrorContext *errObj);
    void close();
    vxMetaConnection *connection() const { return conn_; }

private:
    vxMetaExtension *ext_ = nullptr;
    vxMetaConnection *conn_ = nullptr;
};

// The repository name: the kernel option META.P_REPOSITORY, else "Foundation".
void repositoryName(gridParms *gp, char16_t (&buffer)[repositoryCapacity], int32_t *length);

// Steps shared by the two lookups: the application server, its logical grid server and the grid server
// with its version. `op` prefixes the log lines; `uriFormat` differs between the two callers.
struct GridServer {
    vxMetaObject *server = nullptr;
    uint64_t version = 0;
};
vxStatus findGridServer(gridParms *gp, const char16_t *op, vxMetaConnection *conn, const char16_t *repository,
                        int32_t repositoryLength, const char16_t *uriFormat, const char16_t *appServer,
                        int32_t appServerLength, GridServer *out, vxErrorContext *errObj);

}  // namespace meta

// The metadata at or above this version knows grid applications and required resources.
constexpr uint64_t META_VERSION_2_0 = 2000000;
