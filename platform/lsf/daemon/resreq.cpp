/*
 * Turns a resource requirement string into a select expression tree and tests hosts against it.
 * ResReq::parse splits the text into bracketed sections, treating a leading bare expression as a
 * select body. It checks span and the other sections, then hands each select body to Parser.
 * Parser is a recursive-descent parser with one token of lookahead that builds Node trees, and
 * several select bodies are joined with And. matches walks the tree with eval against a HostView,
 * where text is true when non-empty and a number when nonzero. Tree depth is capped at kMaxDepth,
 * both when nodes are joined and while the parser nests into parentheses and negations.
 */
#include "resreq.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace lsflocal {

// Names evaluated as numbers taken from HostView::numbers, matched exactly and case-sensitively.
// The set is built once, on the first call.
bool isNumericResource(const std::string &n) {
    static const std::set<std::string> names{"ncpus", "maxslots", "slots", "mem", "maxmem", "swp", "maxswp", "tmp",
                                             "maxtmp", "r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it",
                                             "cpuf", "ndisks"};
    return names.count(n) != 0;
}

// The only names read as text; eval maps hname to the host's name field.
bool isTextResource(const std::string &n) { return n == "type" || n == "model" || n == "hname"; }

// One tree node whose kind decides which fields hold data: num for Num; text for Str and the three
// resource kinds; a alone for Not; a and b for And, Or and Cmp; and op for Cmp.
struct ResReq::Node {
    enum Kind { Num, Str, NumRes, TextRes, BoolRes, Not, And, Or, Cmp } kind = Num;
    int depth = 1;      // levels of the tree from here down: evaluation and destruction recurse that deep
    double num = 0;
    std::string text;   // Str value or resource name
    std::string op;     // Cmp operator
    std::unique_ptr<Node> a, b;
};

namespace {

using Node = ResReq::Node;

// Deeper requirements are refused: parsing, evaluating and freeing one recurse once a level.
constexpr int kMaxDepth = 200;
const char *kTooDeep = "the requirement is nested deeper than 200 levels";

// a and b joined by an operator; nullptr when the result would be too deep.
std::unique_ptr<Node> join(Node::Kind k, std::unique_ptr<Node> a, std::unique_ptr<Node> b) {
    // A missing child counts as depth 0, so a Not over a leaf has depth 2. In a chain of n
    // operands joined by one operator the top has depth n, so the 201st operand is refused.
    int depth = 1 + std::max(a ? a->depth : 0, b ? b->depth : 0);
    if (depth > kMaxDepth) return nullptr;
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->depth = depth;
    n->a = std::move(a);
    n->b = std::move(b);
    return n;
}

// Result of evaluating one node: text is meaningful when isText, num otherwise. Not, And, Or, Cmp
// and boolean resources yield num 0 or 1.
struct Value {
    bool isText = false;
    double num = 0;
    std::string text;
};

// One lexical token. Operators are stored in one spelling (and as &&, or as ||, not as !, = as
// ==), so the parser compares against that form only.
struct Token {
    enum Kind { End, Ident, Number, String, Op, LParen, RParen } kind = End;
    std::string text;
    double num = 0;
};

// Precedence runs, loosest first, or, and, not, comparison, primary, with the current token in
// tok_. Only the first error is recorded, and the loops stop once error_ is set.
class Parser {
public:
    // Both arguments are kept by reference, so the string and the set must outlive the parser. The
    // constructor reads the first token at once.
    Parser(const std::string &s, const std::set<std::string> &known) : s_(s), known_(known) { advance(); }

    std::unique_ptr<Node> parseAll(ResReq::Error &err, std::string &why) {
        auto n = parseOr();
        // Input left over after a complete expression is an error: for mem>1 2, the parse stops at
        // the token 2.
        if (n && tok_.kind != Token::End) fail("unexpected \"" + tok_.text + "\"");
        if (!error_.empty()) {
            // UnknownName is chosen only when the first error came from an unknown word, because
            // unknownName is reached only while no error is recorded yet.
            err = unknown_ ? ResReq::Error::UnknownName : ResReq::Error::Syntax;
            why = error_;
            return nullptr;
        }
        return n;
    }

private:
    // Later failures, often caused by the first, are dropped.
    void fail(const std::string &why) {
        if (error_.empty()) error_ = why;
    }

