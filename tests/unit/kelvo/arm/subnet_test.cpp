// The Azure subnet record: its azurerm_subnet block, service-name letter case, tags, and the
// import and state-removal lines as a shell runs them.
#include "kelvo/arm/subnet.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/textfile.hpp"
#include "support/hcl.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace kelvo::arm {
namespace {

namespace fs = std::filesystem;
using base::Dict;

// The parts go into the id unescaped, so the tests can put dots, brackets and shell characters
// into it.
std::string subnetId(const std::string& rg, const std::string& vnet, const std::string& name) {
    return "/subscriptions/0000-1111/resourceGroups/" + rg + "/providers/Microsoft.Network/virtualNetworks/" + vnet +
           "/subnets/" + name;
}

// A subnet document as Azure lists it; properties are set over a single prefix and a policy.
Subnet subnet(const std::string& vnet, const std::string& name, const Dict& properties = Dict::object(),
              const std::string& rg = "rg-1") {
    // A property given as null overwrites the default with null and does not remove the key. That
    // is how the tests take away the single prefix or the policy.
    Dict props = {{"addressPrefix", "10.1.0.0/24"}, {"privateEndpointNetworkPolicies", "Disabled"}};
    for (const auto& [key, value] : properties.items()) props[key] = value;
    return Subnet(cloud::azure::Subnet({{"id", subnetId(rg, vnet, name)}, {"name", name}, {"properties", props}}));
}

// The delegation's own name and the service it delegates to are separate fields, and the list of
// actions may be empty.
Dict delegation(const std::string& name, const std::string& service, const Dict& actions) {
    return {{"name", name}, {"properties", {{"serviceName", service}, {"actions", actions}}}};
}

Dict endpoints(std::initializer_list<const char*> services) {
    // Starting from an array keeps the result a list even when no service is given.
    Dict list = Dict::array();
    for (const char* service : services) list.push_back({{"service", service}, {"locations", {"*"}}});
    return list;
}

std::string hclOf(const Subnet& s, int ident = 0) {
    std::ostringstream out;
    s.toHcl(out, ident);
    return out.str();
}

// Every shape of block, one after the other, against the golden file and the HCL2 parser.
TEST(ArmSubnet, BlocksMatchTheGoldenFileAndParse) {
    // The last name holds a quote, both template openers and a final backslash. The second subnet
    // gives the list of prefixes its only chance to be used, as its single prefix is null.
    std::vector<Subnet> subnets = {
        // A single prefix wins over the list.
        subnet("vnet-1", "app", {{"addressPrefixes", {"10.9.0.0/24"}}}),
        // Only a list; a null policy leaves its line out.
        subnet("vnet-1", "data",
               {{"addressPrefix", nullptr}, {"addressPrefixes", {"10.1.1.0/24", "10.1.2.0/24"}},
                {"privateEndpointNetworkPolicies", nullptr}, {"serviceEndpoints", endpoints({"microsoft.storage"})}}),
        // Lower case mapped, canonical and unknown services kept as given.
        subnet("vnet-1", "web",
               {{"serviceEndpoints", endpoints({"microsoft.keyvault", "Microsoft.Storage", "microsoft.unknown"})}}),
        subnet("vnet-1", "delegated",
               {{"delegations",
                 {delegation("aks", "microsoft.containerservice/managedclusters", Dict::array()),
                  delegation("kusto", "microsoft.kusto/clusters",
                             {"microsoft.network/virtualnetworks/subnets/join/action"}),
                  delegation("microsoft.sql/servers", "Microsoft.Sql/managedInstances",
                             {"Microsoft.Network/virtualNetworks/subnets/join/action",
                              "microsoft.network/virtualnetworks/subnets/preparenetworkpolicies/action"})}}}),
        // Dots become "_" in the resource name only.
        subnet("vnet.a", "sub.b-1", {{"privateEndpointNetworkPolicies", "Enabled"}}),
        // Names that would break out of an HCL string.
        subnet("vnet-1", "q\"${x}%{y}\\"),
    };
    std::string text;
    for (auto& s : subnets) {
        // The alias has to be set before the block is written, because the provider line is built
        // from it at that moment.
        s.setProvider("prod");
        text += hclOf(s);
    }
    EXPECT_EQ(text, base::textfile::read(KELVO_TEST_FIXTURES "/arm_records/subnets.tf"));
    // The golden file only fixes the bytes. The parser shows that those bytes, and so the file,
    // are valid HCL.
    EXPECT_TRUE(testsupport::isValidHcl2(text));
}

TEST(ArmSubnet, EveryLineOfTheBlockTakesTheIndentButTheClosingBlankLine) {
    Subnet s = subnet("vnet-1", "app", {{"serviceEndpoints", endpoints({"microsoft.sql"})}});
    // The block without an indent serves as the model, so this test doesn't repeat the golden
    // text.
    const std::string flat = hclOf(s), indented = hclOf(s, 2);
    std::string expected;
    std::istringstream lines(flat);
    // A line such as "}" gains two spaces, while an empty line stays empty. The block ends in
    // "}\n\n", so getline gives the closing blank line as one last empty string, and it is kept.
    for (std::string line; std::getline(lines, line);) expected += (line.empty() ? "" : "  ") + line + "\n";
    EXPECT_EQ(indented, expected);
    EXPECT_TRUE(indented.ends_with("  }\n\n"));
    // A negative indent counts as zero.
    EXPECT_EQ(hclOf(s, -3), flat);
}

TEST(ArmSubnet, RecordFieldsComeFromTheIdAndNames) {
    // The group and VNet names come out of the id as they stand, dots and brackets included. Only
    // the resource name is changed: "vnet.a" and "c.d" are joined with "_" and their dots
    // replaced, giving vnet_a_c_d.
    const Subnet s = subnet("vnet.a", "c.d", Dict::object(), "rg(prod)");
    EXPECT_EQ(s.rgName, "rg(prod)");
    EXPECT_EQ(s.vnetName, "vnet.a");
    EXPECT_EQ(s.resourceName, "vnet_a_c_d");
    EXPECT_EQ(s.getId(), subnetId("rg(prod)", "vnet.a", "c.d"));
    EXPECT_TRUE(s.isPublic);
    // Properties without endpoints or delegations give empty lists, not an error.
    EXPECT_TRUE(s.serviceEndpoints.empty());
    EXPECT_TRUE(s.delegations.empty());

    // This id stops at the provider, so there is no VNet to read from it, and that is a
    // ValueError. A document without a name is a KeyError even though its id ends in the subnet's
    // name: the name is not taken from there.
    const Dict shortId = {{"id", "/subscriptions/s/resourceGroups/rg/providers/x"}, {"name", "n"}};
    EXPECT_THROW(Subnet{cloud::azure::Subnet(shortId)}, base::ValueError);
    const Dict nameless = {{"id", subnetId("rg", "v", "n")}};
    EXPECT_THROW(Subnet{cloud::azure::Subnet(nameless)}, base::KeyError);
}

TEST(ArmSubnet, SymbolsMapOnlyTheirLowerCaseForm) {
    struct Case {
        // A reference, so the case looks into the class's own table and not into a copy.
        const Subnet::SymbolTable& table;
        std::string symbol, expected;
    };
    // The lookup is exact, and a symbol that isn't a key comes back as given, so
    // "Microsoft.storage" keeps its small s. The canonical letter case is whatever the table
    // holds: kusto stays lower case after "Microsoft." while Netapp gets a capital.
    for (const Case& c : std::vector<Case>{
             {Subnet::SERVICE_ENDPOINT, "microsoft.storage", "Microsoft.Storage"},
             {Subnet::SERVICE_ENDPOINT, "Microsoft.storage", "Microsoft.storage"},
             {Subnet::SERVICE_ENDPOINT, "MICROSOFT.STORAGE", "MICROSOFT.STORAGE"},
             {Subnet::SERVICE_ENDPOINT, "microsoft.unknown", "microsoft.unknown"},
             {Subnet::SERVICE_ACTION, "microsoft.network/virtualnetworks/subnets/join/action",
              "Microsoft.Network/virtualNetworks/subnets/join/action"},
             {Subnet::SERVICE_NAME, "microsoft.kusto/clusters", "Microsoft.kusto/clusters"},
             {Subnet::SERVICE_NAME, "microsoft.netapp/volumes", "Microsoft.Netapp/volumes"},
             {Subnet::SERVICE_NAME, "microsoft.storage", "microsoft.storage"},  // another table's key
         }) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(Subnet::getTfSymbol(c.table, c.symbol), c.expected);
    }
    // These counts have to be changed together with the tables, so an entry can't be added or lost
    // unnoticed.
    EXPECT_EQ(Subnet::SERVICE_NAME.size(), 27u);
    EXPECT_EQ(Subnet::SERVICE_ACTION.size(), 5u);
    EXPECT_EQ(Subnet::SERVICE_ENDPOINT.size(), 9u);
}

