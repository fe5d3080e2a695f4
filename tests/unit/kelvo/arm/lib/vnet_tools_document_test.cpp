// The classic network configuration document: XML in and out, and the builders that edit it.
#include <sstream>

#include <gmock/gmock.h>
#include <pugixml.hpp>

#include "base/error.hpp"
#include "support/logcapture.hpp"
#include "unit/kelvo/arm/lib/vnet_tools_fixture.hpp"

namespace kelvo::arm::lib::testing {
namespace {

using base::Dict;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// Checks that documentFromXml and get_xml_from_json undo each other up to whitespace, then the
// builders that make one site, and last the functions that add and remove sites in place. All of
// them share one shape: "@" keys are attributes, "#text" is text beside attributes, an empty
// element is null, one child is a bare value and repeated children are a list. Since the reader
// yields null or a bare value where the builders use lists, the add and remove tests feed in those
// forms too. The failure tests for editing compare the whole document before and after.
const std::string kNs = std::string(kNetworkConfigurationNamespace);

// The XML with the layout between elements taken out, for comparing up to whitespace.
std::string withoutLayout(const std::string& xml) {
    pugi::xml_document doc;
    // By default pugixml drops text nodes made of whitespace alone, so parsing already removes the
    // indentation, and format_raw adds none back. An element written with a start and an end tag
    // around blanks therefore comes out the same as one closed in a single tag.
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// Wraps a fragment in the two outer elements. documentOf() does the same for a Dict, so a fragment
// passed here and its JSON passed there describe the same document.
std::string configuration(const std::string& inner) {
    return "<NetworkConfiguration xmlns=\"" + kNs + "\">\n  <VirtualNetworkConfiguration>\n" + inner +
           "\n  </VirtualNetworkConfiguration>\n</NetworkConfiguration>";
}

Dict documentOf(const Dict& sites) {
    return {{"NetworkConfiguration", {{"@xmlns", kNs}, {"VirtualNetworkConfiguration", sites}}}};
}

// Each case goes both ways: the XML is read and compared with the JSON, then the result is written
// and compared with the XML it came from. The cases cover how the number of children changes the
// shape: no subnets give null, one gives a bare object, two give a list.
TEST(VnetToolsDocument, XmlReadsByTheConversionRulesAndWritesBackTheSame) {
    struct Case {
        std::string name;
        std::string xml;
        std::string sites;  // JSON of what the reader makes of VirtualNetworkConfiguration
    };
    for (const Case& c : std::vector<Case>{
             {"no sites: the empty element is null", configuration("<VirtualNetworkSites/>"),
              R"({"VirtualNetworkSites": null})"},
             {"no sites, written with an end tag",
              configuration("<VirtualNetworkSites>\n  </VirtualNetworkSites>"),
              R"({"VirtualNetworkSites": null})"},
             {"one site with one subnet and one prefix: bare values", configuration(R"(<VirtualNetworkSites>
    <VirtualNetworkSite name="v1" Location="East US">
      <AddressSpace><AddressPrefix>10.0.0.0/16</AddressPrefix></AddressSpace>
      <Subnets><Subnet name="a"><AddressPrefix>10.0.1.0/24</AddressPrefix></Subnet></Subnets>
    </VirtualNetworkSite>
  </VirtualNetworkSites>)"),
              R"({"VirtualNetworkSites": {"VirtualNetworkSite": {"@name": "v1", "@Location": "East US",
                  "AddressSpace": {"AddressPrefix": "10.0.0.0/16"},
                  "Subnets": {"Subnet": {"@name": "a", "AddressPrefix": "10.0.1.0/24"}}}}})"},
             {"two sites, two prefixes, two subnets and none: lists", configuration(R"(<VirtualNetworkSites>
    <VirtualNetworkSite name="v1" Location="East US">
      <AddressSpace><AddressPrefix>10.0.0.0/16</AddressPrefix><AddressPrefix>10.9.0.0/16</AddressPrefix></AddressSpace>
      <Subnets>
        <Subnet name="a"><AddressPrefix>10.0.1.0/24</AddressPrefix></Subnet>
        <Subnet name="b"><AddressPrefix>10.0.2.0/24</AddressPrefix></Subnet>
      </Subnets>
    </VirtualNetworkSite>
    <VirtualNetworkSite name="v2" Location="West US">
      <AddressSpace><AddressPrefix>10.1.0.0/16</AddressPrefix></AddressSpace><Subnets/>
    </VirtualNetworkSite>
  </VirtualNetworkSites>)"),
              R"({"VirtualNetworkSites": {"VirtualNetworkSite": [
                  {"@name": "v1", "@Location": "East US",
                   "AddressSpace": {"AddressPrefix": ["10.0.0.0/16", "10.9.0.0/16"]},
                   "Subnets": {"Subnet": [{"@name": "a", "AddressPrefix": "10.0.1.0/24"},
                                          {"@name": "b", "AddressPrefix": "10.0.2.0/24"}]}},
                  {"@name": "v2", "@Location": "West US",
                   "AddressSpace": {"AddressPrefix": "10.1.0.0/16"}, "Subnets": null}]}})"},
             {"unknown elements and attributes travel, text beside attributes too",
              configuration(R"(<Dns><DnsServers><DnsServer name="d1" IPAddress="10.0.0.4"/></DnsServers></Dns>
    <LocalNetworkSites>
      <LocalNetworkSite name="on-prem"><VPNGatewayAddress>203.0.113.9</VPNGatewayAddress></LocalNetworkSite>
    </LocalNetworkSites>
    <VirtualNetworkSites>
      <VirtualNetworkSite name="v&amp;1" Location="East US" AffinityGroup="">
        <Label lang="en">R&amp;D &lt;test&gt;</Label>
        <AddressSpace><AddressPrefix>10.0.0.0/16</AddressPrefix></AddressSpace>
        <Gateway><ConnectionsToLocalNetwork><LocalNetworkSiteRef name="on-prem"/></ConnectionsToLocalNetwork></Gateway>
      </VirtualNetworkSite>
    </VirtualNetworkSites>)"),
              R"({"Dns": {"DnsServers": {"DnsServer": {"@name": "d1", "@IPAddress": "10.0.0.4"}}},
                  "LocalNetworkSites": {"LocalNetworkSite": {"@name": "on-prem", "VPNGatewayAddress": "203.0.113.9"}},
                  "VirtualNetworkSites": {"VirtualNetworkSite": {"@name": "v&1", "@Location": "East US",
                    "@AffinityGroup": "", "Label": {"@lang": "en", "#text": "R&D <test>"},
                    "AddressSpace": {"AddressPrefix": "10.0.0.0/16"},
                    "Gateway": {"ConnectionsToLocalNetwork": {"LocalNetworkSiteRef": {"@name": "on-prem"}}}}}})"},
         }) {
        SCOPED_TRACE(c.name);
        const Dict document = documentFromXml(c.xml);
        const Dict expected = documentOf(Dict::parse(c.sites));
        EXPECT_EQ(document.dump(), expected.dump());  // key order too
        const std::string written = get_xml_from_json(document);
        // Checked on the raw text, because withoutLayout() would hide a declaration in front of
        // the root or a missing line break after it.
        EXPECT_THAT(written, StartsWith("<NetworkConfiguration xmlns=\"" + kNs + "\">\n"));
        // Comparing with the source XML shows any element or attribute lost on the way. It also
        // covers escaping: "v&amp;1" is read as "v&1" and has to be written escaped again to
        // match.
        EXPECT_EQ(withoutLayout(written), withoutLayout(c.xml));
    }
}

