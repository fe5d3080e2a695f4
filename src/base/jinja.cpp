// A small engine for the Jinja2-syntax templates of the data folder.
#include "base/jinja.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "base/hcl.hpp"

namespace base::jinja {

// Renders Jinja2-style templates by building a tree of nodes from the source and walking it
// against a dictionary. split cuts the source into text, output and statement segments with the
// whitespace rules already applied; Parser nests these into Body nodes, using a fresh ExprParser
// for each tag to build Expr trees. Template::render then walks the nodes with a Context, a stack
// of scopes that starts with "data" alone and grows by one for each running loop pass. An
// undefined value travels along with its reason and raises UndefinedError only where an operation
// needs a real value.
TemplateNotFound::TemplateNotFound(const std::string& name) : TemplateError(name) {}

TemplateSyntaxError::TemplateSyntaxError(const std::string& message, const std::string& name, int line)
    : TemplateError(fmt::format("{} ({}, line {})", message, name, line)) {}

namespace {

// ---- Values ----------------------------------------------------------------------------

// A template value: a dictionary value, or Jinja2's undefined with the reason it is.
struct Value {
    Dict v;
    bool undefined = false;
    // Becomes the message of the UndefinedError once defined() is asked for the value.
    std::string hint;

    static Value of(Dict d) { return Value{std::move(d), false, {}}; }
    static Value missing(std::string why) { return Value{nullptr, true, std::move(why)}; }
};

// Gives error messages Python's type names. Whatever matches no test above the last line is
// reported as NoneType.
const char* pythonType(const Dict& v) {
    if (v.is_object()) return "dict";
    if (v.is_array()) return "list";
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number_float()) return "float";
    return "NoneType";
}

// Undefined counts as false and does not raise, so a template can test a missing key with a plain
// "if".
bool truth(const Value& x) { return !x.undefined && truthy(x.v); }

// Undefined prints as nothing and a string prints without quotes; other values go through
// textForm.
std::string printed(const Value& x) {
    if (x.undefined) return "";
    if (x.v.is_string()) return x.v.get<std::string>();
    return textForm(x.v);
}

// The one place where an undefined value turns into an error. The result refers into x, so x must
// outlive its use; callers that go on using it keep the Value in a local.
const Dict& defined(const Value& x) {
    if (x.undefined) throw UndefinedError(x.hint);
    return x.v;
}

// Booleans count as numbers here, which is what makes True == 1 hold in pyEquals.
bool isNumeric(const Dict& v) { return v.is_number() || v.is_boolean(); }

// Only for values that passed isNumeric.
double numeric(const Dict& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

// Python's ==: True == 1, 1 == 1.0, maps equal whatever their order.
bool pyEquals(const Dict& a, const Dict& b) {
    if (isNumeric(a) && isNumeric(b)) {
        // Two integers are compared as integers, because a double cannot tell apart all values
        // beyond 2^53.
        if (a.is_number_integer() && b.is_number_integer()) return a == b;
        return numeric(a) == numeric(b);
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!pyEquals(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of a in b is enough; b cannot hold an extra one.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            if (!b.contains(key) || !pyEquals(value, b[key])) return false;
        }
        return true;
    }
    // Nothing is converted between the remaining types, so the text "1" differs from the number 1.
    return a.type() == b.type() && a == b;
}

// Undefined equals only undefined, not null.
bool equals(const Value& a, const Value& b) {
    if (a.undefined || b.undefined) return a.undefined && b.undefined;
    return pyEquals(a.v, b.v);
}

// Serves "in" and "not in". An undefined container holds nothing, while a number, boolean or null
// as container raises.
bool contains(const Value& item, const Value& container) {
    if (container.undefined) return false;
    const Dict& c = container.v;
    if (c.is_array()) {
        for (const Dict& e : c) {
            if (!item.undefined && pyEquals(item.v, e)) return true;
        }
        return false;
    }
    // A map is searched by key, not by value, and an item that is not a string is simply not
    // found.
    if (c.is_object()) return !item.undefined && item.v.is_string() && c.contains(item.v.get<std::string>());
    if (c.is_string()) {
        // Searching inside a string needs a real operand: an undefined item raises here, while in
        // a list or map it just counts as absent.
        const Dict& i = defined(item);
        if (!i.is_string()) throw UndefinedError("'in <string>' requires string as left operand");
        return c.get<std::string>().find(i.get<std::string>()) != std::string::npos;
    }
    throw UndefinedError(fmt::format("argument of type '{}' is not iterable", pythonType(c)));
}

// What a for loop walks: a list's items, a map's keys; undefined is empty.
std::vector<Dict> iterate(const Value& x) {
    if (x.undefined) return {};
    std::vector<Dict> out;
    if (x.v.is_array()) {
        for (const Dict& e : x.v) out.push_back(e);
    } else if (x.v.is_object()) {
        // Only the keys are walked; a loop over "k, v" needs items().
        for (const auto& [key, value] : x.v.items()) out.emplace_back(key);
    } else {
        // Strings end up here as well: they are not walked character by character.
        throw UndefinedError(fmt::format("'{}' object is not iterable", pythonType(x.v)));
    }
    return out;
}

// ---- Expressions -------------------------------------------------------------------------

using Scope = std::map<std::string, Value>;

// The innermost scope is last, and lookup searches from the back, so a loop variable hides an
// outer one of the same name. An unknown name is no error yet; it yields an undefined value
// carrying the reason.
struct Context {
    std::vector<Scope> scopes;

    Value lookup(const std::string& name) const {
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
            if (auto found = it->find(name); found != it->end()) return found->second;
        }
        return Value::missing(fmt::format("'{}' is undefined", name));
    }
};

// Each node owns its operands, and eval changes neither the tree nor the context, so a loop body
// can evaluate the same tree on every pass.
struct Expr {
    virtual ~Expr() = default;
    virtual Value eval(const Context& ctx) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Literal : Expr {
    Dict value;
    explicit Literal(Dict v) : value(std::move(v)) {}
    Value eval(const Context&) const override { return Value::of(value); }
};

struct Name : Expr {
    std::string name;
    explicit Name(std::string n) : name(std::move(n)) {}
    Value eval(const Context& ctx) const override { return ctx.lookup(name); }
};

// The shared lookup behind a.b and a[b]. A missing key gives undefined, but looking something up
// in an undefined object raises: with b missing, a.b prints nothing and a.b.c fails.
Value member(const Value& object, const Dict& key) {
    const Dict& o = defined(object);
    if (o.is_object() && key.is_string() && o.contains(key.get<std::string>())) return Value::of(o[key.get<std::string>()]);
    if (o.is_array() && key.is_number_integer()) {
        auto i = key.get<std::int64_t>();
        const auto size = static_cast<std::int64_t>(o.size());
        // Negative indexes count from the end: with three items, -1 becomes 2, while -4 becomes -1
        // and is reported as missing.
        if (i < 0) i += size;
        if (i >= 0 && i < size) return Value::of(o[static_cast<std::size_t>(i)]);
    }
    return Value::missing(fmt::format("'{} object' has no attribute {}", pythonType(o),
                                      key.is_string() ? "'" + key.get<std::string>() + "'" : key.dump()));
}

// The name is passed as a string key, so this form finds map entries but not list items.
struct Attribute : Expr {
    ExprPtr object;
    std::string name;
    Attribute(ExprPtr o, std::string n) : object(std::move(o)), name(std::move(n)) {}
    Value eval(const Context& ctx) const override { return member(object->eval(ctx), name); }
};

struct Subscript : Expr {
    ExprPtr object, key;
    Subscript(ExprPtr o, ExprPtr k) : object(std::move(o)), key(std::move(k)) {}
    Value eval(const Context& ctx) const override {
        const Value o = object->eval(ctx);
        // The temporary key value lives until the end of this full expression, so the reference
        // from defined() stays valid inside member.
        return member(o, defined(key->eval(ctx)));
    }
};

// items(), keys() and values() of a map.
struct MapMethod : Expr {
    ExprPtr object;
    std::string name;
    MapMethod(ExprPtr o, std::string n) : object(std::move(o)), name(std::move(n)) {}
    Value eval(const Context& ctx) const override {
        // Kept in a local because o below refers into it.
        const Value object_ = object->eval(ctx);
        const Dict& o = defined(object_);
        if (!o.is_object()) throw UndefinedError(fmt::format("'{} object' has no attribute '{}'", pythonType(o), name));
        Dict out = Dict::array();
        for (const auto& [key, value] : o.items()) {
            // items() gives two-element lists, which ForNode unpacks into two loop names.
            if (name == "items") out.push_back(Dict::array({key, value}));
            else if (name == "keys") out.push_back(key);
            else out.push_back(value);
        }
        return Value::of(std::move(out));
    }
};

struct Not : Expr {
    ExprPtr operand;
    explicit Not(ExprPtr e) : operand(std::move(e)) {}
    Value eval(const Context& ctx) const override { return Value::of(!truth(operand->eval(ctx))); }
};

// "and" / "or" give one of their operands, as in Python.
struct Logic : Expr {
    bool isAnd;
    ExprPtr left, right;
    Logic(bool a, ExprPtr l, ExprPtr r) : isAnd(a), left(std::move(l)), right(std::move(r)) {}
    Value eval(const Context& ctx) const override {
        Value l = left->eval(ctx);
        // "and" stops at a false left side and "or" at a true one, without evaluating the right.
        // So x or "d" gives "d" when x is undefined, empty of truth or missing from its map.
        if (truth(l) != isAnd) return l;
        return right->eval(ctx);
    }
};

// Both sides are evaluated, unlike in Logic. Undefined operands are left to equals and contains to
// judge.
struct Compare : Expr {
    std::string op;  // "==", "!=", "in", "not in"
    ExprPtr left, right;
    Compare(std::string o, ExprPtr l, ExprPtr r) : op(std::move(o)), left(std::move(l)), right(std::move(r)) {}
    Value eval(const Context& ctx) const override {
        const Value l = left->eval(ctx);
        const Value r = right->eval(ctx);
        if (op == "==") return Value::of(equals(l, r));
        if (op == "!=") return Value::of(!equals(l, r));
        // What is left is "in" or "not in", the only other operators compareExpr builds.
        const bool in = contains(l, r);
        return Value::of(op == "in" ? in : !in);
    }
};

// Both sides are turned into text by printed, so an undefined side adds nothing and does not
// raise.
struct Concat : Expr {
    ExprPtr left, right;
    Concat(ExprPtr l, ExprPtr r) : left(std::move(l)), right(std::move(r)) {}
    Value eval(const Context& ctx) const override {
        return Value::of(printed(left->eval(ctx)) + printed(right->eval(ctx)));
    }
};

struct Test : Expr {
    ExprPtr operand;
    std::string name;  // "defined" or "none"
    bool negated;
    Test(ExprPtr e, std::string n, bool neg) : operand(std::move(e)), name(std::move(n)), negated(neg) {}
    Value eval(const Context& ctx) const override {
        const Value x = operand->eval(ctx);
        // An undefined value is not none, so it fails "is none" and passes "is not none".
        const bool result = name == "defined" ? !x.undefined : (!x.undefined && x.v.is_null());
        return Value::of(result != negated);
    }
};

struct Filter : Expr {
    ExprPtr operand;
    std::string name;  // "hcl" or "join"
    std::vector<ExprPtr> args;
    Filter(ExprPtr e, std::string n, std::vector<ExprPtr> a) : operand(std::move(e)), name(std::move(n)), args(std::move(a)) {}
    Value eval(const Context& ctx) const override {
        const Value x = operand->eval(ctx);
        if (name == "hcl") {
            // Undefined raises here, whereas plain output would print nothing and leave a gap in
            // the HCL.
            const Dict& v = defined(x);
            // Booleans, null, lists and maps are refused. A number is accepted but comes out as a
            // quoted string like any text.
            if (!v.is_string() && !v.is_number()) {
                throw UndefinedError(fmt::format("hcl: a {} value has no HCL text form", pythonType(v)));
            }
            return Value::of(hcl::quote(printed(x)));
        }
        // Without an argument the items are joined directly. As iterate does the walking, a map
        // joins its keys and an undefined value gives an empty text.
        const std::string separator = args.empty() ? "" : printed(args[0]->eval(ctx));
        std::string out;
        bool first = true;
        for (const Dict& e : iterate(x)) {
            out += (first ? "" : separator) + printed(Value::of(e));
            first = false;
        }
        return Value::of(std::move(out));
    }
};

// ---- Expression tokens and parser -------------------------------------------------------

struct Token {
    enum Kind { Name, Text, Integer, Operator, End } kind;
    std::string text;
};

// A recursive-descent parser over the tokens of one tag. From loosest to tightest the levels are
// or, and, not, comparisons, "~", filters and tests, then attributes, calls and subscripts. The
// constructor tokenizes the whole text, so a bad character fails before any parsing. Parser shares
// the same cursor to read statement keywords and loop names.
class ExprParser {
public:
    ExprParser(const std::string& source, const std::string& templateName, int line)
        : templateName_(templateName), line_(line) {
        tokenize(source);
    }

