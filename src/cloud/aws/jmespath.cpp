// The part of JMESPath that the models' paginators and waiters use: field paths, flatten
// and index projections, length(), comparisons with `literals` and "||".
#include "cloud/aws/jmespath.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/error.hpp"

namespace cloud::aws::jmespath {
namespace {

// A value, and whether it is the list of a projection (later steps apply to each item).
struct Value {
    // For a projection this is the list of items gathered so far.
    base::Dict v;
    // Set by flatten and kept by each; parentheses, comparisons and function calls drop it.
    bool projected = false;
};

// Reads and evaluates in one pass, without building a tree: each grammar method consumes its text
// at pos_ and returns the value. The methods nest from the loosest binding to the tightest:
// orExpression, comparison, path, term. As pos_ is not reset, an object serves for one run.
class Evaluator {
public:
    Evaluator(std::string_view expr, const base::Dict& data) : expr_(expr), data_(data) {}

    base::Dict run() {
        auto v = orExpression();
        skipSpace();
        if (pos_ != expr_.size()) fail("unexpected text");
        return v;
    }

private:
    base::Dict orExpression() {
        auto left = comparison();
        while (consume("||")) {
            // The right side is evaluated even when the left one already decides, because
            // evaluating is also what moves pos_ past it. A syntax error there is therefore
            // reported in either case.
            auto right = comparison();
            if (!isTruthy(left)) left = std::move(right);
        }
        return left;
    }

    base::Dict comparison() {
        auto left = path().v;
        // The two-character operators must come first: with ">" tried earlier, "a >= b" would
        // match it and leave "=" to be read as a name.
        for (const char* op : {"==", "!=", ">=", "<=", ">", "<"}) {
            if (!consume(op)) continue;
            auto right = path().v;
            return compare(op, left, right);
        }
        return left;
    }

    static base::Dict compare(std::string_view op, const base::Dict& a, const base::Dict& b) {
        if (op == "==") return a == b;
        if (op == "!=") return a != b;
        // Ordering anything but two numbers gives null, which isTruthy counts as false.
        if (!a.is_number() || !b.is_number()) return nullptr;
        double x = a.get<double>(), y = b.get<double>();
        if (op == ">=") return x >= y;
        if (op == "<=") return x <= y;
        if (op == ">") return x > y;
        return x < y;
    }

    // Applies the steps from left to right. With A = [{"B":[1]},{"B":[2,3]}], "A[].B[]" goes from
    // A to a projection of two maps, then to [[1],[2,3]], and the second flatten joins that into
    // [1,2,3].
    Value path() {
        Value cur = term();
        for (;;) {
            skipSpace();
            // Must be tried before the plain bracket, where integer() would fail for want of a
            // number.
            if (consume("[]")) {
                cur = flatten(cur);
            } else if (peek('[')) {
                ++pos_;
                int index = integer();
                expect(']');
                // On a projection the index applies to every item: "A[].B[0]" takes the first B of
                // each A.
                cur = each(cur, [index](const base::Dict& v) { return at(v, index); });
            } else if (peek('.')) {
                ++pos_;
                auto name = identifier();
                cur = each(cur, [&name](const base::Dict& v) { return field(v, name); });
            } else {
                return cur;
            }
        }
    }

    Value term() {
        skipSpace();
        if (peek('`')) return {literal()};
        if (peek('\'')) return {rawString()};
        if (peek('(')) {
            ++pos_;
            auto v = orExpression();
            expect(')');
            // Parentheses end a projection, so "(A[].B)[0]" takes the first item of the whole
            // result.
            return {v};
        }
        auto name = identifier();
        skipSpace();
        if (peek('(')) return {function(name)};
        return {field(data_, name)};
    }

    base::Dict function(const std::string& name) {
        if (name != "length") fail("unknown function " + name);
        expect('(');
        auto arg = orExpression();
        expect(')');
        if (arg.is_null()) return nullptr;  // nothing to measure: no match rather than a failed waiter
        if (arg.is_string()) return codePoints(arg.get_ref<const std::string&>());
        if (arg.is_array() || arg.is_object()) return arg.size();
        fail("length() of a value that is no text, list or map");
    }

    // Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 continue a character: a
    // two-byte "é" counts as one.
    static std::size_t codePoints(const std::string& s) {
        std::size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    }

