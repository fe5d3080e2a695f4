// The route-table copies and CIDRs of a VPC "after apply", on the moto test cloud: the marks a
// seeded copy carries are the module's, the maps found from them drive the association switch
// there and back, and finding them only reads.
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws_associations_fixture.hpp"
#include "base/error.hpp"
#include "base/yaml.hpp"
#include "cloud/aws/real_backend.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/switchkit.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace kelvo {
namespace {

using base::Dict;

// Passes every call on to moto and records its operation.
class Recorder : public cloud::aws::Backend {
public:
    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        {
            // The lock covers the recording and is released before the call is passed on, so a
            // slow call does not hold up other threads or a reader of the list.
            std::lock_guard lock(mutex_);
            operations_.push_back(ctx.operation);
        }
        return real_->invoke(ctx, params);
    }
    // Returns a copy made under the lock, so the caller can walk through it while further calls
    // are recorded.
    std::vector<std::string> operations() const {
        std::lock_guard lock(mutex_);
        return operations_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        operations_.clear();
    }

private:
    std::shared_ptr<cloud::aws::Backend> real_ = cloud::aws::makeRealBackend();
    // Mutable because operations() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> operations_;
};

// plain: copies as discovery writes them without zone affinity. zoned: a controller-managed
// main table and private table copied per zone, the main table also whole.
const char* kWorld = R"(
accounts:
  main:
    regions:
      us-east-1:
        vpcs:
          plain:
            cidr: 10.1.0.0/16
            subnets:
              a1: {cidr: 10.1.1.0/24, az: us-east-1a}
              b1: {cidr: 10.1.3.0/24, az: us-east-1b}
              m1: {cidr: 10.1.6.0/24, az: us-east-1a}
              i1: {cidr: 10.1.7.0/24, az: us-east-1b}
            routeTables:
              main: {main: true, subnets: [m1]}
              private: {subnets: [a1, b1], tags: {Team: net, Name: ignored}}
              main-copy: {copyOf: main}
              private-copy: {copyOf: private}
              spoke-rtb: {tags: {Norvalis-Created-Resource: "true"}}
          zoned:
            cidr: 10.2.0.0/16
            subnets:
              za1: {cidr: 10.2.1.0/24, az: us-east-1a}
              za2: {cidr: 10.2.2.0/24, az: us-east-1a}
              zb1: {cidr: 10.2.3.0/24, az: us-east-1b}
              zb2: {cidr: 10.2.4.0/24, az: us-east-1b}
              zm1: {cidr: 10.2.6.0/24, az: us-east-1a}
            routeTables:
              zmain: {main: true, subnets: [zm1]}
              zprivate: {subnets: [za1, zb1]}
              zmain-copy: {copyOf: zmain}
              zmain-copy-a: {copyOf: zmain, az: us-east-1a}
              zmain-copy-b: {copyOf: zmain, az: us-east-1b}
              zprivate-copy-a: {copyOf: zprivate, az: us-east-1a}
              zprivate-copy-b: {copyOf: zprivate, az: us-east-1b}
)";

using Associations = std::set<std::pair<std::string, std::string>>;

// Seeds kWorld on moto for each test and gives the tests short ways to ask for ids, associations,
// tags and found copies by the names used in kWorld. All EC2 calls of the seeding and of the tests
// are meant to pass through the one Recorder.
class SwitchTrafficMoto : public testsupport::moto::MotoTest {
protected:
    void SetUp() override {
        // The server part of the fixture comes first, as seeding needs it. Aws and SwitchTraffic
        // keep static state that outlives a test, so both are reset before each test as well as
        // after it.
        MotoTest::SetUp();
        Aws::resetForTest();
        SwitchTraffic::resetForTest();
        world = testsupport::world::seed(base::yaml::loadText(kWorld));
        ec2 = std::make_unique<cloud::aws::Client>(world.client("main", "ec2", "us-east-1"));
        // Seeding creates resources through the same backend. Dropping those records leaves just
        // the calls of the test, which the read-only check depends on.
        backend->clear();
    }
    void TearDown() override {
        Aws::resetForTest();
        SwitchTraffic::resetForTest();
        MotoTest::TearDown();
    }