    [[noreturn]] void fail(const std::string& message) const { throw TemplateSyntaxError(message, templateName_, line_); }

    const Token& peek(std::size_t ahead = 0) const {
        // Clamped to the last token, which is End, so looking ahead past the end is harmless.
        return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
    }
    // Returns a copy and moves on; reading past the end keeps giving End.
    Token next() { return tokens_[std::min(pos_++, tokens_.size() - 1)]; }
    bool atEnd() const { return peek().kind == Token::End; }
    bool isOp(const char* op, std::size_t ahead = 0) const {
        return peek(ahead).kind == Token::Operator && peek(ahead).text == op;
    }
    bool isName(const char* name, std::size_t ahead = 0) const {
        return peek(ahead).kind == Token::Name && peek(ahead).text == name;
    }
    void expectOp(const char* op) {
        if (!isOp(op)) fail(fmt::format("expected '{}', got '{}'", op, describe(peek())));
        ++pos_;
    }
    std::string expectName() {
        if (peek().kind != Token::Name) fail(fmt::format("expected a name, got '{}'", describe(peek())));
        return next().text;
    }
    // Callers finish a tag with this; without it the "b" in "{{ a b }}" would be ignored silently.
    void expectEnd() {
        if (!atEnd()) fail(fmt::format("unexpected '{}'", describe(peek())));
    }