    // Whitespace is skipped, and End means the input is exhausted. On a lexical error pos_ jumps
    // to the end, so every later token is End.
    void advance() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        tok_ = Token();
        if (pos_ >= s_.size()) return;
        char c = s_[pos_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t b = pos_;
            // After the first character, identifiers may contain digits, '_' and '.', so host.a1
            // reads as one word.
            while (pos_ < s_.size() &&
                   (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' || s_[pos_] == '.'))
                ++pos_;
            tok_.kind = Token::Ident;
            tok_.text = s_.substr(b, pos_ - b);
            if (tok_.text == "and" || tok_.text == "or" || tok_.text == "not") {
                tok_.kind = Token::Op;
                tok_.text = tok_.text == "and" ? "&&" : tok_.text == "or" ? "||" : "!";
            }
            return;
        }
        // A '.' starts a number only when a character follows it; a lone trailing '.' falls
        // through to the unexpected-character error. A leading '-' matches no operator and is
        // refused the same way.
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && pos_ + 1 < s_.size())) {
            const char *b = s_.data() + pos_;
            auto [p, ec] = std::from_chars(b, s_.data() + s_.size(), tok_.num);
            if (ec != std::errc()) {
                fail("bad number");
                pos_ = s_.size();
                return;
            }
            tok_.kind = Token::Number;
            tok_.text.assign(b, p);
            pos_ += std::size_t(p - b);
            return;
        }
        // Quoted text runs to the next identical quote character and has no escapes, so the other
        // quote kind may appear inside.
        if (c == '\'' || c == '"') {
            std::size_t e = s_.find(c, pos_ + 1);
            if (e == std::string::npos) {
                fail("unterminated quote");
                pos_ = s_.size();
                return;
            }
            tok_.kind = Token::String;
            tok_.text = s_.substr(pos_ + 1, e - pos_ - 1);
            pos_ = e + 1;
            return;
        }
        if (c == '(' || c == ')') {
            tok_.kind = c == '(' ? Token::LParen : Token::RParen;
            tok_.text = std::string(1, c);
            ++pos_;
            return;
        }
        // Two-character operators are tried before their one-character prefixes, so >= is never
        // read as > followed by =.
        static const char *ops[] = {"&&", "||", "==", "!=", ">=", "<=", ">", "<", "=", "!"};
        for (const char *op : ops) {
            std::size_t n = std::char_traits<char>::length(op);
            if (s_.compare(pos_, n, op) == 0) {
                tok_.kind = Token::Op;
                tok_.text = op;
                if (tok_.text == "=") tok_.text = "==";
                pos_ += n;
                return;
            }
        }
        fail(std::string("unexpected character '") + c + "'");
        pos_ = s_.size();
    }

    // Same as join, except that a refusal for depth becomes the parse error.
    std::unique_ptr<Node> binary(Node::Kind k, std::unique_ptr<Node> a, std::unique_ptr<Node> b) {
        auto n = join(k, std::move(a), std::move(b));
        if (!n) fail(kTooDeep);
        return n;
    }

    // Counts the parser's own nesting (parentheses and "!"), which adds no tree level for parentheses.
    bool enter() {
        // Every successful enter is paired with a --nesting_ by the caller after its nested parse,
        // so 201 nested parentheses or negations are refused.
        if (++nesting_ <= kMaxDepth) return true;
        fail(kTooDeep);
        return false;
    }

    // Left-associative: a||b||c becomes Or(Or(a,b),c), so each extra operand adds one tree level.
    std::unique_ptr<Node> parseOr() {
        auto a = parseAnd();
        while (error_.empty() && tok_.kind == Token::Op && tok_.text == "||") {
            advance();
            a = binary(Node::Or, std::move(a), parseAnd());
        }
        return a;
    }