    // Opens one level and drops nulls of the outer list: [[1,[2]],3,null] becomes [1,[2],3].
    // Anything but a list gives null and no projection.
    static Value flatten(const Value& cur) {
        if (!cur.v.is_array()) return {nullptr, false};
        base::Dict out = base::Dict::array();
        for (const auto& item : cur.v) {
            if (item.is_array()) {
                for (const auto& inner : item) out.push_back(inner);
            } else if (!item.is_null()) {
                out.push_back(item);
            }
        }
        return {out, true};
    }

    // Applies a step to the value itself or, in a projection, to its items. Items for which the
    // step gives null are left out, so the result may be shorter than the input and positions need
    // not match.
    template <typename Step>
    static Value each(const Value& cur, Step step) {
        if (!cur.projected) return {step(cur.v), false};
        base::Dict out = base::Dict::array();
        for (const auto& item : cur.v) {
            auto r = step(item);
            if (!r.is_null()) out.push_back(std::move(r));
        }
        return {out, true};
    }

    static base::Dict field(const base::Dict& v, const std::string& name) {
        if (!v.is_object()) return nullptr;
        auto it = v.find(name);
        return it == v.end() ? base::Dict(nullptr) : *it;
    }

    static base::Dict at(const base::Dict& v, int index) {
        if (!v.is_array()) return nullptr;
        auto n = static_cast<int>(v.size());
        // With three items, -1 becomes 2, the last one, while -4 becomes -1 and so gives null.
        int i = index < 0 ? n + index : index;
        return i >= 0 && i < n ? v[static_cast<std::size_t>(i)] : base::Dict(nullptr);
    }

    static bool isTruthy(const base::Dict& v) {
        if (v.is_null()) return false;
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
        // Numbers count as true, zero included, so "||" keeps a 0 on its left.
        return true;
    }

    std::string identifier() {
        skipSpace();
        // Quotes allow names with characters the plain form stops at, such as a hyphen or a dot.
        if (peek('"')) {
            auto end = expr_.find('"', pos_ + 1);
            if (end == std::string_view::npos) fail("unterminated quoted name");
            std::string name(expr_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
            return name;
        }
        auto start = pos_;
        while (pos_ < expr_.size() &&
               (std::isalnum(static_cast<unsigned char>(expr_[pos_])) || expr_[pos_] == '_'))
            ++pos_;
        if (start == pos_) fail("a name is missing");
        return std::string(expr_.substr(start, pos_ - start));
    }

    int integer() {
        skipSpace();
        auto start = pos_;
        if (peek('-')) ++pos_;
        while (pos_ < expr_.size() && std::isdigit(static_cast<unsigned char>(expr_[pos_]))) ++pos_;
        if (start == pos_) fail("an index is missing");
        return std::stoi(std::string(expr_.substr(start, pos_ - start)));
    }

    base::Dict literal() {
        auto end = expr_.find('`', pos_ + 1);
        if (end == std::string_view::npos) fail("unterminated literal");
        auto text = expr_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        try {
            // JSON comes first, so `5` is a number and `true` a boolean; text that does not parse,
            // such as `running`, becomes a string.
            return base::Dict::parse(text.begin(), text.end());
        } catch (const base::Dict::parse_error&) {
            return std::string(text);
        }
    }

    // Unlike literal(), this does not try JSON: '5' stays text and does not equal the number 5.
    base::Dict rawString() {
        auto end = expr_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) fail("unterminated text");
        std::string text(expr_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        return text;
    }

    void skipSpace() {
        while (pos_ < expr_.size() && std::isspace(static_cast<unsigned char>(expr_[pos_]))) ++pos_;
    }
    // Skips spaces first, so pos_ can move even when the answer is false.
    bool peek(char c) {
        skipSpace();
        return pos_ < expr_.size() && expr_[pos_] == c;
    }
    bool consume(std::string_view token) {
        skipSpace();
        if (expr_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }
    void expect(char c) {
        if (!peek(c)) fail(fmt::format("'{}' expected", c));
        ++pos_;
    }
    // Being noreturn lets function() end in a call to it without a return value.
    [[noreturn]] void fail(const std::string& why) const {
        throw base::ValueError(fmt::format("cannot read the expression \"{}\" at {}: {}", expr_, pos_, why));
    }

    // Both the text and the data are borrowed and must outlive the evaluator; the result is
    // returned by value.
    std::string_view expr_;
    const base::Dict& data_;
    std::size_t pos_ = 0;
};

}  // namespace

base::Dict search(std::string_view expression, const base::Dict& data) {
    return Evaluator(expression, data).run();
}

}  // namespace cloud::aws::jmespath