    ExprPtr expression() { return orExpr(); }

private:
    static std::string describe(const Token& t) { return t.kind == Token::End ? "end of statement" : t.text; }

    void tokenize(const std::string& s) {
        std::size_t i = 0;
        auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
        auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        while (i < s.size()) {
            const char c = s[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (isLetter(c)) {
                std::size_t j = i;
                while (j < s.size() && (isLetter(s[j]) || isDigit(s[j]))) ++j;
                // Keywords such as "and", "in" or "is" are plain Name tokens; the parser gives
                // them meaning by their position.
                tokens_.push_back({Token::Name, s.substr(i, j - i)});
                i = j;
            } else if (isDigit(c)) {
                std::size_t j = i;
                while (j < s.size() && isDigit(s[j])) ++j;
                tokens_.push_back({Token::Integer, s.substr(i, j - i)});
                i = j;
            } else if (c == '"' || c == '\'') {
                i = stringLiteral(s, i);
            } else if ((c == '=' || c == '!') && i + 1 < s.size() && s[i + 1] == '=') {
                // Only "==" and "!=" exist; a lone "=" or "!" falls through to the unexpected char
                // error.
                tokens_.push_back({Token::Operator, s.substr(i, 2)});
                i += 2;
            } else if (c == '-' && i + 1 < s.size() && isDigit(s[i + 1])) {
                // There is no subtraction, so a minus directly before a digit belongs to the
                // number, and a minus anywhere else is an error.
                std::size_t j = i + 1;
                while (j < s.size() && isDigit(s[j])) ++j;
                tokens_.push_back({Token::Integer, s.substr(i, j - i)});
                i = j;
            } else if (std::string("()[].,|~").find(c) != std::string::npos) {
                tokens_.push_back({Token::Operator, std::string(1, c)});
                ++i;
            } else {
                fail(fmt::format("unexpected char '{}'", c));
            }
        }
        // peek and next rely on this closing token: it keeps the list from being empty and marks
        // where to stop.
        tokens_.push_back({Token::End, ""});
    }

    // Takes the position of the opening quote and returns the one after the closing quote; the
    // token holds the text with its escapes resolved.
    std::size_t stringLiteral(const std::string& s, std::size_t i) {
        const char quote = s[i++];
        std::string out;
        while (i < s.size() && s[i] != quote) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                const char e = s[++i];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case '\\': case '\'': case '"': out += e; break;
                    // An unknown escape keeps its backslash, so "\d" stays two characters.
                    default: out += '\\'; out += e;
                }
                ++i;
            } else {
                out += s[i++];
            }
        }
        if (i >= s.size()) fail("unexpected end of string");
        tokens_.push_back({Token::Text, out});
        return i + 1;
    }