    std::unique_ptr<Node> parseAnd() {
        auto a = parseNot();
        while (error_.empty() && tok_.kind == Token::Op && tok_.text == "&&") {
            advance();
            a = binary(Node::And, std::move(a), parseNot());
        }
        return a;
    }

    // Negation is right-recursive and binds looser than comparison: !mem>1 negates the whole
    // comparison.
    std::unique_ptr<Node> parseNot() {
        if (tok_.kind == Token::Op && tok_.text == "!") {
            advance();
            if (!enter()) return nullptr;
            auto n = binary(Node::Not, parseNot(), nullptr);
            --nesting_;
            return n;
        }
        return parseCmp();
    }

    static bool isCmp(const Token &t) {
        return t.kind == Token::Op && (t.text == "==" || t.text == "!=" || t.text == ">" || t.text == "<" ||
                                       t.text == ">=" || t.text == "<=");
    }

    // The token before each operand is saved, because a bare word and a quoted string both become
    // Str nodes and must be told apart.
    std::unique_ptr<Node> parseCmp() {
        Token left = tok_;
        auto a = parsePrimary();
        if (!error_.empty() || !a) return a;
        if (!isCmp(tok_)) {
            // An unknown bare word standing alone is an unknown resource. A lone quoted string is
            // kept and evaluates true when non-empty.
            if (a && a->kind == Node::Str && left.kind == Token::Ident) unknownName(left.text);
            return a;
        }
        std::string op = tok_.text;
        advance();
        Token right = tok_;
        auto b = parsePrimary();
        if (!error_.empty() || !b) return a;
        // A bare word beside a text resource is a text value (type==X86_64).
        bool aText = a->kind == Node::TextRes || (a->kind == Node::Str && left.kind == Token::String);
        bool bText = b->kind == Node::TextRes || (b->kind == Node::Str && right.kind == Token::String);
        // An unquoted unknown word is accepted only opposite a text side. type==X86_64 and
        // foo=='x' pass, while mem==foo and foo==1 report foo as unknown.
        if (a->kind == Node::Str && left.kind == Token::Ident && !bText) unknownName(left.text);
        if (b->kind == Node::Str && right.kind == Token::Ident && !aText) unknownName(right.text);
        auto n = binary(Node::Cmp, std::move(a), std::move(b));
        n->op = op;
        return n;
    }

    void unknownName(const std::string &name) {
        unknown_ = true;
        fail("unknown resource \"" + name + "\"");
    }

    // Words are classified in this order: numeric resource, text resource, a name in known, else
    // Str. A parenthesised expression returns its inner tree and adds no node.
    std::unique_ptr<Node> parsePrimary() {
        auto n = std::make_unique<Node>();
        switch (tok_.kind) {
        case Token::Number:
            n->kind = Node::Num;
            n->num = tok_.num;
            advance();
            return n;
        case Token::String:
            n->kind = Node::Str;
            n->text = tok_.text;
            advance();
            return n;
        case Token::Ident:
            n->text = tok_.text;
            if (isNumericResource(tok_.text)) n->kind = Node::NumRes;
            else if (isTextResource(tok_.text)) n->kind = Node::TextRes;
            else if (known_.count(tok_.text)) n->kind = Node::BoolRes;
            else n->kind = Node::Str;  // a word: a text value, or an unknown name
            advance();
            return n;
        case Token::LParen: {
            advance();
            if (!enter()) return nullptr;
            auto inner = parseOr();
            --nesting_;
            if (tok_.kind != Token::RParen) fail("missing )");
            else advance();
            return inner;
        }
        // Error cases still return a node; parseAll discards the tree because error_ is set.
        case Token::End:
            fail("expression ends too early");
            return n;
        default:
            fail("unexpected \"" + tok_.text + "\"");
            return n;
        }
    }

