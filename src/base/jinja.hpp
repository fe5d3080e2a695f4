// A small engine for the Jinja2-syntax templates of the data folder: the subset those
// templates use, rendered as Jinja2 renders it with trim_blocks and lstrip_blocks on.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/value.hpp"

namespace base::jinja {

// Every failure of loading or rendering a template.
class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The name is not a file below the loader folder (or leaves it through "..").
class TemplateNotFound : public TemplateError {
public:
    explicit TemplateNotFound(const std::string& name);
};

// What() is "<message> (<template name>, line <n>)".
class TemplateSyntaxError : public TemplateError {
public:
    TemplateSyntaxError(const std::string& message, const std::string& name, int line);
};

// An undefined value used for more than printing, testing or iterating, or a value of the
// wrong kind for an operation (iterating a number, a filter on a map).
class UndefinedError : public TemplateError {
public:
    using TemplateError::TemplateError;
};

struct Node;

// Supported: text; {{ expr }}; {% if %}/{% elif %}/{% else %}/{% endif %};
// {% for x in expr %} and {% for k, v in expr %} ... {% endfor %} with loop.index,
// loop.index0, loop.first, loop.last and loop.length; {# comments #}; "-" on either side of
// a tag. Expressions: names, attributes (a.b), subscripts (a["b"], a[0]), the map methods
// items(), keys() and values(), text, integer and boolean/none literals, parentheses,
// ==, !=, "in", "not in", "~", not, and, or, the tests "is defined", "is none" (each also
// with "not"), and the filters hcl (the text form as an HCL quoted string) and join(sep).
// As in Jinja2: a missing key or attribute is undefined, which prints as nothing and is
// false; the sources' line ends become "\n" and one final line break is dropped.
class Template {
public:
    // TemplateSyntaxError when the source is not in the subset above.
    static Template fromString(const std::string& source, const std::string& name = "<template>");

    // The text with the one template variable `data` bound to data.
    std::string render(const Dict& data) const;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::shared_ptr<const Node> root_;
};

// The template file `name` ("/"-separated, relative to folder), read and parsed anew on every
// call: nothing is cached.
Template load(const std::filesystem::path& folder, const std::string& name);

}  // namespace base::jinja