    // The loop groups from the left: a or b or c becomes (a or b) or c. The levels below work the
    // same way.
    ExprPtr orExpr() {
        ExprPtr left = andExpr();
        while (isName("or")) {
            ++pos_;
            left = std::make_unique<Logic>(false, std::move(left), andExpr());
        }
        return left;
    }
    ExprPtr andExpr() {
        ExprPtr left = notExpr();
        while (isName("and")) {
            ++pos_;
            left = std::make_unique<Logic>(true, std::move(left), notExpr());
        }
        return left;
    }
    // Takes a whole comparison as its operand, so "not a == b" means not (a == b). The recursion
    // allows "not not a".
    ExprPtr notExpr() {
        if (isName("not")) {
            ++pos_;
            return std::make_unique<Not>(notExpr());
        }
        return compareExpr();
    }
    ExprPtr compareExpr() {
        ExprPtr left = concatExpr();
        for (;;) {
            std::string op;
            if (isOp("==") || isOp("!=")) op = next().text;
            else if (isName("in")) op = next().text;
            else if (isName("not") && isName("in", 1)) {
                // "not" is taken as an operator here only when "in" follows, hence the look at two
                // tokens.
                pos_ += 2;
                op = "not in";
            } else {
                return left;
            }
            left = std::make_unique<Compare>(op, std::move(left), concatExpr());
        }
    }
    // Binds tighter than comparisons: a ~ b == c compares the joined text with c.
    ExprPtr concatExpr() {
        ExprPtr left = unaryExpr();
        while (isOp("~")) {
            ++pos_;
            left = std::make_unique<Concat>(std::move(left), unaryExpr());
        }
        return left;
    }
    ExprPtr unaryExpr() {
        // Filters and tests attach to the nearest operand, tighter than "~": in "a" ~ x | hcl only
        // x is quoted. They can be chained and apply from left to right.
        ExprPtr e = postfix(primary());
        for (;;) {
            if (isOp("|")) {
                ++pos_;
                e = filter(std::move(e));
            } else if (isName("is")) {
                ++pos_;
                const bool negated = isName("not") ? (++pos_, true) : false;
                const std::string name = expectName();
                // Refused while parsing, so Test::eval can take any name other than "defined" as
                // "none".
                if (name != "defined" && name != "none") fail(fmt::format("no test named '{}'", name));
                e = std::make_unique<Test>(std::move(e), name, negated);
            } else {
                return e;
            }
        }
    }
    ExprPtr filter(ExprPtr operand) {
        const std::string name = expectName();
        // Filter::eval depends on this check: it treats any name other than "hcl" as "join". A new
        // filter needs a branch there too.
        if (name != "hcl" && name != "join") fail(fmt::format("no filter named '{}'", name));
        std::vector<ExprPtr> args;
        if (isOp("(")) {
            ++pos_;
            while (!isOp(")")) {
                args.push_back(expression());
                // A comma is required between arguments, and one before the closing parenthesis is
                // accepted.
                if (!isOp(")")) expectOp(",");
            }
            ++pos_;
        }
        if (args.size() > (name == "join" ? 1U : 0U)) fail(fmt::format("too many arguments for filter '{}'", name));
        return std::make_unique<Filter>(std::move(operand), name, std::move(args));
    }
    ExprPtr primary() {
        const Token t = next();
        switch (t.kind) {
            case Token::Text: return std::make_unique<Literal>(t.text);
            case Token::Integer: return std::make_unique<Literal>(std::stoll(t.text));
            case Token::Name:
                // These spellings are matched before variables, so a variable with such a name
                // cannot be reached. After a dot they are still ordinary names.
                if (t.text == "true" || t.text == "True") return std::make_unique<Literal>(true);
                if (t.text == "false" || t.text == "False") return std::make_unique<Literal>(false);
                if (t.text == "none" || t.text == "None") return std::make_unique<Literal>(nullptr);
                return std::make_unique<Name>(t.text);
            case Token::Operator:
                if (t.text == "(") {
                    // Parentheses start again at the loosest level.
                    ExprPtr inner = expression();
                    expectOp(")");
                    return inner;
                }
                break;
            case Token::End: break;
        }
        fail(fmt::format("unexpected '{}'", describe(t)));
    }
    ExprPtr postfix(ExprPtr e) {
        for (;;) {
            if (isOp(".")) {
                ++pos_;
                const std::string name = expectName();
                // The parenthesis decides: data.items() calls the method, while data.items reads
                // the key "items".
                if (isOp("(")) {
                    if (name != "items" && name != "keys" && name != "values") fail(fmt::format("no method named '{}'", name));
                    ++pos_;
                    expectOp(")");
                    e = std::make_unique<MapMethod>(std::move(e), name);
                } else {
                    e = std::make_unique<Attribute>(std::move(e), name);
                }
            } else if (isOp("[")) {
                ++pos_;
                // The key is a full expression, so it may be a variable or another lookup.
                ExprPtr key = expression();
                expectOp("]");
                e = std::make_unique<Subscript>(std::move(e), std::move(key));
            } else {
                return e;
            }
        }
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::string templateName_;
    int line_;
};

}  // namespace

