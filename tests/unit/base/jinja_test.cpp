// The template loader and the errors of the Jinja2 subset; the rendering itself is held
// against python3-jinja2 in tests/oracle/jinja_oracle_test.cpp.
#include "base/jinja.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace fs = std::filesystem;

namespace base::jinja {
namespace {

// The parent folder is made first because an ofstream creates a file but no folders. The unnamed
// stream closes at the end of its statement, so the text is on disk before a load that follows.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(JinjaLoad, FindsNamesBelowTheFolderOnly) {
    testsupport::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "templates";
    writeFile(folder / "sub" / "a.tf", "sub {{ data.x }}\n");
    writeFile(fs::path(dir.path()) / "outside.tf", "outside");
    // The file ends in a newline but the result does not: one trailing newline of the template is
    // dropped.
    EXPECT_EQ(load(folder, "sub/a.tf").render({{"x", 1}}), "sub 1");
    EXPECT_EQ(load(folder, "./sub//a.tf").render({{"x", 2}}), "sub 2");
    // outside.tf does exist, so both paths to it are refused for leaving the folder and not for a
    // missing file. The name "sub" is a folder, which is no template either.
    for (const char* name : {"missing.tf", "../outside.tf", "sub/../../outside.tf", "sub", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(load(folder, name), TemplateNotFound);
    }
}

TEST(JinjaLoad, ReadsTheFileAnewOnEveryCall) {
    testsupport::TempDir dir;
    writeFile(fs::path(dir.path()) / "t", "first");
    // A loaded template keeps its own content: rewriting the file below changes what the next load
    // gives, not what this object renders.
    const Template before = load(dir.path(), "t");
    writeFile(fs::path(dir.path()) / "t", "second");
    EXPECT_EQ(load(dir.path(), "t").render({}), "second");
    EXPECT_EQ(before.render({}), "first");
}

TEST(JinjaErrors, SyntaxErrorsNameTheTemplateAndLine) {
    struct Case {
        const char* source;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"a\nb\n{% if data.x %}\nopen", "Jinja was looking for the following tags: 'endif' (t.tf, line 4)"},
             {"a\n{% endfor %}", "Encountered unknown tag 'endfor' (t.tf, line 2)"},
             {"{% include \"x.tf\" %}", "Encountered unknown tag 'include' (t.tf, line 1)"},
             {"\n\n{{ data | upper }}", "no filter named 'upper' (t.tf, line 3)"},
             {"{# never closed", "Missing end of comment tag (t.tf, line 1)"},
             {"{% if data.a %}{% else %}{% elif data.b %}{% endif %}", "Encountered unknown tag 'elif' (t.tf, line 1)"},
         }) {
        SCOPED_TRACE(c.source);
        try {
            Template::fromString(c.source, "t.tf");
            ADD_FAILURE() << "no error";
        } catch (const TemplateSyntaxError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(JinjaErrors, UndefinedValuesFailOnlyWhenUsedBeyondPrinting) {
    // A missing key prints as nothing and loops zero times, while looking inside it or filtering
    // it throws. In the last check the loop gets the key "k", as iterating a mapping does in
    // Jinja2, and that cannot fill two names.
    const Dict data = {{"map", {{"k", "v"}}}};
    EXPECT_EQ(Template::fromString("[{{ data.none }}][{% for x in data.none %}x{% endfor %}]").render(data), "[][]");
    EXPECT_THROW(Template::fromString("{{ data.none.deeper }}").render(data), UndefinedError);
    EXPECT_THROW(Template::fromString("{{ data.none | hcl }}").render(data), UndefinedError);
    EXPECT_THROW(Template::fromString("{{ data.map | hcl }}").render(data), UndefinedError);
    EXPECT_THROW(Template::fromString("{% for a, b in data.map %}{% endfor %}").render(data), UndefinedError);
}

}  // namespace
}  // namespace base::jinja
