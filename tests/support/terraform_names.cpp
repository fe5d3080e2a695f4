// The names a Terraform folder declares and uses, and the check that none of them dangles.
#include "support/terraform_names.hpp"

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/filetree.hpp"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// The names one Terraform folder declares and the names it uses, read from the text the
// writer produces (one block per top-level line "kind ... {" up to the line "}").
struct TerraformNames {
    std::set<std::string> variables, required, assigned, usedVars, locals, usedLocals, outputs;
    std::set<std::string> resources, usedResources, modules;
    std::map<std::string, std::set<std::string>> moduleInputs;  // module -> attributes
    std::map<std::string, std::set<std::string>> usedOutputs;   // module -> outputs
};

// Uses are collected by searching the whole text of each .tf file, declarations by walking it line
// by line. The walk relies on the writer's layout: block headers and closing braces start at
// column 0, and a block's own attributes are indented by exactly two spaces.
TerraformNames namesIn(const fs::path& folder) {
    // Groups 3 and 5 are the labels and group 6 is the closing brace of an empty block. For
    // resource "aws_vpc" "main" { they are aws_vpc, main and unmatched.
    static const std::regex block(
        R"re(^(variable|resource|module|output|locals)( "([^"]+)")?( "([^"]+)")? \{(\})?$)re");
    // Exactly two spaces and then a name: the keys of a nested map or block are indented deeper
    // and do not match.
    static const std::regex attribute(R"(^  ([A-Za-z_][A-Za-z0-9_-]*) +=)");
    static const std::regex assignment(R"(^([A-Za-z_][A-Za-z0-9_-]*) +=)");
    static const std::regex var(R"(\bvar\.([A-Za-z_][A-Za-z0-9_-]*))");
    static const std::regex local(R"(\blocal\.([A-Za-z_][A-Za-z0-9_]*))");
    // The character before the type may be neither a dot nor a word character, so
    // data.aws_vpc.main.id is not taken for a use of a resource, while aws_vpc.main.id gives
    // aws_vpc.main. The dot or bracket after the name is required.
    static const std::regex resource(
        R"((?:^|[^.\w])((?:aws|norvalis)_[a-z0-9_]+)\.([A-Za-z_][A-Za-z0-9_-]*)[\[.])");
    static const std::regex moduleOutput(R"(\bmodule\.([A-Za-z_][A-Za-z0-9_-]*)\.([A-Za-z_][A-Za-z0-9_]*))");
    TerraformNames n;
    auto each = [](const std::regex& re, const std::string& text, auto&& fn) {
        for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) fn(*it);
    };
    for (const auto& [name, text] : fileTree(folder)) {
        if (name.find('/') != std::string::npos) continue;  // the folder's own files only
        if (name.ends_with(".tfvars")) {
            // A .tfvars file holds plain assignments at column 0, so indented lines inside a map
            // or list value are not counted as variables.
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (std::regex_search(line, m, assignment)) n.assigned.insert(m[1]);
            }
        }
        if (!name.ends_with(".tf")) continue;
        each(var, text, [&](const std::smatch& m) { n.usedVars.insert(m[1]); });
        each(local, text, [&](const std::smatch& m) { n.usedLocals.insert(m[1]); });
        each(resource, text,
             [&](const std::smatch& m) { n.usedResources.insert(m[1].str() + "." + m[2].str()); });
        each(moduleOutput, text, [&](const std::smatch& m) { n.usedOutputs[m[1]].insert(m[2]); });
        std::istringstream in(text);
        std::smatch open;
        for (std::string line; std::getline(in, line);) {
            if (!std::regex_match(line, open, block)) continue;
            // Copied out as strings because a label that is absent, as in locals {, then simply
            // becomes empty.
            const std::string kind = open[1], first = open[3], second = open[5];
            bool hasDefault = false;
            // Without this test the loop below would read on after an empty block and swallow the
            // lines of the next one, up to its closing brace.
            const bool empty = open[6].matched;  // "{}" on the line itself
            // Shares the stream with the outer loop, which therefore goes on after the block's
            // closing brace. A nested brace is indented, so it does not end the block.
            for (std::string inner; !empty && std::getline(in, inner) && inner != "}";) {
                std::smatch m;
                if (!std::regex_search(inner, m, attribute)) continue;
                if (m[1] == "default") hasDefault = true;
                // source and providers are settings of the module block itself, not variables of
                // the module.
                if (kind == "module" && m[1] != "source" && m[1] != "providers")
                    n.moduleInputs[first].insert(m[1]);
                if (kind == "locals") n.locals.insert(m[1]);
            }
            if (kind == "variable") {
                n.variables.insert(first);
                // A variable without a default must get its value from outside: variable "region"
                // {} is required, one with a default line is not.
                if (!hasDefault) n.required.insert(first);
            }
            if (kind == "output") n.outputs.insert(first);
            if (kind == "module") n.modules.insert(first);
            if (kind == "resource") n.resources.insert(first + "." + second);
        }
    }
    return n;
}

::testing::AssertionResult subset(const std::set<std::string>& part, const std::set<std::string>& whole,
                                  const std::string& what) {
    // Gathers every missing name before failing, so one run shows them all, as in "undeclared
    // variables: a b".
    std::string missing;
    for (const auto& name : part)
        if (!whole.count(name)) missing += " " + name;
    if (missing.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ":" << missing;
}

}  // namespace

// Every name the account folder and the module use is declared, every variable set is
// declared, and every required one is set.
void expectNoDanglingNames(const fs::path& account, const fs::path& module) {
    // The checks are EXPECT, not ASSERT, so one dangling name does not hide the results of the
    // checks after it.
    const TerraformNames root = namesIn(account), mod = namesIn(module);
    EXPECT_TRUE(subset(root.usedVars, root.variables, "undeclared variables"));
    EXPECT_TRUE(subset(root.assigned, root.variables, "values for undeclared variables"));
    // Only the .tfvars files of the account folder count as values here; a variable with a default
    // may stay unset.
    EXPECT_TRUE(subset(root.required, root.assigned, "variables without a value"));
    EXPECT_TRUE(subset(root.usedResources, root.resources, "undeclared resources"));
    // Each module block of the account folder is held against the same module folder, whatever its
    // name.
    for (const auto& [name, outputs] : root.usedOutputs) {
        EXPECT_TRUE(root.modules.count(name)) << "undeclared module " << name;
        EXPECT_TRUE(subset(outputs, mod.outputs, "undeclared outputs of " + name));
    }
    // Checked both ways: an input must be a variable of the module, and a variable of the module
    // without a default must be among the inputs.
    for (const auto& [name, inputs] : root.moduleInputs) {
        EXPECT_TRUE(subset(inputs, mod.variables, "module inputs the module lacks"));
        EXPECT_TRUE(subset(mod.required, inputs, "module inputs not set by " + name));
    }
    EXPECT_TRUE(subset(mod.usedVars, mod.variables, "undeclared module variables"));
    EXPECT_TRUE(subset(mod.usedLocals, mod.locals, "undeclared locals"));
    EXPECT_TRUE(subset(mod.usedResources, mod.resources, "undeclared module resources"));
}

}  // namespace testsupport
