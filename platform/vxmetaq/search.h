// The searches of GetMetadataObjects requests: a small path language over the object graph.
//
//   search    := step
//   step      := TYPE predicate*
//   predicate := '[' or ']'
//   or        := and ('or' and)*
//   and       := term ('and' term)*
//   term      := '(' or ')' | '@' ATTRIBUTE '=' LITERAL | ASSOCIATION '/' step ('/' ASSOCIATION '/' step)*
//
// A path term holds when some object reached along it matches its last step. Anything else (functions,
// other operators, '//' or '*') is refused with VX_E_BAD_FORMAT.
#pragma once

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "repository.h"
#include "vxstatus.h"

namespace metaq {

struct Step;

struct Expr {
    enum class Kind { Or, And, AttributeEquals, Path } kind;
    std::vector<std::unique_ptr<Expr>> items;                       // Or, And
    std::string attribute, literal;                                 // AttributeEquals
    std::vector<std::pair<std::string, std::unique_ptr<Step>>> path; // Path: (association, step) pairs
};

struct Step {
    std::string type;
    std::vector<std::unique_ptr<Expr>> predicates;
};

// Parse a whole search (a step) or a bare condition (the search of a template's association).
vxStatus parseSearch(std::string_view text, std::unique_ptr<Step> &out, std::string &problem);
vxStatus parseCondition(std::string_view text, std::unique_ptr<Expr> &out, std::string &problem);

bool matchesStep(const Repository &repo, pugi::xml_node object, const Step &step);
bool holds(const Repository &repo, pugi::xml_node object, const Expr &expr);

} // namespace metaq