// ---- Statements --------------------------------------------------------------------------

struct Node {
    // Nodes append to out and never clear it. A node that pushes a scope must pop it before
    // returning, since its siblings share the same ctx.
    virtual ~Node() = default;
    virtual void render(Context& ctx, std::string& out) const = 0;
};

namespace {

using NodePtr = std::unique_ptr<Node>;

struct Body : Node {
    std::vector<NodePtr> nodes;
    void render(Context& ctx, std::string& out) const override {
        for (const NodePtr& n : nodes) n->render(ctx, out);
    }
};

struct TextNode : Node {
    std::string text;
    explicit TextNode(std::string t) : text(std::move(t)) {}
    void render(Context&, std::string& out) const override { out += text; }
};

struct OutputNode : Node {
    ExprPtr expr;
    explicit OutputNode(ExprPtr e) : expr(std::move(e)) {}
    void render(Context& ctx, std::string& out) const override { out += printed(expr->eval(ctx)); }
};

struct IfNode : Node {
    // The "if" and its "elif" parts in source order. The first true test wins, and later tests are
    // not evaluated.
    std::vector<std::pair<ExprPtr, std::unique_ptr<Body>>> branches;
    // Null when there is no "else"; nothing is then rendered if no test holds.
    std::unique_ptr<Body> otherwise;
    void render(Context& ctx, std::string& out) const override {
        for (const auto& [test, body] : branches) {
            if (truth(test->eval(ctx))) {
                body->render(ctx, out);
                return;
            }
        }
        if (otherwise) otherwise->render(ctx, out);
    }
};

struct ForNode : Node {
    std::vector<std::string> targets;
    ExprPtr iterable;
    std::unique_ptr<Body> body;
    std::string templateName;
    void render(Context& ctx, std::string& out) const override {
        // Evaluated once, before a loop scope is pushed, so "for x in x" reads the outer x.
        const std::vector<Dict> items = iterate(iterable->eval(ctx));
        const auto length = static_cast<std::int64_t>(items.size());
        for (std::int64_t i = 0; i < length; ++i) {
            const Dict& item = items[static_cast<std::size_t>(i)];
            Scope scope;
            // A single name takes the item whole, even when the item is a list.
            if (targets.size() == 1) {
                scope[targets[0]] = Value::of(item);
            } else {
                // Several names need a list of exactly that length; a shorter or longer one raises
                // and is not filled up or cut.
                if (!item.is_array() || item.size() != targets.size()) {
                    throw UndefinedError(fmt::format("cannot unpack {} into {} names", textForm(item), targets.size()));
                }
                for (std::size_t t = 0; t < targets.size(); ++t) scope[targets[t]] = Value::of(item[t]);
            }
            // Set after the loop names, so it replaces a loop name called "loop". On the first of
            // three passes index is 1, revindex is 3 and revindex0 is 2.
            scope["loop"] = Value::of(Dict{{"index", i + 1},
                                           {"index0", i},
                                           {"revindex", length - i},
                                           {"revindex0", length - i - 1},
                                           {"first", i == 0},
                                           {"last", i == length - 1},
                                           {"length", length}});
            // Each pass gets its own scope on top. Popping it brings back the outer names,
            // including the "loop" of an enclosing loop.
            ctx.scopes.push_back(std::move(scope));
            body->render(ctx, out);
            ctx.scopes.pop_back();
        }
    }
};

// ---- Source splitting ---------------------------------------------------------------------

struct Segment {
    enum Kind { Text, Output, Statement } kind;
    std::string text;
    // The line on which the segment starts; errors inside a tag of several lines report this one.
    int line;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Line ends as "\n", one final line break dropped: what Jinja2 makes of a source by default.
std::string normalised(const std::string& source) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            out += '\n';
            // A "\r\n" pair counts as one line break, which keeps the line numbers right.
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else {
            out += source[i];
        }
    }
    // Drops a single break only: "a\n\n" becomes "a\n".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The position of closer in s from i on, outside quoted texts; npos when there is none.
std::size_t findCloser(const std::string& s, std::size_t i, const char* closer) {
    // The quote character currently open, or 0 outside quotes. Without it, the text in {{ "}}" }}
    // would end the tag early.
    char quote = 0;
    for (; i + 1 < s.size(); ++i) {
        if (quote) {
            // Skips the escaped character, so a \" does not close the text.
            if (s[i] == '\\') ++i;
            else if (s[i] == quote) quote = 0;
        } else if (s[i] == '"' || s[i] == '\'') {
            quote = s[i];
        } else if (s[i] == closer[0] && s[i + 1] == closer[1]) {
            return i;
        }
    }
    return std::string::npos;
}

// Splits the source into texts and tags, applying "-", trim_blocks and lstrip_blocks.
std::vector<Segment> split(const std::string& source, const std::string& name) {
    const std::string s = normalised(source);
    std::vector<Segment> out;
    std::size_t pos = 0;
    int line = 1;
    // Whether pos is at the start of a line. The first line of the text after a tag has no line
    // break before it to tell, so this carries the answer over.
    bool lineStarting = true;
    auto linesIn = [&](std::size_t from, std::size_t to) {
        int n = 0;
        for (std::size_t k = from; k < to; ++k) n += s[k] == '\n';
        return n;
    };
    while (pos < s.size()) {
        std::size_t at = pos;
        while (at + 1 < s.size() && !(s[at] == '{' && (s[at + 1] == '{' || s[at + 1] == '%' || s[at + 1] == '#'))) ++at;
        // No further tag: the rest is plain text, including a single "{" at the very end.
        if (at + 1 >= s.size()) {
            out.push_back({Segment::Text, s.substr(pos), line});
            break;
        }
        std::string text = s.substr(pos, at - pos);
        const int textLine = line;
        // Moves line to the tag itself; textLine keeps where the text before it began.
        line += linesIn(pos, at);
        const char kind = s[at + 1];
        std::size_t p = at + 2;
        // A "-" right after the opener strips all white space before the tag, line breaks
        // included, for all three kinds of tag.
        const bool stripBefore = p < s.size() && s[p] == '-';
        if (stripBefore) {
            ++p;
            while (!text.empty() && isSpace(text.back())) text.pop_back();
        } else if (kind != '{') {
            // Indentation before a statement or comment is dropped when nothing else precedes the
            // tag on its line: "a\n  {% if" leaves "a\n". Output tags keep it, as their value
            // takes its place on the line.
            const std::size_t lineStart = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
            if ((lineStart > 0 || lineStarting) && text.find_first_not_of(" \t", lineStart) == std::string::npos) {
                text.resize(lineStart);
            }
        }
        if (!text.empty()) out.push_back({Segment::Text, text, textLine});

        const char* closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
        // Quotes mean nothing in a comment, so a plain search is used; with findCloser an
        // apostrophe could hide the closer.
        const std::size_t end = kind == '#' ? s.find(closer, p) : findCloser(s, p, closer);
        if (end == std::string::npos) {
            throw TemplateSyntaxError(kind == '#' ? "Missing end of comment tag" : "unexpected end of template",
                                      name, line);
        }
        // The bound keeps the "-" of "{{-}}" from counting for both sides, as p is already past
        // it.
        const bool stripAfter = end > p && s[end - 1] == '-';
        // Comments leave no segment, but the white space rules around them still apply.
        if (kind != '#') {
            out.push_back({kind == '{' ? Segment::Output : Segment::Statement,
                           s.substr(p, (stripAfter ? end - 1 : end) - p), line});
        }
        std::size_t after = end + 2;
        if (stripAfter) {
            while (after < s.size() && isSpace(s[after])) ++after;
        } else if (kind != '{' && after < s.size() && s[after] == '\n') {
            // One line break after a statement or comment goes with the tag, so a tag alone on its
            // line leaves no blank line.
            ++after;
        }
        // Counts from the tag, not from pos, because the text before it was counted above. Breaks
        // inside the tag and stripped ones are included.
        line += linesIn(at, after);
        // after is at least two past end, so the index is valid. It is true when the tag took its
        // line break along, and then the next tag's indentation can be dropped too.
        lineStarting = s[after - 1] == '\n';
        pos = after;
    }
    return out;
}

// ---- Statement parser ----------------------------------------------------------------------

class Parser {
public:
    Parser(std::vector<Segment> segments, std::string name) : segments_(std::move(segments)), name_(std::move(name)) {}

