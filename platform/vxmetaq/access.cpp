/*
 * Builds the set of identity nodes one identity stands for, and the logins those identities hold,
 * then answers per object whether it is readable by checking those two sets. The constructor seeds
 * the set with PUBLIC, with ZOLUSERS when a person is given, and with the person itself. It then
 * repeats passes over the other groups until a pass adds none. readable only looks up the two sets
 * and the object's Readers association.
 */
#include "access.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace metaq {

Access::Access(const Repository &repo, pugi::xml_node person) : repo_(repo)
{
    std::vector<pugi::xml_node> groups, members;
    for (pugi::xml_node o : repo.objects()) {
        if (std::strcmp(o.name(), "IdentityGroup") != 0) continue;
        std::string_view name = o.attribute("Name").value();
        if (name == "PUBLIC" || (person && name == "ZOLUSERS"))
            identities_.insert(o.internal_object());
        else
            groups.push_back(o);
    }
    if (person) identities_.insert(person.internal_object());
    // Membership passes up through groups that are members of groups, until no group is added.
    for (bool added = true; added;) {
        added = false;
        for (pugi::xml_node g : groups) {
            // A group already in the set is skipped. A group with any member already in the set
            // joins it, so a chain of nested groups may take one pass per level.
            if (identities_.count(g.internal_object()) || !repo.association(g, "MemberIdentities", members)) continue;
            for (pugi::xml_node m : members) {
                if (!identities_.count(m.internal_object())) continue;
                identities_.insert(g.internal_object());
                added = true;
                break;
            }
        }
    }
    for (pugi::xml_node_struct *i : identities_)
        if (repo.association(pugi::xml_node(i), "Logins", members))
            for (pugi::xml_node l : members) logins_.insert(l.internal_object());
}

bool Access::readable(pugi::xml_node object) const
{
    if (std::strcmp(object.name(), "Login") == 0) return logins_.count(object.internal_object()) > 0;
    std::vector<pugi::xml_node> readers;
    if (!repo_.association(object, "Readers", readers)) return true;
    for (pugi::xml_node r : readers)
        if (identities_.count(r.internal_object())) return true;
    return false;
}

} // namespace metaq
