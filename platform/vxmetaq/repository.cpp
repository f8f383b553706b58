/*
 * Loads the repository XML into a pugixml document that the Repository keeps and indexes every
 * object by Id, including members defined in place inside association elements. It then serves
 * lookups by Id, by name and by association. load checks the root element, splits TrustedUsers,
 * collects objects recursively in document order, and only then checks that every Ref resolves.
 * restrict later marks nodes hidden; from then on, association and findByName skip them, and the
 * object list keeps only the visible ones.
 */
#include "repository.h"

#include <cstring>

namespace metaq {

namespace {
// Objects defined in place within each other, at most: reading deeper ones would recurse without bound.
constexpr int maxNesting = 100;
}

vxStatus Repository::load(const std::string &path, std::string &problem)
{
    pugi::xml_parse_result parsed = doc_.load_file(path.c_str());
    // A missing or unreadable file is VX_E_NOT_FOUND; any other parse failure is VX_E_BAD_FORMAT,
    // with the parser's description and byte offset.
    if (parsed.status == pugi::status_file_not_found || parsed.status == pugi::status_io_error) {
        problem = "cannot read repository file " + path;
        return VX_E_NOT_FOUND;
    }
    if (!parsed) {
        problem = "repository file " + path + ": " + parsed.description() + " at offset " +
                  std::to_string(parsed.offset);
        return VX_E_BAD_FORMAT;
    }
    pugi::xml_node root = doc_.document_element();
    if (std::strcmp(root.name(), "Repository") != 0 || !root.attribute("Name") || !root.attribute("Id")) {
        problem = "repository file " + path + ": the root must be <Repository Name=... Id=...>";
        return VX_E_BAD_FORMAT;
    }
    name_ = root.attribute("Name").value();
    id_ = root.attribute("Id").value();
    std::string_view trusted = root.attribute("TrustedUsers").value();
    // Entries are split at commas and trimmed of spaces only, and empty entries are dropped. For
    // example, " root, svc ,," gives root and svc, and a missing attribute gives no trusted users.
    while (!trusted.empty()) {
        size_t comma = trusted.find(',');
        std::string_view user = trusted.substr(0, comma);
        while (!user.empty() && user.front() == ' ') user.remove_prefix(1);
        while (!user.empty() && user.back() == ' ') user.remove_suffix(1);
        if (!user.empty()) trusted_.emplace_back(user);
        trusted.remove_prefix(comma == std::string_view::npos ? trusted.size() : comma + 1);
    }
    // Only element children of the root are top-level objects, collected at depth 1; text and
    // comments are skipped.
    for (pugi::xml_node object : root.children()) {
        if (object.type() != pugi::node_element) continue;
        if (vxStatus st = collect(object, 1, problem)) return st;
    }
    // Every reference must name an object.
    for (pugi::xml_node object : objects_) {
        // References are checked only after every object is indexed, so a Ref may name an object
        // defined later in the file.
        for (pugi::xml_node assoc : object.children()) {
            for (pugi::xml_node member : assoc.children("Ref")) {
                if (!byId(member.attribute("Id").value())) {
                    problem = std::string("unresolved reference to ") + member.attribute("Id").value() + " in " +
                              object.name() + " " + object.attribute("Id").value();
                    return VX_E_BAD_FORMAT;
                }
            }
        }
    }
    return VX_OK;
}

vxStatus Repository::collect(pugi::xml_node object, int depth, std::string &problem)
{
    // Top-level objects are depth 1 and a member defined inside one of their associations is depth
    // 2, so 100 levels are accepted and the 101st is refused.
    if (depth > maxNesting) {
        problem = "objects nested deeper than " + std::to_string(maxNesting) + " levels";
        return VX_E_BAD_FORMAT;
    }
    if (std::strcmp(object.name(), "Ref") == 0) {
        problem = "<Ref> outside an association";
        return VX_E_BAD_FORMAT;
    }
    pugi::xml_attribute idAttr = object.attribute("Id");
    if (!idAttr) {
        // A member defined in place needs no Id of its own in the file.
        idAttr = object.prepend_attribute("Id");
        idAttr.set_value(("$" + std::to_string(++generated_)).c_str());
    }
    if (!byId_.emplace(idAttr.value(), object).second) {
        problem = std::string("duplicate object Id ") + idAttr.value();
        return VX_E_BAD_FORMAT;
    }
    objects_.push_back(object);
    // Every element child of an object counts as an association, and every element inside one as a
    // member. A Ref is only checked for an Id here; any other element is a nested object.
    for (pugi::xml_node assoc : object.children()) {
        if (assoc.type() != pugi::node_element) continue;
        for (pugi::xml_node member : assoc.children()) {
            if (member.type() != pugi::node_element) continue;
            if (std::strcmp(member.name(), "Ref") == 0) {
                if (!member.attribute("Id")) {
                    problem = "<Ref> without an Id";
                    return VX_E_BAD_FORMAT;
                }
                continue;
            }
            if (vxStatus st = collect(member, depth + 1, problem)) return st;
        }
    }
    return VX_OK;
}

pugi::xml_node Repository::byId(std::string_view id) const
{
    auto it = byId_.find(std::string(id));
    return it == byId_.end() ? pugi::xml_node() : it->second;
}

bool Repository::association(pugi::xml_node object, std::string_view name, std::vector<pugi::xml_node> &out) const
{
    // Returns false only when the association element is absent; a present one may give an empty
    // list. Ref members are replaced by their targets, and hidden members, referenced or defined
    // in place, are dropped.
    out.clear();
    pugi::xml_node assoc = object.child(std::string(name).c_str());
    if (!assoc) return false;
    for (pugi::xml_node member : assoc.children()) {
        if (member.type() != pugi::node_element) continue;
        if (std::strcmp(member.name(), "Ref") == 0) member = byId(member.attribute("Id").value());
        if (!hidden_.count(member.internal_object())) out.push_back(member);
    }
    return true;
}

bool Repository::trusts(std::string_view user) const
{
    for (const std::string &t : trusted_)
        if (t == user) return true;
    return false;
}

void Repository::restrict(const std::function<bool(pugi::xml_node)> &readable)
{
    // Every verdict is taken on the whole snapshot before anything is left out.
    std::vector<bool> verdicts;
    // readable may itself read associations, which already filter hidden_. Taking every verdict
    // first means no verdict depends on an object hidden in this same call.
    verdicts.reserve(objects_.size());
    for (pugi::xml_node object : objects_) verdicts.push_back(readable(object));
    pugi::xml_node root = doc_.document_element();
    std::vector<pugi::xml_node> kept;
    // Objects come in document order, so the object an object is defined in is settled before it.
    for (size_t i = 0; i < objects_.size(); ++i) {
        pugi::xml_node object = objects_[i];
        // A top-level object's parent is the root. A nested object's parent is the association
        // element, and its grandparent is the owning object, so hiding an owner hides everything
        // defined inside it.
        pugi::xml_node owner = object.parent() == root ? pugi::xml_node() : object.parent().parent();
        if (!verdicts[i] || (owner && hidden_.count(owner.internal_object())))
            hidden_.insert(object.internal_object());
        else
            kept.push_back(object);
    }
    objects_ = std::move(kept);
}

pugi::xml_node Repository::findByName(std::string_view type, std::string_view name) const
{
    for (pugi::xml_node object : objects_) {
        pugi::xml_attribute n = object.attribute("Name");
        // Returns the first visible object in document order; a wanted type of Identity matches
        // both Person and IdentityGroup.
        if (n && isType(object.name(), type) && name == n.value()) return object;
    }
    return {};
}

bool Repository::isType(std::string_view objectType, std::string_view wanted)
{
    if (objectType == wanted) return true;
    return wanted == "Identity" && (objectType == "Person" || objectType == "IdentityGroup");
}

} // namespace metaq
