/*
 * Implements the C operation tables that callers reach through a connection handle and its object
 * handles. Each entry point turns its counted UTF-16 arguments into UTF-8, asks the Repository,
 * and returns handles or texts that the Connection owns until close. Connection::open loads the
 * file, settles which user to act as and finds its Person; unless root connects as itself, it then
 * hides what Access forbids, so every later query sees only the restricted snapshot. Entry points
 * run their work inside guarded, so an allocation failure comes back as VX_E_NOMEM instead of an
 * exception crossing the C boundary.
 */
#include "connection.h"

#include <cctype>
#include <cstring>
#include <new>

#include "access.h"
#include "text.h"

namespace metaq {
namespace {

// Compares byte by byte, folding only A to Z, so bytes outside ASCII must match exactly; used to
// match a login's UserID against the user name.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Works because ObjectHandle's first member is the public vxMetaObject, so the address callers
// hold is the handle's own address.
ObjectHandle *handleOf(vxMetaObject *o) { return reinterpret_cast<ObjectHandle *>(o); }

// Every entry point answers VX_E_NOMEM instead of letting an allocation failure escape.
template <typename F> vxStatus guarded(F &&f)
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    }
}

// Ref members are resolved through the repository and hidden members are left out. A missing
// association is VX_E_NOT_FOUND, but an association with no visible members gives VX_OK with
// *first left null.
vxStatus objAssociation(vxMetaObject *o, const char16_t *name, int32_t length, vxMetaObject **first, uint32_t)
{
    if (!o || !name || !first) return VX_E_INVALID_PARM;
    *first = nullptr;
    return guarded([&] {
        ObjectHandle *h = handleOf(o);
        std::vector<pugi::xml_node> members;
        if (!h->conn->repo().association(h->node, toUtf8(counted(name, length, true)), members))
            return VX_E_NOT_FOUND;
        *first = h->conn->wrapList(members);
        return VX_OK;
    });
}

vxStatus objAttribute(vxMetaObject *o, const char16_t *name, int32_t length, metaValue *out)
{
    if (!o || !name || !out) return VX_E_INVALID_PARM;
    *out = {};
    return guarded([&] {
        ObjectHandle *h = handleOf(o);
        // Reads an XML attribute of the object's own element; the text stays valid until the
        // connection closes, because keep stores it in the connection.
        pugi::xml_attribute a = h->node.attribute(toUtf8(counted(name, length, true)).c_str());
        if (!a) return VX_E_NOT_FOUND;
        out->text = h->conn->keep(toUtf16(a.value()), &out->length);
        return VX_OK;
    });
}

// Scans the Properties association for the first Property element whose Name matches and returns
// its DefaultValue. Members of other element types are skipped, and a Property without
// DefaultValue yields an empty text rather than an error.
vxStatus objProperty(vxMetaObject *o, const char16_t *name, int32_t length, metaValue *out, uint32_t)
{
    if (!o || !name || !out) return VX_E_INVALID_PARM;
    *out = {};
    return guarded([&] {
        ObjectHandle *h = handleOf(o);
        std::string wanted = toUtf8(counted(name, length, true));
        std::vector<pugi::xml_node> props;
        if (!h->conn->repo().association(h->node, "Properties", props)) return VX_E_NOT_FOUND;
        for (pugi::xml_node p : props) {
            if (std::strcmp(p.name(), "Property") != 0 || wanted != p.attribute("Name").value()) continue;
            out->text = h->conn->keep(toUtf16(p.attribute("DefaultValue").value()), &out->length);
            return VX_OK;
        }
        return VX_E_NOT_FOUND;
    });
}