TEST(ArmSubnet, LaterTagsWinAndListedKeysAreLeftAlone) {
    Subnet s = subnet("vnet-1", "app");
    // Keys in this list are skipped when tags are added: "owner" below never reaches the tags. The
    // pairs are applied in order, so "env" first becomes "a" and then "b".
    s.tagKeyList = {"owner"};
    s.addAdditonalTags(Dict::array({{{"Key", "env"}, {"Value", "a"}},
                                    {{"Key", "owner"}, {"Value", "x"}},
                                    {{"Key", "env"}, {"Value", "b"}}}));
    EXPECT_EQ(base::jsonCompact(s.tags), R"({"env": "b"})");
    // The second pair has no value and throws, but the first has been applied by then. Tags added
    // before a failure stay, as the next check shows.
    EXPECT_THROW(s.addAdditonalTags(Dict::array({{{"Key", "cost"}, {"Value", "1"}}, {{"Key", "lost"}}})), base::KeyError);
    EXPECT_EQ(base::jsonCompact(s.tags), R"({"env": "b", "cost": "1"})");
    // Adding tags doesn't extend the list, which is why the second "env" could replace the first.
    EXPECT_EQ(s.tagKeyList, std::vector<std::string>{"owner"});
}

TEST(ArmSubnet, RefusesWhatWouldBreakTheBlock) {
    struct Case {
        const char* what;
        std::string provider;
        Dict properties;
    };
    // With the line break, "count = 0" would become an attribute of its own in the block. With the
    // dot, the provider would read as azurerm.a.b, one level too deep. The last case has neither a
    // single prefix nor a list.
    for (const Case& c : std::vector<Case>{
             {"provider alias with a line break", "prod\n  count = 0", Dict::object()},
             {"provider alias with a dot", "a.b", Dict::object()},
             {"no prefix at all", "prod", {{"addressPrefix", nullptr}}},
         }) {
        SCOPED_TRACE(c.what);
        Subnet s = subnet("vnet-1", "app", c.properties);
        // Neither the constructor nor this setter refuses anything here. The error comes only when
        // the block is written.
        s.setProvider(c.provider);
        EXPECT_THROW(hclOf(s), base::ValueError);
    }
    // An alias never set is written as the bare "azurerm.", as the holder is to set it first.
    EXPECT_NE(hclOf(subnet("vnet-1", "app")).find("  provider = azurerm.\n}\n"), std::string::npos);
}