    // The top level accepts no closing keyword, so a stray "endif" or "endfor" is refused in fill
    // as an unknown tag.
    std::unique_ptr<Body> document() {
        auto body = std::make_unique<Body>();
        const std::string end = fill(*body, {});
        if (!end.empty()) fail(fmt::format("Encountered unknown tag '{}'", end), lastLine_);
        return body;
    }

private:
    [[noreturn]] void fail(const std::string& message, int line) const { throw TemplateSyntaxError(message, name_, line); }

    // Adds nodes to body up to one of the closing keywords, which it returns (its parser
    // positioned after the keyword); empty at the end of the source.
    std::string fill(Body& body, const std::vector<std::string>& closers) {
        // pos_ is shared by all nested calls: an inner fill consumes its block, and the outer one
        // goes on after it.
        while (pos_ < segments_.size()) {
            const Segment& seg = segments_[pos_++];
            lastLine_ = seg.line;
            if (seg.kind == Segment::Text) {
                body.nodes.push_back(std::make_unique<TextNode>(seg.text));
                continue;
            }
            // Replaced for every tag. When fill returns a closing keyword, current_ is therefore
            // the parser of that closing tag, and the caller reads the rest of the tag from it.
            current_ = std::make_unique<ExprParser>(seg.text, name_, seg.line);
            if (seg.kind == Segment::Output) {
                ExprPtr e = current_->expression();
                current_->expectEnd();
                body.nodes.push_back(std::make_unique<OutputNode>(std::move(e)));
                continue;
            }
            const std::string keyword = current_->expectName();
            if (std::find(closers.begin(), closers.end(), keyword) != closers.end()) return keyword;
            if (keyword == "if") body.nodes.push_back(ifStatement());
            else if (keyword == "for") body.nodes.push_back(forStatement());
            else fail(fmt::format("Encountered unknown tag '{}'", keyword), seg.line);
        }
        // The source ended inside an open block. The last closer is the one named, so an open "if"
        // asks for "endif".
        if (!closers.empty()) {
            fail(fmt::format("Unexpected end of template. Jinja was looking for the following tags: '{}'", closers.back()),
                 lastLine_);
        }
        return {};
    }