// "mdqobj:TYPE?@Name='NAME'": the name runs to the closing quote, which must end the URI.
bool parseUri(std::string_view uri, std::string &type, std::string &name)
{
    // Example: "mdqobj:IdentityGroup?@Name='PUBLIC'" gives type IdentityGroup and name PUBLIC; q
    // == 0 rejects an empty type, and 8 is the length of "?@Name='".
    constexpr std::string_view scheme = "mdqobj:";
    if (uri.substr(0, scheme.size()) != scheme) return false;
    uri.remove_prefix(scheme.size());
    size_t q = uri.find("?@Name='");
    if (q == std::string_view::npos || q == 0) return false;
    type = std::string(uri.substr(0, q));
    std::string_view rest = uri.substr(q + 8);
    if (rest.empty() || rest.back() != '\'') return false;
    rest.remove_suffix(1);
    // A quote inside the name is refused, but an empty name, as in "...?@Name=''", is accepted.
    if (rest.find('\'') != std::string_view::npos) return false;
    name = std::string(rest);
    // The type is checked last and may hold only ASCII letters, digits and underscores.
    for (char c : type)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

vxStatus connClose(vxMetaConnection *c)
{
    if (!c) return VX_E_INVALID_PARM;
    // Deleting the Connection frees every handle and text it handed out, so none of them may be
    // used after close.
    delete Connection::fromPublic(c);
    return VX_OK;
}

vxStatus connGetObject(vxMetaConnection *c, const char16_t *repository, int32_t repositoryLength,
                       const char16_t *uri, int32_t uriLength, uint32_t, vxMetaObject **out)
{
    if (!c || !repository || !uri || !out) return VX_E_INVALID_PARM;
    *out = nullptr;
    return guarded([&] {
        Connection *conn = Connection::fromPublic(c);
        // The repository name must equal the loaded repository's Name exactly, case included.
        if (toUtf8(counted(repository, repositoryLength, true)) != conn->repo().name()) return VX_E_NOT_FOUND;
        std::string type, name;
        if (!parseUri(toUtf8(counted(uri, uriLength, true)), type, name)) return VX_E_BAD_FORMAT;
        pugi::xml_node node = conn->repo().findByName(type, name);
        if (!node) return VX_E_NOT_FOUND;
        *out = conn->wrap(node);
        return VX_OK;
    });
}

// Each record owns the strings its pub fields point into. connFreeLogins casts back from &pub,
// which relies on pub being the first member.
struct LoginRecord {
    metaLogin pub;   // first: the list links &pub
    std::u16string user, password;
};

vxStatus connFreeLogins(vxMetaConnection *, metaLogin *logins)
{
    while (logins) {
        metaLogin *next = logins->next;
        delete reinterpret_cast<LoginRecord *>(logins);
        logins = next;
    }
    return VX_OK;
}

vxStatus connGetLogins(vxMetaConnection *c, uint32_t, void *, const char16_t *domain, int32_t domainLength,
                       metaLogin **out)
{
    if (!c || !domain || !out) return VX_E_INVALID_PARM;
    *out = nullptr;
    metaLogin *head = nullptr;
    vxStatus st = guarded([&] {
        Connection *conn = Connection::fromPublic(c);
        // Takes the first visible AuthenticationDomain with that Name. Hidden logins are dropped
        // from the association, so a domain whose logins are all hidden answers VX_E_NO_LOGINS.
        pugi::xml_node dom = conn->repo().findByName("AuthenticationDomain", toUtf8(counted(domain, domainLength, true)));
        if (!dom) return VX_E_NOT_FOUND;
        std::vector<pugi::xml_node> logins;
        conn->repo().association(dom, "Logins", logins);
        // tail points at the link to fill next, so records keep association order. Each record is
        // linked before its strings are assigned, so if a later allocation throws, the partial
        // list is freed below.
        metaLogin **tail = &head;
        for (pugi::xml_node l : logins) {
            auto *rec = new LoginRecord{};
            *tail = &rec->pub;
            tail = &rec->pub.next;
            rec->user = toUtf16(l.attribute("UserID").value());
            rec->password = toUtf16(l.attribute("Password").value());
            rec->pub.userId = rec->user.data();
            rec->pub.userIdLength = static_cast<int32_t>(rec->user.size());
            rec->pub.password = rec->password.data();
            rec->pub.passwordLength = static_cast<int32_t>(rec->password.size());
        }
        return head ? VX_OK : VX_E_NO_LOGINS;
    });
    if (st != VX_OK) {
        connFreeLogins(c, head);
        return st;
    }
    *out = head;
    return VX_OK;
}

vxStatus connRepository(vxMetaConnection *c, const char16_t *name, int32_t length, metaRepositoryInfo *out)
{
    if (!c || !name || !out) return VX_E_INVALID_PARM;
    *out = {};
    return guarded([&] {
        Connection *conn = Connection::fromPublic(c);
        if (toUtf8(counted(name, length, true)) != conn->repo().name()) return VX_E_NOT_FOUND;
        out->id = conn->keep(toUtf16(conn->repo().id()), &out->idLength);
        out->name = conn->keep(toUtf16(conn->repo().name()), &out->nameLength);
        return VX_OK;
    });
}

vxStatus connGetInfo(vxMetaConnection *c, const char16_t *what, int32_t whatLength, void *, void *,
                     identityInfoTable **out, uint32_t)
{
    if (!c || !what || !out) return VX_E_INVALID_PARM;
    *out = nullptr;
    // Only the query named exactly GetIdentityInfo is answered; any other name is VX_E_NOT_FOUND.
    if (counted(what, whatLength, true) != u"GetIdentityInfo") return VX_E_NOT_FOUND;
    return guarded([&] {
        *out = Connection::fromPublic(c)->identityTable();
        return VX_OK;
    });
}

} // namespace

vxStatus doRequest(vxMetaConnection *c, metaRequest *request);   // request.cpp

