// The repository file: metadata objects, their attributes and their associations.
//
//   <Repository Name="Foundation" Id="A0000001.A5GRID01">
//     <ServerContext Id="..." Name="...">            an object: element = type, XML attributes = attributes
//       <UsingComponents>                            an association: child element of an object
//         <Ref Id="..."/>                            a member named by Id ...
//         <Property Name="..." DefaultValue="..."/>  ... or defined in place (Id optional)
//       </UsingComponents>
//     </ServerContext>
//   </Repository>
//
// An association that is absent cannot be read (VX_E_NOT_FOUND); an empty element is an empty list.
// A missing attribute cannot be read either; an empty one is an empty text.
//
// The root's optional attribute TrustedUsers lists, separated by commas, the operating-system users who may
// connect as another identity. Who may read which object is settled per connection (access.h); the objects a
// connection may not read are left out of its snapshot (restrict).
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vxstatus.h"

namespace metaq {

class Repository {
public:
    // Reads and checks the file: unique Ids, every Ref resolved, objects nested 100 levels at most.
    // VX_E_NOT_FOUND for a missing file,
    // VX_E_BAD_FORMAT for anything malformed; `problem` says what.
    vxStatus load(const std::string &path, std::string &problem);

    const std::string &name() const { return name_; }
    const std::string &id() const { return id_; }
    // Whether TrustedUsers names this operating-system user.
    bool trusts(std::string_view user) const;
    // Every object definition in document order.
    const std::vector<pugi::xml_node> &objects() const { return objects_; }
    pugi::xml_node byId(std::string_view id) const;
    // The members of an association; false when the object has no such association.
    bool association(pugi::xml_node object, std::string_view name, std::vector<pugi::xml_node> &out) const;
    // The first object of that type (or a subtype) whose attribute Name is the given text.
    pugi::xml_node findByName(std::string_view type, std::string_view name) const;

    // The type test of searches and object URIs: Identity covers Person and IdentityGroup.
    static bool isType(std::string_view objectType, std::string_view wanted);

    // Leaves out every object that `readable` refuses, and every object defined in place within one: from then
    // on they are not found, listed, searched or reached through an association of this snapshot.
    void restrict(const std::function<bool(pugi::xml_node)> &readable);

private:
    // depth: 1 for an object at the top, one more for each object defined in place around it.
    vxStatus collect(pugi::xml_node object, int depth, std::string &problem);

    pugi::xml_document doc_;
    std::string name_, id_;
    std::vector<pugi::xml_node> objects_;
    std::unordered_map<std::string, pugi::xml_node> byId_;
    std::unordered_set<pugi::xml_node_struct *> hidden_;
    std::vector<std::string> trusted_;
    unsigned generated_ = 0;
};

} // namespace metaq