    const std::string &s_;
    const std::set<std::string> &known_;
    // Index of the first character not yet turned into a token.
    std::size_t pos_ = 0;
    Token tok_;
    std::string error_;
    bool unknown_ = false;
    // Number of parentheses and negations currently open, checked by enter.
    int nesting_ = 0;
};

// Missing numeric resources read as 0, and a boolean resource is 1 when the host lists it. And and
// Or evaluate b only when a does not already decide the result.
Value eval(const Node &n, const HostView &h) {
    Value v;
    switch (n.kind) {
    case Node::Num: v.num = n.num; break;
    case Node::Str:
        v.isText = true;
        v.text = n.text;
        break;
    case Node::NumRes: {
        auto it = h.numbers.find(n.text);
        v.num = it == h.numbers.end() ? 0 : it->second;
        break;
    }
    case Node::TextRes:
        v.isText = true;
        // Any text resource other than type or model is hname, read from h.name.
        v.text = n.text == "type" ? h.type : n.text == "model" ? h.model : h.name;
        break;
    case Node::BoolRes: v.num = h.resources.count(n.text) ? 1 : 0; break;
    case Node::Not: {
        Value a = eval(*n.a, h);
        v.num = (a.isText ? !a.text.empty() : a.num != 0) ? 0 : 1;
        break;
    }
    case Node::And:
    case Node::Or: {
        Value a = eval(*n.a, h);
        bool at = a.isText ? !a.text.empty() : a.num != 0;
        if (n.kind == Node::And && !at) break;
        if (n.kind == Node::Or && at) {
            v.num = 1;
            break;
        }
        Value b = eval(*n.b, h);
        v.num = (b.isText ? !b.text.empty() : b.num != 0) ? 1 : 0;
        break;
    }
    case Node::Cmp: {
        Value a = eval(*n.a, h), b = eval(*n.b, h);
        int c;
        // If either side is text, both sides are compared as strings in lexicographic order. A
        // number is first turned into std::to_string text, so type==1 compares against "1.000000",
        // and "10" sorts below "9".
        if (a.isText || b.isText) {
            std::string as = a.isText ? a.text : std::to_string(a.num);
            std::string bs = b.isText ? b.text : std::to_string(b.num);
            c = as < bs ? -1 : as > bs ? 1 : 0;
        } else {
            c = a.num < b.num ? -1 : a.num > b.num ? 1 : 0;
        }
        // Any operator not matched earlier is treated as <=; the parser only produces the six
        // comparison spellings.
        bool r = n.op == "==" ? c == 0 : n.op == "!=" ? c != 0 : n.op == ">" ? c > 0 : n.op == "<" ? c < 0
                 : n.op == ">=" ? c >= 0 : c <= 0;
        v.num = r ? 1 : 0;
        break;
    }
    }
    return v;
}

// These words count as sections only when directly followed by '['.
bool isSection(const std::string &s) {
    return s == "select" || s == "order" || s == "rusage" || s == "span" || s == "same" || s == "cu" ||
           s == "affinity";
}

// Reads span[...]: "ptile=N", "hosts=N", joined by ':'.
bool parseSpan(const std::string &body, int &ptile, int &hosts) {
    // The body is split at every ':' first. An empty body or a trailing ':' therefore yields an
    // empty part, which has no '=' and fails.
    for (const auto &part : std::vector<std::string>{[&] {
             std::vector<std::string> v;
             std::size_t b = 0;
             while (true) {
                 std::size_t e = body.find(':', b);
                 v.push_back(body.substr(b, e == std::string::npos ? std::string::npos : e - b));
                 if (e == std::string::npos) break;
                 b = e + 1;
             }
             return v;
         }()}) {
        std::size_t eq = part.find('=');
        if (eq == std::string::npos) return false;
        std::string key = part.substr(0, eq), val = part.substr(eq + 1);
        while (!key.empty() && key.front() == ' ') key.erase(0, 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!val.empty() && val.front() == ' ') val.erase(0, 1);
        while (!val.empty() && val.back() == ' ') val.pop_back();
        int n = 0;
        auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), n);
        // Once spaces (not tabs) are trimmed, the value must be a positive int with nothing after
        // it: ptile=4 sets 4, while ptile=0 and ptile=4x fail. A repeated key keeps its last
        // value.
        if (ec != std::errc() || p != val.data() + val.size() || n <= 0) return false;
        if (key == "ptile") ptile = n;
        else if (key == "hosts") hosts = n;
        else return false;
    }
    return true;
}

}  // namespace

