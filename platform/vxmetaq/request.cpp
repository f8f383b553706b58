// metaDoRequest: GetMetadataObjects requests with an XMLSelect search and optional templates.
//
// The answer lists each object found as <TYPE Id="..." Name="..."/>; a template adds, under an object of
// its type, the members of the named association that satisfy the template's search, each as
// <TYPE Id="..."/>:
//   <GetMetadataObjects><Reposid>R</Reposid><Type>T</Type><Objects>
//     <IdentityGroup Id="G1" Name="Grid Users"><MemberIdentities><Person Id="P1"/></MemberIdentities></IdentityGroup>
//   </Objects></GetMetadataObjects>
#include <climits>
#include <cstring>
#include <new>

#include "connection.h"
#include "search.h"
#include "text.h"

namespace metaq {
namespace {

struct TemplateAssociation {
    std::string name;
    std::unique_ptr<Expr> condition;   // null: every member
};

struct Template {
    std::string type;
    std::vector<TemplateAssociation> associations;
};

vxStatus answerRequest(Connection &conn, metaRequest &req)
{
    std::string text = toUtf8(counted(req.request, req.requestLength));
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return VX_E_BAD_FORMAT;
    pugi::xml_node root = doc.document_element();
    if (std::strcmp(root.name(), "GetMetadataObjects") != 0) return VX_E_BAD_FORMAT;
    if (conn.repo().id() != root.child_value("Reposid")) return VX_E_NOT_FOUND;
    std::string type = root.child_value("Type");
    pugi::xml_attribute search = root.child("Options").child("XMLSelect").attribute("search");
    if (type.empty() || !search) return VX_E_BAD_FORMAT;

    std::string problem;
    std::unique_ptr<Step> step;
    if (vxStatus st = parseSearch(search.value(), step, problem)) return st;
    if (!Repository::isType(step->type, type)) return VX_E_BAD_FORMAT;

    std::vector<Template> templates;
    for (pugi::xml_node t : root.child("Options").child("Templates").children()) {
        if (t.type() != pugi::node_element) continue;
        Template &tpl = templates.emplace_back();
        tpl.type = t.name();
        for (pugi::xml_node a : t.children()) {
            if (a.type() != pugi::node_element) continue;
            TemplateAssociation &ta = tpl.associations.emplace_back();
            ta.name = a.name();
            if (pugi::xml_attribute s = a.attribute("search"))
                if (vxStatus st = parseCondition(s.value(), ta.condition, problem)) return st;
        }
    }

    std::vector<pugi::xml_node> found;
    for (pugi::xml_node o : conn.repo().objects())
        if (matchesStep(conn.repo(), o, *step)) found.push_back(o);

    std::string answer = "<GetMetadataObjects><Reposid>" + escapeXml(conn.repo().id()) + "</Reposid><Type>" +
                         escapeXml(type) + "</Type><Objects>";
    std::vector<pugi::xml_node> members;
    for (pugi::xml_node o : found) {
        answer += "<" + std::string(o.name()) + " Id=\"" + escapeXml(o.attribute("Id").value()) + "\"";
        if (pugi::xml_attribute n = o.attribute("Name")) answer += " Name=\"" + escapeXml(n.value()) + "\"";
        std::string inner;
        for (const Template &tpl : templates) {
            if (tpl.type != o.name()) continue;
            for (const TemplateAssociation &ta : tpl.associations) {
                conn.repo().association(o, ta.name, members);
                inner += "<" + ta.name + ">";
                for (pugi::xml_node m : members)
                    if (!ta.condition || holds(conn.repo(), m, *ta.condition))
                        inner += "<" + std::string(m.name()) + " Id=\"" + escapeXml(m.attribute("Id").value()) + "\"/>";
                inner += "</" + ta.name + ">";
            }
        }
        answer += inner.empty() ? "/>" : ">" + inner + "</" + o.name() + ">";
    }
    answer += "</Objects></GetMetadataObjects>";

    std::u16string wide = toUtf16(answer);
    if (wide.size() > static_cast<size_t>(INT32_MAX)) return VX_E_NOMEM;
    int32_t capacity = req.answerCapacity > 0 ? req.answerCapacity : req.answerLength;
    // The answer's length is reported whether or not its text fits. Text that does not fit is never cut short:
    // it is left out, and the request fails unless the caller asked for the objects, which it gets regardless.
    req.answerLength = static_cast<int32_t>(wide.size());
    if (req.answerLength > capacity) {
        if (!(req.flags & META_REQUEST_OBJECTS)) return VX_E_BUFFER_TOO_SMALL;
        req.answer[0] = 0;
    } else {
        std::memcpy(req.answer, wide.data(), wide.size() * sizeof(char16_t));
        if (req.answerLength < capacity) req.answer[wide.size()] = 0;
    }
    if (req.flags & META_REQUEST_OBJECTS) req.objects = conn.wrapList(found);
    return VX_OK;
}

} // namespace

vxStatus doRequest(vxMetaConnection *c, metaRequest *req)
{
    if (!c || !req || !req->request || req->requestLength <= 0 || !req->answer) return VX_E_INVALID_PARM;
    int32_t capacity = req->answerCapacity > 0 ? req->answerCapacity : req->answerLength;
    req->objects = nullptr;
    if (capacity <= 0) return VX_E_INVALID_PARM;
    try {
        vxStatus st = answerRequest(*Connection::fromPublic(c), *req);
        if (st != VX_OK && st != VX_E_BUFFER_TOO_SMALL) req->answerLength = 0;   // too small: the length needed
        return st;
    } catch (const std::bad_alloc &) {
        req->answerLength = 0;
        return VX_E_NOMEM;
    }
}

} // namespace metaq
