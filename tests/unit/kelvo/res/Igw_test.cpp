/*
 * Checks how an internet gateway description becomes Terraform import and undo commands. The
 * constructor takes the gateway's id and tags and the VPC id; the two writers then build one
 * script line each, naming the resource after the VPC. Ids are checked when a line is written, not
 * at construction, and an import is logged only once its line is out.
 */
#include "kelvo/res/Igw.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/logcapture.hpp"

namespace kelvo::res {
namespace {

using base::log::INFO;
using Lines = std::vector<std::pair<int, std::string>>;

base::Dict gateway(const std::string& id, base::Dict tags = base::Dict::array()) {
    return {{"InternetGatewayId", id}, {"Tags", std::move(tags)}, {"Attachments", base::Dict::array()}};
}

TEST(Igw, TagsBecomeAKeyToValueMapInListOrder) {
    const Igw igw(gateway("igw-2", {{{"Key", "Name"}, {"Value", "a"}},
                                    {{"Key", "env"}, {"Value", "prod"}},
                                    {{"Key", "Name"}, {"Value", "b"}}}),
                  "vpc-1");
    // Name occurs twice: the later value b wins, but the key keeps its first place, ahead of env.
    EXPECT_EQ(base::jsonCompact(igw.tags), R"({"Name": "b", "env": "prod"})");
    EXPECT_EQ(igw.vpcId, "vpc-1");
    EXPECT_EQ(igw.igwId, "igw-2");

    EXPECT_EQ(Igw(gateway("igw-2"), "vpc-1").tags, base::Dict::object());
    // Missing tags are treated like an empty list, whereas a missing gateway id throws.
    EXPECT_EQ(Igw(base::Dict{{"InternetGatewayId", "igw-2"}}, "vpc-1").tags, base::Dict::object());
    EXPECT_THROW(Igw(base::Dict{{"Tags", base::Dict::array()}}, "vpc-1"), base::KeyError);
}

TEST(Igw, WritesImportAndUndoLinesAndLogsEachImport) {
    testsupport::LogCapture res("res");
    const Igw igw(gateway("igw-0123456789abcdef0", {{{"Key", "Name"}, {"Value", "x y"}}}), "vpc-1");
    std::ostringstream script;
    igw.toTfImport(script);
    igw.toTfImport(script, 4);  // indentation never applies to script lines
    EXPECT_EQ(script.str(),
              "terraform import aws_internet_gateway.igw-vpc-1 igw-0123456789abcdef0\n"
              "terraform import aws_internet_gateway.igw-vpc-1 igw-0123456789abcdef0\n");
    EXPECT_EQ(res.lines(), (Lines{{INFO, "  imported igw: igw-0123456789abcdef0"},
                                  {INFO, "  imported igw: igw-0123456789abcdef0"}}));

    res.clear();
    std::ostringstream undo;
    igw.toUndoTfImport(undo, 4);
    EXPECT_EQ(undo.str(), "terraform state rm aws_internet_gateway.igw-vpc-1\n");
    // Undo lines are not logged, unlike imports.
    EXPECT_EQ(res.lines(), Lines{});
}

// The ids go unquoted into shell commands, so blanks, quotes, newlines and substitutions must be
// refused, as must a wrong prefix or an empty id.
TEST(Igw, RefusesIdsThatAreNotOfTheAwsFormBeforeWritingAnything) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"vpc-1; rm -rf ~", "igw-2"},
        {"vpc-1", "igw-2 $(id)"},
        {"vpc-1", "igw-2\nterraform destroy"},
        {"vpc-'1'", "igw-2"},
        {"vpc-", "igw-2"},
        {"vpc-1", "IGW-2"},
        {"subnet-1", "igw-2"},
        {"vpc-1", ""},
    };
    for (const auto& [vpcId, igwId] : cases) {
        SCOPED_TRACE(vpcId + " / " + igwId);
        testsupport::LogCapture res("res");
        const Igw igw(gateway(igwId), vpcId);
        std::ostringstream script;
        EXPECT_THROW(igw.toTfImport(script), base::ValueError);
        EXPECT_THROW(igw.toUndoTfImport(script), base::ValueError);
        EXPECT_EQ(script.str(), "");
        EXPECT_EQ(res.lines(), Lines{});
    }
}

TEST(Igw, LogsNoImportWhenTheScriptCannotBeWritten) {
    testsupport::LogCapture res("res");
    const Igw igw(gateway("igw-2"), "vpc-1");
    std::ostringstream script;
    // A stream marked bad ignores further output, which stands in for a failed write such as a
    // full disk.
    script.setstate(std::ios::badbit);
    EXPECT_THROW(igw.toTfImport(script), std::runtime_error);
    EXPECT_EQ(res.lines(), Lines{});
}

}  // namespace
}  // namespace kelvo::res