// The lines run under bash against a terraform stub that records each argument on its own line.
TEST(ArmSubnet, ImportAndUndoLinesReachTerraformAsTheIntendedWords) {
    testsupport::TempDir dir;
    const fs::path bin = fs::path(dir.path()) / "bin";
    fs::create_directories(bin);
    // One argument per line makes a wrongly split or joined word visible. The stub appends, so the
    // import and the state removal end up in one record.
    base::textfile::replace(bin / "terraform", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$RECORD\"\n");
    // The stub needs the execute permission, or the shell couldn't run it from PATH.
    fs::permissions(bin / "terraform", fs::perms::owner_all);
    struct Case {
        std::string rg, vnet, name;
    };
    // Each case would break a different kind of quoting: brackets fail in bare words, a single
    // quote ends a single-quoted word, and $( ) and backticks still run inside double quotes.
    for (const Case& c : std::vector<Case>{
             {"rg(prod)", "vnet.a", "app"},
             {"rg-1", "vnet-1", "x';touch pwned;'"},
             {"$(touch pwned)", "`touch pwned`", "a b&&c|d"},
         }) {
        SCOPED_TRACE(c.rg + " " + c.vnet + " " + c.name);
        const Subnet s = subnet(c.vnet, c.name, Dict::object(), c.rg);
        std::ostringstream script;
        s.toTfImport(script, 4);
        s.toUndoTfimport(script, 4);
        // The first space comes at position 9, right after "terraform", although an indent of 4
        // was asked for.
        EXPECT_EQ(script.str().find(' '), std::string("terraform").size());  // no indent
        base::textfile::replace(dir.file("run.sh"), script.str());
        // The stub appends to this file, so the lines of the case before would otherwise be read
        // again.
        fs::remove(dir.file("record"));
        // The run starts in the temporary directory, so a stray touch would leave its file where
        // the last check looks. The stub's directory comes first in PATH, ahead of any installed
        // terraform.
        const std::string run = "cd '" + dir.path() + "' && PATH='" + bin.string() + ":/usr/bin:/bin' RECORD='" +
                                dir.file("record") + "' bash run.sh";
        // A script that bash can't parse, or whose last command fails, ends the test here before
        // the record is read.
        ASSERT_EQ(std::system(run.c_str()), 0);
        const std::string address = "azurerm_subnet." + s.resourceName;
        // Three words for each command: import, address and id, then state, rm and address. The id
        // has to stay on one line even when its names hold spaces.
        EXPECT_EQ(dir.read("record"), "import\n" + address + "\n" + s.getId() + "\nstate\nrm\n" + address + "\n");
        EXPECT_FALSE(fs::exists(dir.file("pwned")));
    }
}

}  // namespace
}  // namespace kelvo::arm
