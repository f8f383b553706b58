/*
 * Parses the search language described in search.h into Step and Expr trees and tests repository
 * objects against them. Parser reads one token ahead: advance fills tok_ from text_ at pos_, and
 * step, orExpr, andExpr and term descend by precedence, so 'and' binds tighter than 'or'. The
 * first error is kept in problem_ and turns the current token into End, which stops every loop and
 * lets callers unwind with null. parseSearch and parseCondition wrap a Parser and require the
 * whole text to be consumed. matchesStep and holds then evaluate the trees, following path terms
 * through Repository::association.
 */
#include "search.h"

#include <cctype>

namespace metaq {
namespace {

// End marks both the end of the text and the state after a failure; its text is empty, so term's
// catch-all message then reads "unexpected ''".
struct Token {
    enum class Kind { Name, Literal, Punct, End } kind = Kind::End;
    std::string text;
};

class Parser {
public:
    // Reading the first token here keeps tok_ as the next unconsumed token at all times; a lexing
    // error already sets problem_.
    explicit Parser(std::string_view text) : text_(text) { advance(); }

    bool failed() const { return !problem_.empty(); }
    const std::string &problem() const { return problem_; }

    // A type name followed by any number of bracketed or-expressions; for
    // Person[@Name='a'][@Id='b'] both predicates are kept and matchesStep requires each to hold.
    std::unique_ptr<Step> step()
    {
        auto s = std::make_unique<Step>();
        if (tok_.kind != Token::Kind::Name) return fail("a type name expected"), nullptr;
        s->type = tok_.text;
        advance();
        while (!failed() && isPunct("[")) {
            advance();
            auto e = orExpr();
            if (failed()) return nullptr;
            if (!isPunct("]")) return fail("']' expected"), nullptr;
            advance();
            s->predicates.push_back(std::move(e));
        }
        return failed() ? nullptr : std::move(s);
    }

    // A lone operand is returned as is, with no Or node; a or b or c builds one Or node with three
    // items, not a nested chain.
    std::unique_ptr<Expr> orExpr()
    {
        auto first = andExpr();
        if (failed() || !isName("or")) return first;
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Kind::Or;
        e->items.push_back(std::move(first));
        while (!failed() && isName("or")) {
            advance();
            auto next = andExpr();
            if (failed()) return nullptr;
            e->items.push_back(std::move(next));
        }
        return e;
    }

    bool atEnd() const { return tok_.kind == Token::Kind::End; }

private:
    // Same shape as orExpr one level down, which gives 'and' the tighter binding: a or b and c
    // parses as Or(a, And(b, c)).
    std::unique_ptr<Expr> andExpr()
    {
        auto first = term();
        if (failed() || !isName("and")) return first;
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Kind::And;
        e->items.push_back(std::move(first));
        while (!failed() && isName("and")) {
            advance();
            auto next = term();
            if (failed()) return nullptr;
            e->items.push_back(std::move(next));
        }
        return e;
    }

    std::unique_ptr<Expr> term()
    {
        if (isPunct("(")) {
            advance();
            auto e = orExpr();
            if (failed()) return nullptr;
            if (!isPunct(")")) return fail("')' expected"), nullptr;
            advance();
            return e;
        }
        if (isPunct("@")) {
            advance();
            if (tok_.kind != Token::Kind::Name) return fail("an attribute name expected after '@'"), nullptr;
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Kind::AttributeEquals;
            e->attribute = tok_.text;
            advance();
            if (!isPunct("=")) return fail("only '=' comparisons are understood"), nullptr;
            advance();
            if (tok_.kind != Token::Kind::Literal) return fail("a quoted literal expected after '='"), nullptr;
            e->literal = tok_.text;
            advance();
            return e;
        }
        if (tok_.kind == Token::Kind::Name) {
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Kind::Path;
            // Each round takes an association, a '/', and a step with its own predicates; a '/'
            // after that step starts the next pair, so A/T1/B/T2 yields (A, T1) and (B, T2).
            for (;;) {
                if (tok_.kind != Token::Kind::Name) return fail("an association name expected"), nullptr;
                std::string assoc = tok_.text;
                advance();
                if (!isPunct("/")) return fail("'/' expected after association " + assoc), nullptr;
                advance();
                auto s = step();
                if (failed()) return nullptr;
                e->path.emplace_back(std::move(assoc), std::move(s));
                if (!isPunct("/")) break;
                advance();
            }
            return e;
        }
        return fail("unexpected '" + tok_.text + "'"), nullptr;
    }

