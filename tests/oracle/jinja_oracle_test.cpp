// Our Jinja2 subset against python3-jinja2 (trim_blocks, lstrip_blocks), on the table its script
// prints: whitespace and expression cases, and the project's own templates.
#include <gtest/gtest.h>

#include <string>

#include "base/jinja.hpp"
#include "base/value.hpp"
#include "support/python.hpp"
#include "test_paths.hpp"

namespace base::jinja {
namespace {

// Renders templates with base::jinja and compares the output with what jinja2 gave for the same
// source and data. The table is built on first use and shared by both tests; it stays null when no
// python3 with jinja2 is found, and both tests then skip. Inline cases may end in an error, which
// outcome() folds into a label, while a project template has to render.
const Dict& table() {
    static const Dict t = [] {
        const std::string python = testsupport::pythonImporting("jinja2");
        if (python.empty()) return Dict();
        return Dict::parse(testsupport::pythonOutput(KELVO_ORACLE_DIR "/jinja_cases.py",
                                                     {KELVO_SOURCE_DATA_DIR "/migration/kelvo/vnet_template"}, python));
    }();
    return t;
}

// Only the kind of error is compared, not its message. Syntax errors are caught first to get their
// own label; an exception of another type escapes and fails the test.
std::string outcome(const std::string& source, const Dict& data) {
    try {
        return "value: " + Template::fromString(source).render(data);
    } catch (const TemplateSyntaxError&) {
        return "error: syntax";
    } catch (const TemplateError&) {
        return "error: render";
    }
}

TEST(JinjaOracle, CasesRenderAlike) {
    if (table().is_null()) GTEST_SKIP() << "no python3 with jinja2";
    ASSERT_FALSE(table().at("cases").empty());
    for (const Dict& c : table().at("cases")) {
        const std::string source = c["source"];
        SCOPED_TRACE(jsonCompact(source));
        // The prefix keeps the outcomes apart: a template that renders the text "error: syntax"
        // gives "value: error: syntax".
        const std::string expected = has(c, "value") ? "value: " + c["value"].get<std::string>()
                                                     : "error: " + c["error"].get<std::string>();
        EXPECT_EQ(outcome(source, table().at("data")), expected);
    }
}

TEST(JinjaOracle, ProjectTemplatesRenderAlike) {
    if (table().is_null()) GTEST_SKIP() << "no python3 with jinja2";
    ASSERT_FALSE(table().at("templates").empty());
    for (const Dict& t : table().at("templates")) {
        const std::string name = t["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(load(KELVO_SOURCE_DATA_DIR "/migration/kelvo/vnet_template", name).render(t["data"]),
                  t["value"].get<std::string>());
    }
}

}  // namespace
}  // namespace base::jinja