    // Called with current_ just after "if". Each round of the loop pairs the condition already
    // read with the body that follows it.
    NodePtr ifStatement() {
        auto node = std::make_unique<IfNode>();
        ExprPtr test = current_->expression();
        current_->expectEnd();
        for (;;) {
            auto body = std::make_unique<Body>();
            const std::string end = fill(*body, {"elif", "else", "endif"});
            node->branches.emplace_back(std::move(test), std::move(body));
            if (end == "elif") {
                // fill has moved current_ to the "elif" tag, so this reads the new condition.
                test = current_->expression();
                current_->expectEnd();
                continue;
            }
            if (end == "else") {
                current_->expectEnd();
                node->otherwise = std::make_unique<Body>();
                // Only "endif" may follow, so another "elif" or "else" is refused as an unknown
                // tag.
                fill(*node->otherwise, {"endif"});
            }
            // By now current_ is the "endif" tag on either path.
            current_->expectEnd();
            return node;
        }
    }

    NodePtr forStatement() {
        auto node = std::make_unique<ForNode>();
        node->templateName = name_;
        node->targets.push_back(current_->expectName());
        while (current_->isOp(",")) {
            current_->next();
            node->targets.push_back(current_->expectName());
        }
        // The names are read one by one and not as an expression, since "x in y" would otherwise
        // be parsed as a comparison.
        if (!current_->isName("in")) current_->fail("expected 'in'");
        current_->next();
        node->iterable = current_->expression();
        current_->expectEnd();
        node->body = std::make_unique<Body>();
        // "else" is not among the closers, so a loop with an "else" part is refused.
        fill(*node->body, {"endfor"});
        current_->expectEnd();
        return node;
    }

