// Our $-substitution against Python's string.Template.substitute, on the table its script prints.
#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "base/template.hpp"
#include "base/value.hpp"
#include "support/python.hpp"
#include "test_paths.hpp"

namespace base::tmpl {
namespace {

// Runs the table's texts through substitute() and folds the outcome, be it a value, a missing key
// or a malformed text, into one labelled string for comparison with Python's.
TEST(TemplateOracle, SubstituteAgrees) {
    const Dict table = Dict::parse(testsupport::pythonOutput(KELVO_ORACLE_DIR "/template_cases.py"));
    const Dict& values = table.at("values");
    ASSERT_FALSE(table.at("cases").empty());
    for (const Dict& c : table.at("cases")) {
        const std::string text = c["text"];
        SCOPED_TRACE(jsonCompact(text));
        std::string ours;
        try {
            ours = "value: " + substitute(text, values);
        } catch (const KeyError& e) {
            ours = "key_error: " + e.key();
        } catch (const ValueError& e) {
            ours = std::string("value_error: ") + e.what();
        }
        // The labels are also the table's member names. If we return a value where Python raised a
        // KeyError, the strings differ from the label on, even when the rest is equal.
        for (const char* kind : {"value", "key_error", "value_error"}) {
            if (has(c, kind)) {
                EXPECT_EQ(ours, std::string(kind) + ": " + c[kind].get<std::string>());
            }
        }
    }
}

}  // namespace
}  // namespace base::tmpl