    std::string id(const std::string& kind, const std::string& name) const {
        return world.id("main", kind, name);
    }
    std::string rtb(const std::string& name) const { return id("routeTable", name); }
    cloud::aws::resources::Vpc vpc(const std::string& name) const {
        return cloud::aws::resources::Ec2Resource(*ec2).vpc(id("vpc", name));
    }

    // (route-table name, subnet name or "main") of each association of the VPC.
    Associations associations(const std::string& vpcName) const {
        // Ids of all kinds go into one map from id to name, so tables and subnets can be looked up
        // in the same place.
        std::map<std::string, std::string> names;
        for (const auto& [kind, ids] : world.ids()["main"].items())
            for (const auto& [name, value] : ids.items()) names[value.get<std::string>()] = name;
        Associations out;
        // The call has no filter and returns the tables of both VPCs, so the loop below picks
        // those of the wanted one. An association without a SubnetId is the main association and
        // is entered as "main". For the seeded plain VPC this gives main with "main" and m1, and
        // private with a1 and b1; i1 is absent because it follows the main table without an
        // association of its own.
        const Dict tables = ec2->call("DescribeRouteTables", Dict::object())["RouteTables"];
        for (const Dict& table : tables)
            if (table["VpcId"] == id("vpc", vpcName))
                for (const Dict& a : base::get(table, "Associations", Dict::array()))
                    out.emplace(names[table["RouteTableId"]],
                                a.contains("SubnetId") ? names[a["SubnetId"]] : std::string("main"));
        return out;
    }

    // What one discovery run finds. Going forward, map leads from a table id, with a zone ending
    // such as _B for a zone copy, to the id of the copy. staged lists the tables the subnets are
    // to move to: the copies going forward, the original tables on revert.
    struct Found {
        Dict map = Dict::object();
        Dict assocs = Dict::object();
        Dict mainRtb;
        std::vector<std::string> staged;
    };
    Found discover(bool revert, const std::string& vpcName) {
        Found f;
        auto v = vpc(vpcName);
        std::vector<cloud::aws::resources::Ec2Object> tables;
        // The main table and the staged ids come back as a pair, while map and assocs are filled
        // in place. They start as empty objects, so nothing from an earlier run is mixed in.
        std::tie(f.mainRtb, f.staged) = SwitchTraffic::discoverRoutingTable(
            revert, v, tables, f.map, f.assocs, {{"region", "us-east-1"}});
        return f;
    }

    // The tags of a route table, by key.
    std::map<std::string, std::string> tagsOf(const std::string& name) const {
        const Dict reply = ec2->call("DescribeRouteTables", {{"RouteTableIds", Dict::array({rtb(name)})}});
        std::map<std::string, std::string> out;
        for (const Dict& tag : reply["RouteTables"][0]["Tags"]) out[tag["Key"]] = tag["Value"];
        return out;
    }

    // The order of these members matters: scoped is initialised from backend, so backend must be
    // declared above it. Destruction runs the other way round, so scoped ends while the fixture
    // still holds the recorder.
    std::shared_ptr<Recorder> backend = std::make_shared<Recorder>();
    fakes::aws::ScopedBackend scoped{backend};
    testsupport::world::World world;
    std::unique_ptr<cloud::aws::Client> ec2;
    testsupport::LogCapture log{"kelvo.switchkit"};
};