    std::vector<Segment> segments_;
    std::string name_;
    std::size_t pos_ = 0;
    int lastLine_ = 1;
    std::unique_ptr<ExprParser> current_;
};

}  // namespace

// Splitting and parsing both happen here, so syntax errors appear before any rendering. The name
// is used for error messages and is not looked up.
Template Template::fromString(const std::string& source, const std::string& name) {
    Template t;
    t.name_ = name;
    t.root_ = Parser(split(source, name), name).document();
    return t;
}

std::string Template::render(const Dict& data) const {
    Context ctx;
    // "data" is the only name a template starts with; its keys are reached as data.key. The
    // context is new on each call, so one render leaves nothing behind for the next.
    ctx.scopes.push_back(Scope{{"data", Value::of(data)}});
    std::string out;
    root_->render(ctx, out);
    return out;
}

Template load(const std::filesystem::path& folder, const std::string& name) {
    // As Jinja2's file loader: "/" separates folders, "." and empty parts are dropped, ".."
    // never leaves the folder.
    std::filesystem::path path = folder;
    std::stringstream parts(name);
    for (std::string part; std::getline(parts, part, '/');) {
        // Any ".." is refused, even one such as "a/../b" that would end up inside the folder.
        if (part == "..") throw TemplateNotFound(name);
        // A leading "/" gives just an empty part, so "/a/b" is looked up as a/b below the folder.
        if (!part.empty() && part != ".") path /= part;
    }
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // Some platforms let a directory be opened as a stream, so that is tested separately; an empty
    // name, which leads to the folder itself, fails here too. The error code form reports failures
    // without throwing.
    if (!in || std::filesystem::is_directory(path, ec)) throw TemplateNotFound(name);
    std::ostringstream text;
    // An empty file puts text into a failed state, but text.str() is still empty and gives an
    // empty template.
    text << in.rdbuf();
    return Template::fromString(text.str(), name);
}

}  // namespace base::jinja