// Defaulted in this file, where Node is a complete type.
ResReq::ResReq() = default;
ResReq::~ResReq() = default;

// On success err is None and the requirement is returned as shared and immutable. On failure
// nullptr is returned, with err set to Syntax or UnknownName and why holding the message.
std::shared_ptr<const ResReq> ResReq::parse(const std::string &text, const std::set<std::string> &known, Error &err,
                                            std::string &why) {
    err = Error::None;
    auto rr = std::make_shared<ResReq>();
    std::vector<std::string> selects;
    std::size_t pos = 0;
    bool first = true;
    auto syntax = [&](const std::string &w) {
        err = Error::Syntax;
        why = w;
        return nullptr;
    };
    while (true) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos >= text.size()) break;
        std::size_t w = pos;
        while (w < text.size() && std::isalpha(static_cast<unsigned char>(text[w]))) ++w;
        std::string word = text.substr(pos, w - pos);
        // A section is an alphabetic word directly followed by '['; with a space between them, the
        // word is ordinary text.
        if (w < text.size() && text[w] == '[' && isSection(word)) {
            // Brackets are counted from the opening one, so bodies may nest them: rusage[a[1]]
            // ends at the second ']'.
            int depth = 0;
            std::size_t e = w;
            for (; e < text.size(); ++e) {
                if (text[e] == '[') ++depth;
                else if (text[e] == ']' && --depth == 0) break;
            }
            if (e >= text.size()) return syntax("missing ] after " + word + "[");
            std::string body = text.substr(w + 1, e - w - 1);
            if (word == "select") {
                selects.push_back(body);
            } else if (word == "span") {
                if (!parseSpan(body, rr->ptile_, rr->spanHosts_)) return syntax("bad span[" + body + "]");
            } else if (body.find_first_not_of(" \t") == std::string::npos && word != "order") {
                return syntax("empty " + word + "[]");
            }
            pos = e + 1;
            first = false;
            continue;
        }
        // Only the first piece of text may be a bare expression; after that, anything that is not
        // a section is refused.
        if (!first) return syntax("text after the sections: \"" + text.substr(pos) + "\"");
        // A leading bare expression runs to the first section.
        std::size_t end = text.size();
        // Finds the first section name that starts a word, so for mem>1 rusage[mem=2] the select
        // body is "mem>1 ".
        for (std::size_t i = pos; i < text.size(); ++i) {
            if (!std::isalpha(static_cast<unsigned char>(text[i])) || (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))))
                continue;
            std::size_t j = i;
            while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
            if (j < text.size() && text[j] == '[' && isSection(text.substr(i, j - i))) {
                end = i;
                break;
            }
        }
        selects.push_back(text.substr(pos, end - pos));
        pos = end;
        first = false;
    }
    // Blank select bodies are ignored. Every other body is parsed and joined with And onto the
    // tree, so select[a] select[b] requires both.
    for (const auto &body : selects) {
        if (body.find_first_not_of(" \t") == std::string::npos) continue;
        Parser p(body, known);
        auto node = p.parseAll(err, why);
        if (!node) return nullptr;
        if (rr->select_) {
            rr->select_ = join(Node::And, std::move(rr->select_), std::move(node));
            if (!rr->select_) return syntax(kTooDeep);
        } else {
            rr->select_ = std::move(node);
        }
    }
    return rr;
}

// With no select expression, every host matches.
bool ResReq::matches(const HostView &h) const {
    if (!select_) return true;
    Value v = eval(*select_, h);
    return v.isText ? !v.text.empty() : v.num != 0;
}

}  // namespace lsflocal