// The prefix stays part of the key, giving "@xmlns:xsd". The extra attribute stands before xmlns,
// and as the comparison is on text, the writer has to keep that order.
TEST(VnetToolsDocument, RootAttributesBeyondTheNamespaceTravel) {
    const std::string xml = "<NetworkConfiguration xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\"" +
                            kNs + "\"><VirtualNetworkConfiguration/></NetworkConfiguration>";
    const Dict document = documentFromXml(xml);
    EXPECT_EQ(document["NetworkConfiguration"]["@xmlns:xsd"], "http://www.w3.org/2001/XMLSchema");
    EXPECT_EQ(withoutLayout(get_xml_from_json(document)), withoutLayout(xml));
}

TEST(VnetToolsDocument, ByteOrderMarkDeclarationAndLineEndsAreNoContent) {
    // Line breaks stand after the declaration and inside the configuration. Had one been kept as
    // text, the document would hold more than the single null entry expected below.
    const std::string body = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n" +
                             configuration("<VirtualNetworkSites/>\r\n");
    EXPECT_EQ(documentFromXml(body), documentOf({{"VirtualNetworkSites", nullptr}}));
}

// The texts fail for different reasons: nothing at all, plain text, tags that do not match, two
// roots, text after the root, and a declaration without a root. Two roots need a check of their
// own wherever pugixml does the parsing, since it loads them without an error.
TEST(VnetToolsDocument, WhatIsNoXmlIsRefused) {
    for (const std::string text :
         {"", "ResourceNotFound", "<a><b></a>", "<a/><b/>", "<a/>text", "<?xml version=\"1.0\"?>"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(documentFromXml(text), base::ValueError);
    }
    // These 100000 nested elements are well-formed, so it is the depth that is refused. The reader
    // has to answer with a ValueError instead of recursing until the stack runs out.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    EXPECT_THROW(documentFromXml(deep), base::ValueError);
}

// A document needs exactly one root, which rules out the empty object, two keys, a list under the
// root key and a list at the top. Numbers, booleans and lists inside lists are not turned into
// text, an attribute can be neither null nor an object, and names must be valid in XML: no space,
// no "<", not empty, no digit in front.
TEST(VnetToolsDocument, ValuesWithoutXmlFormAreRefused) {
    for (const Dict& document : std::vector<Dict>{
             Dict::object(),
             {{"A", nullptr}, {"B", nullptr}},
             {{"A", {nullptr, nullptr}}},
             {{"A", {{"n", 1}}}},
             {{"A", {{"n", true}}}},
             {{"A", {{"n", Dict::array({Dict::array({"x"})})}}}},
             {{"A", {{"@n", nullptr}}}},
             {{"A", {{"@n", {{"x", "y"}}}}}},
             {{"A", {{"bad name", "x"}}}},
             {{"A", {{"", "x"}}}},
             {{"A", {{"a<b", "x"}}}},
             {{"1A", nullptr}},
             Dict::array({"A"}),
         }) {
        SCOPED_TRACE(document.dump());
        // The writer fails with TypeError where the reader fails with ValueError, so a caller can
        // tell a bad value from unreadable text.
        EXPECT_THROW(get_xml_from_json(document), base::TypeError);
    }
}

// The utf-8 declaration as spelled in the byte order mark test has 38 characters, and a single
// line feed makes 39. A carriage return as well would make 40.
TEST(VnetToolsDocument, HeaderIsTheDeclarationAndItsLineBreak) { EXPECT_EQ(get_xml_header_length(), 39U); }

// An empty site list is written as an empty element, and the reader turns such an element into
// null. The list is therefore not a list any more after a round trip, which is one reason why
// add_one_vnet_json has to accept null.
TEST(VnetToolsDocument, EmptyDocumentsAreFreshAndWriteAnEmptySiteElement) {
    Dict first = get_empty_vnet_json();
    const Dict second = get_empty_vnet_json();
    // The edit comes after both documents exist, so if they shared any data the new site would
    // show up in the second one.
    add_one_vnet_json(first, {{"@name", "v1"}});
    EXPECT_EQ(second, documentOf({{"VirtualNetworkSites", {{"VirtualNetworkSite", Dict::array()}}}}));
    // Compares the exact text: tabs for indentation, a blank before the closing slash, and a line
    // feed at the end.
    EXPECT_EQ(get_xml_from_json(second), "<NetworkConfiguration xmlns=\"" + kNs +
                                             "\">\n"
                                             "\t<VirtualNetworkConfiguration>\n"
                                             "\t\t<VirtualNetworkSites />\n"
                                             "\t</VirtualNetworkConfiguration>\n"
                                             "</NetworkConfiguration>\n");
}

// ---- builders --------------------------------------------------------------------------

const Dict kSubnetEntries = {{{"name", "front"}, {"AddressPrefix", "10.10.1.0/24"}, {"role", "not read"}},
                             {{"name", "back"}, {"AddressPrefix", "10.10.2.0/24"}}};

TEST(VnetToolsBuilders, BothBuildersMakeOneSiteShapeAndDifferInNameAndLog) {
    // Has to exist before the first build, because the decorating builder reads quorrel_ip from
    // its settings.
    ScopedHarness harness({{"quorrel_ip", "10.1.2.3"}});
    auto& logger = base::log::getLogger("kelvo.test.vnet_tools");
    testsupport::LogCapture capture("kelvo.test.vnet_tools");
    struct Case {
        std::string name;
        std::function<Dict(const Dict& subnets)> build;
        std::string siteName;
    };
    for (const Case& c : std::vector<Case>{
             {"decorating builder, bare name",
              [](const Dict& s) {
                  return form_new_vnet_json_with_vnet_name("test1", "East US", "10.10.0.0/16", s);
              },
              "test1---10-1-2-3"},
             {"decorating builder, decorated name",
              [](const Dict& s) {
                  return form_new_vnet_json_with_vnet_name("test1---9-9-9-9", "East US", "10.10.0.0/16", s);
              },
              "test1---9-9-9-9"},
             {"builder of the name as given",
              [&](const Dict& s) {
                  return form_new_vnet_json_with_vnet_name_with_local_ip(logger, "test1", "East US",
                                                                         "10.10.0.0/16", s);
              },
              "test1"},
         }) {
        SCOPED_TRACE(c.name);
        // The count of one matters most: a built site keeps a single subnet in a list, while the
        // reader would give a bare object. With none, the list is empty and not null.
        for (std::size_t count : {0U, 1U, 2U}) {
            Dict entries = Dict::array();
            for (std::size_t i = 0; i < count; ++i) entries.push_back(kSubnetEntries[i]);
            const Dict site = c.build(entries);
            // Collected in iteration order, so the check fixes the order of the keys as well as
            // their presence. The golden test shows the same order in the XML.
            std::vector<std::string> keys;
            for (const auto& [key, value] : site.items()) keys.push_back(key);
            EXPECT_THAT(keys, ElementsAre("@name", "@Location", "AddressSpace", "Subnets"));
            EXPECT_EQ(site["@name"], c.siteName);
            EXPECT_EQ(site["@Location"], "East US");
            EXPECT_EQ(site["AddressSpace"], Dict({{"AddressPrefix", "10.10.0.0/16"}}));
            Dict expectedSubnets = Dict::array();
            // Each entry is rebuilt from two keys: "name" becomes the attribute "@name" and
            // AddressPrefix is carried over. The "role" of the first entry must not appear, as it
            // would end up in the XML.
            if (count > 0) expectedSubnets.push_back({{"@name", "front"}, {"AddressPrefix", "10.10.1.0/24"}});
            if (count > 1) expectedSubnets.push_back({{"@name", "back"}, {"AddressPrefix", "10.10.2.0/24"}});
            EXPECT_EQ(site["Subnets"], Dict({{"Subnet", expectedSubnets}}));
            EXPECT_EQ(site["Subnets"]["Subnet"].dump(), expectedSubnets.dump());  // key order too
        }
    }
    // Nine sites are built but three lines appear, one for each subnet count of the builder that
    // is given the logger. "role" is still in the text, so the line shows the entries as passed in
    // and not the subnets built from them.
    EXPECT_THAT(
        capture.lines(),
        ElementsAre(
            Pair(base::log::INFO, "Subnets are []"),
            Pair(base::log::INFO,
                 "Subnets are [{'name': 'front', 'AddressPrefix': '10.10.1.0/24', 'role': 'not read'}]"),
            Pair(base::log::INFO,
                 "Subnets are [{'name': 'front', 'AddressPrefix': '10.10.1.0/24', 'role': 'not read'}, "
                 "{'name': 'back', 'AddressPrefix': '10.10.2.0/24'}]")));
}

// A key can be missing in two places, in a subnet entry or in the settings. Where the test checks
// e.key(), the error has to name the missing key, so that a caller can see which input to
// complete.
TEST(VnetToolsBuilders, MissingInputsFailWithTheKeyTheyLack) {
    auto& logger = base::log::getLogger("kelvo.test.vnet_tools");
    const Dict noPrefix = {{{"name", "front"}}};
    const Dict noName = {{{"AddressPrefix", "10.10.1.0/24"}}};
    {
        // The builder of the name as given needs no harness.
        EXPECT_EQ(form_new_vnet_json_with_vnet_name_with_local_ip(logger, "v", "East US", "10.0.0.0/16",
                                                                  Dict::array())["@name"],
                  "v");
        try {
            form_new_vnet_json_with_vnet_name_with_local_ip(logger, "v", "East US", "10.0.0.0/16", noPrefix);
            ADD_FAILURE() << "no missing-key error";
        } catch (const base::KeyError& e) {
            EXPECT_EQ(e.key(), "AddressPrefix");
        }
        EXPECT_THROW(
            form_new_vnet_json_with_vnet_name_with_local_ip(logger, "v", "East US", "10.0.0.0/16", noName),
            base::KeyError);
    }
    // Created after the block above, so that the calls there really run without one.
    ScopedHarness harness({{"quorrel_ip", "10.1.2.3"}});
    // With quorrel_ip present, the missing key can only be the prefix of the subnet entry.
    EXPECT_THROW(form_new_vnet_json_with_vnet_name("v", "East US", "10.0.0.0/16", noPrefix), base::KeyError);
    // The name passed below already ends in 10-1-2-3 and needs no decoration, yet the call still
    // fails. The setting is thus required for each call of this builder, whatever the name looks
    // like.
    harness.settings().clear();
    try {
        form_new_vnet_json_with_vnet_name("v---10-1-2-3", "East US", "10.0.0.0/16", Dict::array());
        ADD_FAILURE() << "no missing-key error";
    } catch (const base::KeyError& e) {
        EXPECT_EQ(e.key(), "quorrel_ip");
    }
}

// Follows the whole path from an empty document through two added sites to the final text,
// compared character by character. The indentation inside the raw string is made of real tabs, so
// an editor that turns them into blanks breaks the test.
TEST(VnetToolsBuilders, GoldenBodyOfABuiltDocument) {
    ScopedHarness harness({{"quorrel_ip", "10.1.2.3"}});
    Dict document = get_empty_vnet_json();
    add_one_vnet_json(document,
                      form_new_vnet_json_with_vnet_name("test1", "East US", "10.10.0.0/16", kSubnetEntries));
    // The address argument may be a list as well as a single string: the two prefixes become two
    // AddressPrefix elements in the same AddressSpace. The empty subnet list becomes an empty
    // Subnets element.
    add_one_vnet_json(document,
                      form_new_vnet_json_with_vnet_name("test2", "West Europe",
                                                        Dict{"10.20.0.0/16", "10.21.0.0/16"}, Dict::array()));
    EXPECT_EQ(get_xml_from_json(document), "<NetworkConfiguration xmlns=\"" + kNs + R"(">
	<VirtualNetworkConfiguration>
		<VirtualNetworkSites>
			<VirtualNetworkSite name="test1---10-1-2-3" Location="East US">
				<AddressSpace>
					<AddressPrefix>10.10.0.0/16</AddressPrefix>
				</AddressSpace>
				<Subnets>
					<Subnet name="front">
						<AddressPrefix>10.10.1.0/24</AddressPrefix>
					</Subnet>
					<Subnet name="back">
						<AddressPrefix>10.10.2.0/24</AddressPrefix>
					</Subnet>
				</Subnets>
			</VirtualNetworkSite>
			<VirtualNetworkSite name="test2---10-1-2-3" Location="West Europe">
				<AddressSpace>
					<AddressPrefix>10.20.0.0/16</AddressPrefix>
					<AddressPrefix>10.21.0.0/16</AddressPrefix>
				</AddressSpace>
				<Subnets />
			</VirtualNetworkSite>
		</VirtualNetworkSites>
	</VirtualNetworkConfiguration>
</NetworkConfiguration>
)");
}

// ---- adding and removing sites ---------------------------------------------------------

std::vector<std::string> siteNames(const Dict& document) {
    // Expects the sites in a list, each with a "@name". In the add test a bare single site
    // therefore has to have become a list before its names can be read here.
    std::vector<std::string> names;
    const Dict& sites =
        document["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"];
    for (const auto& site : sites["VirtualNetworkSite"]) names.push_back(site["@name"]);
    return names;
}

// Pushes the sites straight into the list and not through add_one_vnet_json, so the input of the
// tests does not depend on a function they check. Repeated names are kept, and no names leave an
// empty list.
Dict withSites(std::vector<std::string> names) {
    Dict document = get_empty_vnet_json();
    for (const auto& name : names) {
        document["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]
                ["VirtualNetworkSite"]
                    .push_back({{"@name", name}, {"@Location", "East US"}});
    }
    return document;
}

// Covers the forms the site list can have when a document arrives: a list, null, missing, or the
// bare object that the reader makes of a single site. That bare site has to be kept as the first
// entry of the new list. Names are not checked for duplicates, so adding "new" to "a", "new" gives
// "a", "new", "new".
TEST(VnetToolsSites, AddAppendsInPlaceAndMakesAMissingList) {
    const Dict dns = {{"DnsServers", {{"DnsServer", {{"@name", "d1"}}}}}};
    struct Case {
        std::string name;
        Dict document;
        std::vector<std::string> names;  // after adding "new"
    };
    for (const Case& c : std::vector<Case>{
             {"empty document", get_empty_vnet_json(), {"new"}},
             {"one site", withSites({"a"}), {"a", "new"}},
             {"several sites, the name already there", withSites({"a", "new"}), {"a", "new", "new"}},
             {"sites element null", documentOf({{"Dns", dns}, {"VirtualNetworkSites", nullptr}}), {"new"}},
             {"sites element missing", documentOf({{"Dns", dns}}), {"new"}},
             {"site list null",
              documentOf({{"Dns", dns}, {"VirtualNetworkSites", {{"VirtualNetworkSite", nullptr}}}}),
              {"new"}},
             {"one site as read from XML, not in a list",
              documentOf({{"VirtualNetworkSites", {{"VirtualNetworkSite", {{"@name", "a"}}}}}}),
              {"a", "new"}},
         }) {
        SCOPED_TRACE(c.name);
        // A copy, because the case is const and its unchanged document is needed below to tell
        // whether it had a Dns element.
        Dict document = c.document;
        Dict& result = add_one_vnet_json(document, {{"@name", "new"}});
        // Compares addresses: the function returns the very document it was given, not an edited
        // copy.
        EXPECT_EQ(&result, &document);
        EXPECT_EQ(siteNames(document), c.names);
        const Dict& configuration = document["NetworkConfiguration"]["VirtualNetworkConfiguration"];
        if (c.document["NetworkConfiguration"]["VirtualNetworkConfiguration"].contains("Dns")) {
            EXPECT_EQ(configuration["Dns"], dns);
            // The sibling must keep its place as well as its content; a site element that had to
            // be made goes after it.
            EXPECT_EQ(configuration.begin().key(), "Dns");
        }
    }
}

// The sites element is made when it is missing, but the two levels above it are not. Text where an
// element or a list belongs is an error too, and is not replaced by a new list.
TEST(VnetToolsSites, AddWithoutConfigurationFailsAndChangesNothing) {
    for (const Dict& document : std::vector<Dict>{
             Dict::object(),
             {{"NetworkConfiguration", nullptr}},
             {{"NetworkConfiguration", {{"@xmlns", kNs}}}},
             {{"NetworkConfiguration", {{"@xmlns", kNs}, {"VirtualNetworkConfiguration", nullptr}}}},
             documentOf({{"VirtualNetworkSites", "text"}}),
             documentOf({{"VirtualNetworkSites", {{"VirtualNetworkSite", "text"}}}}),
         }) {
        SCOPED_TRACE(document.dump());
        Dict changed = document;
        EXPECT_ANY_THROW(add_one_vnet_json(changed, {{"@name", "new"}}));
        // Catches a failure that comes too late: a lookup that creates missing keys on its way
        // down would leave an empty object holding a NetworkConfiguration key. The path has to be
        // checked before anything is written.
        EXPECT_EQ(changed, document);
    }
}

// Names are compared exactly, with case: "test1---10-1-2-3" does not match "Test1---10-1-2-3". Of
// two equal names the first goes, so removing "a" from "a", "b", "a" leaves "b", "a". A name that
// is not found, even in an empty list, is no error and leaves the document as it was.
TEST(VnetToolsSites, RemoveTakesOutTheFirstExactMatchInPlace) {
    struct Case {
        std::vector<std::string> before;
        std::string name;
        std::vector<std::string> after;
    };
    for (const Case& c : std::vector<Case>{
             {{"a"}, "a", {}},
             {{"a", "b", "c"}, "b", {"a", "c"}},
             {{"a", "b", "a"}, "a", {"b", "a"}},
             {{"a", "b"}, "x", {"a", "b"}},
             {{"Test1---10-1-2-3"}, "test1---10-1-2-3", {"Test1---10-1-2-3"}},
             {{"test1---10-1-2-3"}, "test1", {"test1---10-1-2-3"}},  // no decoration is added
             {{}, "a", {}},
         }) {
        SCOPED_TRACE(c.name);
        Dict document = withSites(c.before);
        Dict& result = remove_one_vnet_from_json(document, c.name);
        EXPECT_EQ(&result, &document);
        EXPECT_EQ(siteNames(document), c.after);
    }
    // The second site loses its name, and the match is the first one. The next test has the
    // opposite order, where the site without a name is reached before the match and the call
    // fails.
    Dict nameless = withSites({"a", "b"});
    nameless["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]
            ["VirtualNetworkSite"][1]
                .erase("@name");
    remove_one_vnet_from_json(nameless, "a");  // the sites after the match are not looked at
    EXPECT_EQ(nameless["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]
                      ["VirtualNetworkSite"]
                          .size(),
              1U);
}

// Removal is stricter than adding: a null or missing site list and a bare single site are errors
// here, even when that bare site has the name asked for. A document read from XML with one site is
// in that form, and add_one_vnet_json is the function that turns it into a list.
TEST(VnetToolsSites, RemoveFailsOnABrokenDocumentAndChangesNothing) {
    // The first site has no name and "b" comes second, so the search meets the missing key before
    // it can find its match.
    Dict nameless = withSites({"a", "b"});
    nameless["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]
            ["VirtualNetworkSite"][0]
                .erase("@name");
    for (const Dict& document : std::vector<Dict>{
             Dict::object(),
             {{"NetworkConfiguration", {{"@xmlns", kNs}}}},
             documentOf(Dict::object()),
             documentOf({{"VirtualNetworkSites", nullptr}}),
             documentOf({{"VirtualNetworkSites", {{"VirtualNetworkSite", nullptr}}}}),
             documentOf({{"VirtualNetworkSites", {{"VirtualNetworkSite", {{"@name", "b"}}}}}}),
             nameless,
         }) {
        SCOPED_TRACE(document.dump());
        Dict changed = document;
        EXPECT_ANY_THROW(remove_one_vnet_from_json(changed, "b"));
        // The exception alone is not enough; the caller still holds this document, so a failed
        // removal must leave each site in place.
        EXPECT_EQ(changed, document);
    }
}

}  // namespace
}  // namespace kelvo::arm::lib::testing