// Positional initializers: each function fills the field at the same position in its operation
// table.
const vxMetaConnectionOps connectionOps = {connClose,      connGetObject, connGetLogins, connFreeLogins,
                                           connRepository, doRequest,     connGetInfo};
const vxMetaObjectOps objectOps = {objAssociation, objAttribute, objProperty};

Connection::Connection()
{
    handle_.pub.ops = &connectionOps;
    // fromPublic goes back from the public pointer to this object through self.
    handle_.self = this;
}

Connection *Connection::fromPublic(vxMetaConnection *c) { return reinterpret_cast<ConnectionHandle *>(c)->self; }

vxStatus Connection::open(const std::string &path, const std::string &osUser, bool root, const std::string &asked,
                          std::string &problem)
{
    if (vxStatus st = repo_.load(path, problem)) return st;
    // Asking for no one, or for one's own name, is not acting for another. For example, osUser
    // "svc" asking for "svc" gives other false and skips the trust check.
    bool other = !asked.empty() && asked != osUser;
    if (other && !root && !repo_.trusts(osUser)) {
        problem = "user " + osUser + " may not connect as " + asked +
                  ": only root and the repository's trusted users may act for others";
        return GRID_E_NOT_AUTHORIZED;
    }
    user_ = other ? asked : osUser;
    // The identity: the Person of that name, else the Person that owns a login with that user ID.
    person_ = repo_.findByName("Person", user_);
    if (!person_) {
        std::vector<pugi::xml_node> logins;
        for (pugi::xml_node o : repo_.objects()) {
            if (std::strcmp(o.name(), "Person") != 0 || !repo_.association(o, "Logins", logins)) continue;
            for (pugi::xml_node l : logins)
                if (equalsIgnoreAsciiCase(l.attribute("UserID").value(), user_)) person_ = o;
            if (person_) break;
        }
    }
    // Root connecting as itself keeps the whole snapshot; root acting for another, and every other
    // user, are cut down. Access is built on the unrestricted repository, and restrict takes every
    // verdict before it hides anything.
    if (!root || other) {
        Access access(repo_, person_);
        repo_.restrict([&](pugi::xml_node o) { return access.readable(o); });
    }
    return VX_OK;
}

vxMetaObject *Connection::wrap(pugi::xml_node node, vxMetaObject *next)
{
    // objects_ is a deque, so emplace_back leaves earlier handles at fixed addresses. Handles are
    // never freed one by one; each call grows the connection until close.
    ObjectHandle &h = objects_.emplace_back();
    h.node = node;
    h.conn = this;
    h.pub.ops = &objectOps;
    h.pub.id = keep(toUtf16(node.attribute("Id").value()), &h.pub.idLength);
    h.pub.type = keep(toUtf16(node.name()), &h.pub.typeLength);
    h.pub.next = next;
    return &h.pub;
}

vxMetaObject *Connection::wrapList(const std::vector<pugi::xml_node> &nodes)
{
    vxMetaObject *first = nullptr;
    // Walks backwards so each wrap can link to the one built just before. Nodes A, B, C give C
    // with next null, then B pointing to C, then A pointing to B, and A is returned.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) first = wrap(*it, first);
    return first;
}

const char16_t *Connection::keep(std::u16string text, int32_t *length)
{
    // The deque keeps every stored string in place, so the returned c_str pointer stays valid
    // until the connection is destroyed.
    std::u16string &kept = texts_.emplace_back(std::move(text));
    if (length) *length = static_cast<int32_t>(kept.size());
    return kept.c_str();
}

identityInfoTable *Connection::identityTable()
{
    // Built on the first call and cached, so later calls return the same table for the identity
    // settled at open.
    if (table_.cells) return &table_;
    // Users the repository does not know connect as PUBLIC.
    auto cell = [&](const char *text) { return const_cast<char16_t *>(keep(toUtf16(text))); };
    auto optional = [&](pugi::xml_attribute a) { return a ? const_cast<char16_t *>(keep(toUtf16(a.value()))) : nullptr; };
    // Four name/value rows. An unknown user gets IdentityName PUBLIC, type Public and a null
    // IdentityId; a Person without a Name or Id attribute gets a null cell there.
    cells_ = {cell("IdentityName"), person_ ? optional(person_.attribute("Name")) : cell("PUBLIC"),
              cell("IdentityType"), cell(person_ ? "Person" : "Public"),
              cell("IdentityId"),   person_ ? optional(person_.attribute("Id")) : nullptr,
              cell("UserId"),       cell(user_.c_str())};
    // rows = 8 cells / 2 columns = 4.
    table_.rows = static_cast<int32_t>(cells_.size() / 2);
    table_.columns = 2;
    table_.currentRow = 0;
    table_.cells = cells_.data();
    return &table_;
}

} // namespace metaq