    bool isPunct(const char *p) const { return tok_.kind == Token::Kind::Punct && tok_.text == p; }
    bool isName(const char *n) const { return tok_.kind == Token::Kind::Name && tok_.text == n; }
    // Only the first message is kept. Emptying the token makes every isPunct and isName test
    // false, so all loops stop.
    void fail(std::string why)
    {
        if (problem_.empty()) problem_ = std::move(why);
        tok_ = Token{};
    }

    // Names begin with a letter or '_' and may continue with letters, digits, '_', '.' and '-', so
    // 'and' and 'or' act as keywords only as whole tokens: x.and-y is one name.
    void advance()
    {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        tok_ = Token{};
        if (pos_ >= text_.size()) return;
        char c = text_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = pos_;
            while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                           text_[pos_] == '_' || text_[pos_] == '.' || text_[pos_] == '-'))
                ++pos_;
            tok_ = {Token::Kind::Name, std::string(text_.substr(start, pos_ - start))};
            return;
        }
        // The literal is taken raw, without escapes: it cannot contain its own quote character but
        // may contain the other one.
        if (c == '\'' || c == '"') {
            size_t end = text_.find(c, pos_ + 1);
            if (end == std::string_view::npos) return fail("unterminated literal");
            tok_ = {Token::Kind::Literal, std::string(text_.substr(pos_ + 1, end - pos_ - 1))};
            pos_ = end + 1;
            return;
        }
        if (c == '[' || c == ']' || c == '(' || c == ')' || c == '@' || c == '=') {
            tok_ = {Token::Kind::Punct, std::string(1, c)};
            ++pos_;
            return;
        }
        if (c == '/') {
            // A single '/' separates path parts; '//' is refused rather than read as two slashes.
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') return fail("'//' is not understood");
            tok_ = {Token::Kind::Punct, "/"};
            ++pos_;
            return;
        }
        fail(std::string("'") + c + "' is not understood");
    }

    std::string_view text_;
    size_t pos_ = 0;
    Token tok_;
    std::string problem_;
};

// True as soon as one member of the association matches the step at index and, unless it is the
// last pair, the rest of the path holds from that member. members is local to each level, so
// recursion does not disturb the caller's loop.
bool pathHolds(const Repository &repo, pugi::xml_node object, const Expr &e, size_t index)
{
    const auto &[assoc, step] = e.path[index];
    std::vector<pugi::xml_node> members;
    repo.association(object, assoc, members);
    for (pugi::xml_node m : members) {
        if (!matchesStep(repo, m, *step)) continue;
        if (index + 1 == e.path.size() || pathHolds(repo, m, e, index + 1)) return true;
    }
    return false;
}

} // namespace

vxStatus parseSearch(std::string_view text, std::unique_ptr<Step> &out, std::string &problem)
{
    Parser p(text);
    auto s = p.step();
    // Checked first, so leftover text after a successful step, such as a second type name, gets
    // its own message; a failed parse leaves out untouched.
    if (!p.failed() && !p.atEnd()) return problem = "text after the search", VX_E_BAD_FORMAT;
    if (p.failed()) return problem = p.problem(), VX_E_BAD_FORMAT;
    out = std::move(s);
    return VX_OK;
}

// The same checks for a bare or-expression with no leading type, as in a template association's
// search.
vxStatus parseCondition(std::string_view text, std::unique_ptr<Expr> &out, std::string &problem)
{
    Parser p(text);
    auto e = p.orExpr();
    if (!p.failed() && !p.atEnd()) return problem = "text after the condition", VX_E_BAD_FORMAT;
    if (p.failed()) return problem = p.problem(), VX_E_BAD_FORMAT;
    out = std::move(e);
    return VX_OK;
}

bool matchesStep(const Repository &repo, pugi::xml_node object, const Step &step)
{
    // isType also accepts subtypes (Identity matches Person); with no predicates only the type is
    // tested.
    if (!Repository::isType(object.name(), step.type)) return false;
    for (const auto &p : step.predicates)
        if (!holds(repo, object, *p)) return false;
    return true;
}

// Or and And stop at the first deciding item. An absent attribute never matches, even an empty
// literal, while a present empty attribute matches ''.
bool holds(const Repository &repo, pugi::xml_node object, const Expr &e)
{
    switch (e.kind) {
    case Expr::Kind::Or:
        for (const auto &i : e.items)
            if (holds(repo, object, *i)) return true;
        return false;
    case Expr::Kind::And:
        for (const auto &i : e.items)
            if (!holds(repo, object, *i)) return false;
        return true;
    case Expr::Kind::AttributeEquals: {
        pugi::xml_attribute a = object.attribute(e.attribute.c_str());
        return a && e.literal == a.value();
    }
    case Expr::Kind::Path:
        return pathHolds(repo, object, e, 0);
    }
    return false;
}

} // namespace metaq
