// A connection to the metadata repository: a snapshot of the repository file read at connect time, the
// identity it runs as, and every object and text handed out on it (released at close).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "repository.h"
#include "vxmetaq.h"

namespace metaq {

class Connection;

struct ObjectHandle {
    vxMetaObject pub;    // first: callers hold &pub
    pugi::xml_node node;
    Connection *conn;
};

struct ConnectionHandle {
    vxMetaConnection pub;   // first: callers hold &pub
    Connection *self;
};

class Connection {
public:
    Connection();
    vxMetaConnection *handle() { return &handle_.pub; }

    // Reads the repository and settles the identity: the process's operating-system user `osUser`, or the one
    // `asked` names (empty: none). Only root and the repository's trusted users may ask for another identity;
    // anyone else gets GRID_E_NOT_AUTHORIZED. Root as itself reads everything; every other identity reads what
    // its access rules give it (access.h).
    vxStatus open(const std::string &path, const std::string &osUser, bool root, const std::string &asked,
                  std::string &problem);

    static Connection *fromPublic(vxMetaConnection *c);
    Repository &repo() { return repo_; }
    vxMetaObject *wrap(pugi::xml_node node, vxMetaObject *next = nullptr);
    // A list of handles linked in order; NULL for none.
    vxMetaObject *wrapList(const std::vector<pugi::xml_node> &nodes);
    const char16_t *keep(std::u16string text, int32_t *length = nullptr);
    identityInfoTable *identityTable();

private:
    ConnectionHandle handle_;
    Repository repo_;
    std::string user_;
    pugi::xml_node person_;          // the connected identity, when the repository knows the user
    std::deque<ObjectHandle> objects_;
    std::deque<std::u16string> texts_;
    std::vector<char16_t *> cells_;
    identityInfoTable table_{};
};

extern const vxMetaConnectionOps connectionOps;
extern const vxMetaObjectOps objectOps;

} // namespace metaq