// The marks of a route-table copy as the VPC module declares them: key -> value expression.
std::map<std::string, std::string> moduleCopyMarks() {
    // The marks are read from the module's own source instead of being listed here, so a mark
    // added or changed there makes the comparison fail until the seeded copies follow.
    std::ifstream in(std::string(KELVO_SOURCE_DATA_DIR) +
                     "/migration/kelvo/module_aws_brownfield_spoke_vpc/main.tf");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    // Each search starts where the last one ended: first the resource header, then the "}, {" that
    // opens the second map of the block, then the "})" that closes it. The text between the last
    // two holds the marks.
    const auto block = all.find("resource \"aws_route_table\" \"norvalis_managed\"");
    const auto marks = all.find("}, {", block);
    const auto end = all.find("})", marks);
    // If the header or the map is not found, the failure is recorded here first; substr then
    // throws, because the start position lies past the end of the text.
    EXPECT_NE(block, std::string::npos);
    EXPECT_NE(marks, std::string::npos);
    std::map<std::string, std::string> out;
    std::istringstream lines(all.substr(marks, end - marks));
    // Matches lines of the form "key" = expression and drops blanks at both ends; lines of another
    // form, such as the opening brace, are passed over. The re delimiter is needed because the
    // pattern itself contains a closing parenthesis followed by a quote, which would end a plain
    // raw string.
    static const std::regex entry(R"re(^\s*"([^"]+)"\s*=\s*(.+?)\s*$)re");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, entry)) out[m[1]] = m[2];
    return out;
}

// What a mark expression of the module gives a copy before the switch.
std::string appliedValue(const std::string& expression, const std::string& key) {
    // Works out by hand the few expressions the marks use: each.key gives the key of the copy, the
    // switch_traffic variable gives false as the switch has not happened yet, and a quoted text
    // gives its content, so "true" in quotes becomes true.
    if (expression == "each.key") return key;
    if (expression == "tostring(var.switch_traffic)") return "false";
    // The length check keeps a lone quote, which is both first and last character, from being cut
    // to a negative length.
    if (expression.size() >= 2 && expression.front() == '"' && expression.back() == '"')
        return expression.substr(1, expression.size() - 2);
    // A new kind of expression fails the test instead of being compared as raw text.
    ADD_FAILURE() << "a mark expression this test does not know: " << expression;
    return {};
}

TEST_F(SwitchTrafficMoto, SeededCopiesCarryExactlyTheModulesMarks) {
    const auto marks = moduleCopyMarks();
    // Without these two checks a parse that found no marks would leave little to compare.
    ASSERT_TRUE(marks.contains("Org_RT"));
    ASSERT_TRUE(marks.contains("Norvalis-Created-Resource"));
    struct Case {
        std::string copy, key;
        std::map<std::string, std::string> ownTags;
    };
    // The key is "org_" and the id of the copied table, with a zone letter added for a zone copy:
    // _B for us-east-1b. private-copy takes over Team from private but has its own Name, so the
    // Name given to private must not show up.
    for (const Case& c : std::vector<Case>{
             {"private-copy", "org_" + rtb("private"), {{"Name", "private-copy"}, {"Team", "net"}}},
             {"zprivate-copy-b", "org_" + rtb("zprivate") + "_B", {{"Name", "zprivate-copy-b"}}},
         }) {
        SCOPED_TRACE(c.copy);
        std::map<std::string, std::string> expected = c.ownTags;
        for (const auto& [mark, expression] : marks) expected[mark] = appliedValue(expression, c.key);
        // Whole maps are compared, so an extra tag on the copy fails just as a missing one does.
        EXPECT_EQ(tagsOf(c.copy), expected);
    }
}

TEST_F(SwitchTrafficMoto, PlainCopiesSwitchThereAndBack) {
    const auto before = associations("plain");
    Found forward = discover(false, "plain");
    EXPECT_EQ(forward.map, (Dict{{rtb("main"), rtb("main-copy")}, {rtb("private"), rtb("private-copy")}}));
    // managed is a text, not a bool. It is "False" here, where the main table has just a whole
    // copy, and "True" for zmain, which is also copied per zone.
    EXPECT_EQ(forward.mainRtb, (Dict{{"id", rtb("main")}, {"managed", "False"}}));
    EXPECT_EQ(forward.staged, (std::vector<std::string>{rtb("main-copy"), rtb("private-copy")}));
    const Dict yaml = {{"import_resources", false}};
    Aws::updateSubnetAssociation(false, *ec2, "us-east-1", "a", id("vpc", "plain"), forward.map,
                                 forward.assocs, yaml);
    EXPECT_EQ(
        associations("plain"),
        (Associations{
            {"main-copy", "main"}, {"main-copy", "m1"}, {"private-copy", "a1"}, {"private-copy", "b1"}}));

    // The way back needs its own discovery, as the associations have moved since the first one.
    Found back = discover(true, "plain");
    EXPECT_EQ(back.mainRtb, forward.mainRtb);  // the main association now sits on the copy
    EXPECT_EQ(back.staged, (std::vector<std::string>{rtb("main"), rtb("private")}));
    Aws::updateSubnetAssociation(true, *ec2, "us-east-1", "a", id("vpc", "plain"), back.map, back.assocs,
                                 yaml);
    EXPECT_EQ(associations("plain"), before);
}

TEST_F(SwitchTrafficMoto, ZoneCopiesSwitchThereAndBack) {
    const auto before = associations("zoned");
    const std::string vpcId = id("vpc", "zoned");
    testing::AccountFolder folder;
    folder.startVpcFile(vpcId);
    // The stored records name the subnets that use the main table. zm1 has the flag true and is
    // associated with zmain in kWorld; za2 and zb2 have false and no association of their own, so
    // the associations of the route tables do not show them.
    folder.storeDiscovery(
        {{"subnetResourceNames", {{vpcId, Dict::object()}}},
         {"mainRtbSubnetAzRecords",
          {{vpcId, Dict::array({testing::azRecord(id("subnet", "zm1"), "us-east-1a", true),
                                testing::azRecord(id("subnet", "za2"), "us-east-1a", false),
                                testing::azRecord(id("subnet", "zb2"), "us-east-1b", false)})}}},
         {"hs_spoke_gw_infos", Dict::object()}});
    Found forward = discover(false, "zoned");
    EXPECT_EQ(forward.mainRtb, (Dict{{"id", rtb("zmain")}, {"managed", "True"}}));
    // One entry for each copy in kWorld: zmain whole, in zone a and in zone b, and zprivate in
    // zone a and in zone b.
    EXPECT_EQ(forward.map.size(), 5u);
    EXPECT_EQ(forward.map[rtb("zprivate") + "_B"], rtb("zprivate-copy-b"));
    auto v = vpc("zoned");
    const Dict yaml = {{"import_resources", false}};
    Aws::updateSubnetAssociationWithAz(false, *ec2, "us-east-1", "a", v, forward.map, forward.assocs, yaml,
                                       forward.mainRtb);
    Aws::updateImplicitSubnetAssociation(false, *ec2, "us-east-1", "a", v, forward.map, yaml,
                                         forward.mainRtb);
    // The main association goes to the whole copy, while subnets go to the copy of their zone. za2
    // and zb2 had no association before and now have one each, with zmain-copy-a and zmain-copy-b,
    // which is what the implicit step adds.
    EXPECT_EQ(associations("zoned"), (Associations{{"zmain-copy", "main"},
                                                   {"zmain-copy-a", "zm1"},
                                                   {"zmain-copy-a", "za2"},
                                                   {"zmain-copy-b", "zb2"},
                                                   {"zprivate-copy-a", "za1"},
                                                   {"zprivate-copy-b", "zb1"}}));

    Found back = discover(true, "zoned");
    EXPECT_EQ(back.mainRtb, forward.mainRtb);
    // Five copies lead back to two tables, so each original is listed once.
    EXPECT_EQ(back.staged, (std::vector<std::string>{rtb("zmain"), rtb("zprivate")}));
    // Going back takes more than moving associations: the ones made for za2 and zb2 must be gone
    // again, or the result would differ from the state before.
    Aws::revertSubnetAssociationWithAz(*ec2, v, back.map, back.assocs);
    EXPECT_EQ(associations("zoned"), before);
}

TEST_F(SwitchTrafficMoto, FindingCopiesAndCidrsOnlyReads) {
    const Dict vpcYaml = base::yaml::loadText(R"(
nrvs_cidr: 10.1.240.0/24
add_vpc_cidr: false
configure_spoke_gw_hs: false
expect_vpc_prefixes: null
allow_vpc_cidrs: null
cleanup_vpc_cidrs: null
)");
    auto plain = vpc("plain");
    const auto record = SwitchTraffic::discoverVpcCidr(*ec2, plain, vpcYaml);
    EXPECT_EQ(record.getVpcCidrsForSnat(), std::vector<std::string>{"10.1.0.0/16"});
    discover(false, "zoned");
    discover(true, "plain");
    // An empty list would let the loop below pass without checking a single call.
    ASSERT_FALSE(backend->operations().empty());
    for (const auto& op : backend->operations()) EXPECT_TRUE(op.starts_with("Describe")) << op;
}

TEST_F(SwitchTrafficMoto, UnknownCidrsStopTheSwitchOfThatVpc) {
    // nrvs_cidr is left out here and set in the loop, so the other settings stay the same for each
    // bad value.
    Dict vpcYaml = base::yaml::loadText(R"(
add_vpc_cidr: false
configure_spoke_gw_hs: false
expect_vpc_prefixes: null
allow_vpc_cidrs: null
cleanup_vpc_cidrs: null
)");
    // Three ways of not giving a usable range: null, an IPv6 range and a text that is no range.
    // Each must end in a ValueError instead of a record with a gap.
    for (const Dict& nrvs : {Dict(), Dict("fd00::/64"), Dict("not a range")}) {
        SCOPED_TRACE(nrvs.dump());
        vpcYaml["nrvs_cidr"] = nrvs;
        auto plain = vpc("plain");
        EXPECT_THROW(SwitchTraffic::discoverVpcCidr(*ec2, plain, vpcYaml), base::ValueError);
    }
}

TEST_F(SwitchTrafficMoto, AVpcWithoutCopiesGivesEmptyMapsAndAnAlert) {
    // This works before a switch because the copies have no associations yet; AWS refuses to
    // delete a route table that is still associated.
    ec2->call("DeleteRouteTable", {{"RouteTableId", rtb("main-copy")}});
    ec2->call("DeleteRouteTable", {{"RouteTableId", rtb("private-copy")}});
    // The marks of real copies start with "org_" before the table id. This value does not, so the
    // table must be skipped with an alert and not be taken as a copy.
    ec2->call("CreateTags", {{"Resources", Dict::array({rtb("spoke-rtb")})},
                             {"Tags", Dict::array({{{"Key", "Org_RT"}, {"Value", "rtb-1_a"}}})}});
    log.clear();
    for (bool revert : {false, true}) {
        Found f = discover(revert, "plain");
        EXPECT_TRUE(f.map.empty());
        EXPECT_TRUE(f.assocs.empty());
        EXPECT_TRUE(f.staged.empty());
        EXPECT_EQ(f.mainRtb["id"], rtb("main"));
    }
    std::vector<std::string> alerts;
    // Lines of other levels are left out, so the test pins the alerts and not the progress
    // messages around them.
    for (const auto& [level, text] : log.lines())
        if (level == base::log::WARNING) alerts.push_back(text);
    const std::string skipped =
        "  **Alert** " + rtb("spoke-rtb") + " carries Org_RT rtb-1_a, which names no route table (skipped)";
    const std::string none = "  **Alert** no route table copies (Org_RT) in " + id("vpc", "plain");
    // Each of the two runs logs the skipped table first and then the lack of copies, which gives
    // the same pair twice.
    EXPECT_EQ(alerts, (std::vector<std::string>{skipped, none, skipped, none}));
}

}  // namespace
}  // namespace kelvo
