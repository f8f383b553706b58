// Who may read what: the view of the repository that one identity is given.
//
// An identity stands for itself, for every IdentityGroup that lists it among its MemberIdentities (directly or
// through a group that is a member), for the group named PUBLIC, and, when the repository knows the identity
// as a Person, for the group named ZOLUSERS. Operating-system groups play no part. The identity may read:
//   - a Login when one of those identities holds it in its association Logins (its own logins, its groups',
//     PUBLIC's);
//   - any other object that has an association Readers when one of those identities is among its members;
//   - every other object.
// An object defined in place within one it may not read is not readable either (Repository::restrict).
#pragma once

#include <pugixml.hpp>

#include <unordered_set>

#include "repository.h"

namespace metaq {

class Access {
public:
    // The view of `person`; a null node is an identity the repository does not know (PUBLIC alone).
    Access(const Repository &repo, pugi::xml_node person);
    bool readable(pugi::xml_node object) const;

private:
    const Repository &repo_;
    std::unordered_set<pugi::xml_node_struct *> identities_, logins_;
};

} // namespace metaq
