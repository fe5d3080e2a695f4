// The classic network configuration document: its XML form and the builders that edit it.
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/error.hpp"
#include "kelvo/arm/lib/vnet_tools.hpp"

namespace kelvo::arm::lib {

using base::Dict;

// ---- XML to document -------------------------------------------------------------------

namespace {

// Key for an element's own text when the element also has attributes or children. No XML name may
// hold '#', so it cannot clash with a child tag.
constexpr std::string_view kTextKey = "#text";
// Far beyond any network configuration; bounds the reader's recursion on hostile input.
constexpr int kMaxDepth = 64;

// pugixml keeps plain text and CDATA sections as separate node kinds; both count as text here, so
// wrapping text in CDATA does not change what is read.
bool isText(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// A repeated tag turns the entry made by its first occurrence into a list, where it stands.
void addChild(Dict& map, const std::string& key, Dict value) {
    // Presence is tested, not null, because an empty element is stored as null: <a/><a/> must
    // become [null, null]. elementValue gives null, text or a map but no list, so a list found
    // under the key was made here and can simply grow.
    if (!map.contains(key)) {
        map[key] = std::move(value);
        return;
    }
    Dict& existing = map[key];
    if (!existing.is_array()) existing = Dict::array({std::move(existing)});
    existing.push_back(std::move(value));
}

// Gives null for an empty element, a string for one with text alone, and a map for one with
// attributes or child elements. <a>x</a> gives "x", while <a k="1">x</a> gives {"@k": "1",
// "#text": "x"}.
Dict elementValue(const pugi::xml_node& element, int depth) {
    // The root is read at depth 1, so 64 nested elements pass and the 65th throws.
    if (depth > kMaxDepth)
        throw base::ValueError(fmt::format("XML nested deeper than {} elements", kMaxDepth));
    std::string text;
    bool hasChildElements = false;
    // The first pass joins all direct text and learns whether there are child elements. The place
    // of text among the children is lost: x<b/>y is kept as "xy".
    for (const auto& child : element.children()) {
        if (isText(child)) text += child.value();
        if (child.type() == pugi::node_element) hasChildElements = true;
    }
    if (!hasChildElements && element.first_attribute().empty()) {
        if (text.empty()) return nullptr;
        return text;
    }
    Dict map = Dict::object();
    for (const auto& attribute : element.attributes()) {
        // The '@' keeps an attribute apart from a child element of the same name; writeEntries
        // takes it off again.
        map[fmt::format("@{}", attribute.name())] = attribute.value();
    }
    for (const auto& child : element.children()) {
        if (child.type() == pugi::node_element) addChild(map, child.name(), elementValue(child, depth + 1));
    }
    if (!text.empty()) map[std::string(kTextKey)] = text;
    return map;
}

}  // namespace

// Gives a map with one entry, the root tag and its value, which is the shape get_xml_from_json
// takes back.
Dict documentFromXml(std::string_view xml) {
    pugi::xml_document doc;
    // Whitespace between elements is layout, not text; without parse_ws_pcdata it is dropped.
    // As a fragment, text beside the root is kept, so that it can be refused below.
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment,
                                        pugi::encoding_utf8);
    if (!parsed) {
        throw base::ValueError(
            fmt::format("not well-formed XML at offset {}: {}", parsed.offset, parsed.description()));
    }
    // A document has one root element and no text beside it.
    std::size_t elements = 0;
    // A fragment parse also accepts input with no root, several roots or loose text, so the single
    // root has to be proved here before document_element is used.
    for (const auto& node : doc.children()) {
        if (isText(node)) throw base::ValueError("not well-formed XML: text outside the root element");
        if (node.type() == pugi::node_element) ++elements;
    }
    if (elements != 1) throw base::ValueError("not well-formed XML: not exactly one root element");
    const auto root = doc.document_element();
    Dict document = Dict::object();
    document[root.name()] = elementValue(root, 1);
    return document;
}

// ---- document to XML -------------------------------------------------------------------

namespace {

// Keys become element and attribute names unchecked by pugixml; refuse any that would not
// read back as one name.
const std::string& checkedName(const std::string& name) {
    constexpr std::string_view kNotInName = " \t\r\n<>&\"'=/!?";
    // The empty test comes first because front() on an empty string is undefined; the later tests
    // rely on that order.
    const bool bad = name.empty() || name.find_first_of(kNotInName) != std::string::npos ||
                     name.front() == '-' || name.front() == '.' ||
                     (name.front() >= '0' && name.front() <= '9');
    if (bad) throw base::TypeError(fmt::format("'{}' is no XML name", name));
    return name;
}

// Declared ahead because writeEntries and writeElement call each other, once per level of the map.
void writeElement(pugi::xml_node& parent, const std::string& tag, const Dict& value);

// The reverse of elementValue: '@' keys become attributes, the text key becomes character data,
// and other keys become child elements.
void writeEntries(pugi::xml_node& element, const Dict& map) {
    for (const auto& [key, value] : map.items()) {
        if (key.starts_with('@')) {
            // Numbers and booleans are refused rather than converted, since reading the XML back
            // would give text instead.
            if (!value.is_string()) throw base::TypeError(fmt::format("attribute '{}' is no text", key));
            element.append_attribute(checkedName(key.substr(1)).c_str()) =
                value.get_ref<const std::string&>().c_str();
        } else if (key == kTextKey) {
            if (!value.is_string()) throw base::TypeError(fmt::format("'{}' is no text", key));
            element.append_child(pugi::node_pcdata).set_value(value.get_ref<const std::string&>().c_str());
        } else if (value.is_array()) {
            // A list writes one element per item under the same tag, as addChild would have
            // collected them. An empty list writes nothing, and a list of one reads back as a
            // single value, not as a list.
            for (const auto& item : value) {
                if (item.is_array()) throw base::TypeError(fmt::format("'{}' holds a list in a list", key));
                writeElement(element, key, item);
            }
        } else {
            writeElement(element, key, value);
        }
    }
}

// Null leaves the element empty, which reads back as null. A throw from any depth abandons the
// whole document, because the tree being filled is local to xmlWithDeclaration.
void writeElement(pugi::xml_node& parent, const std::string& tag, const Dict& value) {
    auto element = parent.append_child(checkedName(tag).c_str());
    if (value.is_object()) {
        writeEntries(element, value);
    } else if (value.is_string()) {
        element.append_child(pugi::node_pcdata).set_value(value.get_ref<const std::string&>().c_str());
    } else if (!value.is_null()) {
        throw base::TypeError(fmt::format("'{}' holds {}, which has no XML form", tag, value.type_name()));
    }
}

// The one declaration the writer emits; the header length is measured from it.
pugi::xml_document documentWithDeclaration() {
    pugi::xml_document doc;
    auto declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    return doc;
}

std::string xmlWithDeclaration(const Dict& document) {
    if (!document.is_object() || document.size() != 1) {
        throw base::TypeError("a document has exactly one root element");
    }
    auto doc = documentWithDeclaration();
    const auto root = document.begin();
    // A list stands for a repeated tag, so under the root key it would mean several roots even
    // though the map has one entry.
    if (root->is_array()) throw base::TypeError("a document has exactly one root element");
    writeElement(doc, root.key(), *root);
    std::ostringstream out;
    // pugixml adds a default declaration only where the document has none, so the one appended
    // above is the only one. format_indent ends it with a line break, which get_xml_header_length
    // counts.
    doc.save(out, "\t", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
}

}  // namespace

// Raw format writes no line break, hence the added one: <?xml version="1.0" encoding="utf-8"?> is
// 38 characters, so the result is 39.
std::size_t get_xml_header_length() {
    std::ostringstream out;
    documentWithDeclaration().save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str().size() + 1;  // and the line break after it
}

// Cuts the declaration and its line break off, so the text starts at the root's '<'. This holds
// only while both functions build the declaration through documentWithDeclaration.
std::string get_xml_from_json(const Dict& json_input) {
    return xmlWithDeclaration(json_input).substr(get_xml_header_length());
}

// ---- builders --------------------------------------------------------------------------

namespace {

// cidr goes in as it is: text makes one AddressPrefix element, a list makes one per item. The
// subnets stay a list even when there is one or none.
Dict siteNode(const std::string& name, const std::string& location, const Dict& cidr,
              const Dict& subnet_arry) {
    Dict subnets = Dict::array();
    for (std::size_t i = 0; i < subnet_arry.size(); ++i) {
        const Dict& entry = subnet_arry.at(i);
        subnets.push_back(
            {{"@name", base::at(entry, "name")}, {"AddressPrefix", base::at(entry, "AddressPrefix")}});
    }
    Dict site = Dict::object();
    site["@name"] = name;
    site["@Location"] = location;
    site["AddressSpace"] = {{"AddressPrefix", cidr}};
    site["Subnets"] = {{"Subnet", std::move(subnets)}};
    return site;
}

// siteNode walks the entries by index and a null has size zero, so without this check a null would
// pass as a site with no subnets. The result is the argument itself and lives no longer than it.
const Dict& checkedSubnetEntries(const Dict& subnet_arry) {
    if (!subnet_arry.is_array()) throw base::TypeError("the subnet entries are no list");
    return subnet_arry;
}

// NetworkConfiguration / VirtualNetworkConfiguration, each present and a map.
Dict& networkConfiguration(Dict& vnet_json) {
    // A pointer walks down because a reference cannot be rebound. The result points into
    // vnet_json, so edits made through it change the caller's document.
    Dict* level = &vnet_json;
    for (const char* key : {"NetworkConfiguration", "VirtualNetworkConfiguration"}) {
        level = &base::at(*level, key);
        if (!level->is_object()) throw base::TypeError(fmt::format("'{}' holds no map", key));
    }
    return *level;
}

}  // namespace

Dict get_empty_vnet_json() {
    Dict configuration = Dict::object();
    configuration["@xmlns"] = kNetworkConfigurationNamespace;
    // The empty list writes no site element but gives add_one_vnet_json a place to append to.
    configuration["VirtualNetworkConfiguration"] = {
        {"VirtualNetworkSites", {{"VirtualNetworkSite", Dict::array()}}}};
    return {{"NetworkConfiguration", std::move(configuration)}};
}

// Takes the VNet name as given, where form_new_vnet_json_with_vnet_name first passes it through
// get_vnet_name_with_local_ip.
Dict form_new_vnet_json_with_vnet_name_with_local_ip(base::log::Logger& logger, const std::string& vnet_name,
                                                     const std::string& location, const Dict& cidr,
                                                     const Dict& subnet_arry) {
    logger.info(fmt::format("Subnets are {}", base::textForm(checkedSubnetEntries(subnet_arry))));
    return siteNode(vnet_name, location, cidr, subnet_arry);
}

Dict form_new_vnet_json_with_vnet_name(const std::string& vnet_name, const std::string& location,
                                       const Dict& cidr, const Dict& subnet_arry) {
    const std::string name = get_vnet_name_with_local_ip(vnet_name);
    return siteNode(name, location, cidr, checkedSubnetEntries(subnet_arry));
}

// Edits vnet_json in place and returns the same object. Names are not compared, so the new site is
// appended whatever the list already holds.
Dict& add_one_vnet_json(Dict& vnet_json, const Dict& new_node) {
    Dict& configuration = networkConfiguration(vnet_json);
    // An empty VirtualNetworkSites element is read from XML as null, so null is treated like a
    // missing key.
    if (!configuration.contains("VirtualNetworkSites") || configuration["VirtualNetworkSites"].is_null()) {
        configuration["VirtualNetworkSites"] = Dict::object();
    }
    Dict& sites = configuration["VirtualNetworkSites"];
    if (!sites.is_object()) throw base::TypeError("'VirtualNetworkSites' holds no map");
    // Other entries of the sites element travel on; only the site list is made where it lacks.
    Dict& list = sites["VirtualNetworkSite"];
    // The lookup above creates a missing key with a null value, so this covers both an absent and
    // an empty entry.
    if (list.is_null()) list = Dict::array();
    // One site read from XML stands alone, not in a list; it stays, ahead of the new one.
    if (list.is_object()) list = Dict::array({std::move(list)});
    if (!list.is_array()) throw base::TypeError("'VirtualNetworkSite' holds no sites");
    list.push_back(new_node);
    return vnet_json;
}

// Edits in place and removes only the first site with the name; without a match the document stays
// as it was. The sites must already be a list.
Dict& remove_one_vnet_from_json(Dict& vnet_json, std::string_view vnet_name) {
    Dict& sites =
        base::at(base::at(networkConfiguration(vnet_json), "VirtualNetworkSites"), "VirtualNetworkSite");
    if (!sites.is_array()) throw base::TypeError("'VirtualNetworkSite' is no list of sites");
    for (auto site = sites.begin(); site != sites.end(); ++site) {
        if (base::at(*site, "@name") == vnet_name) {
            // Erasing invalidates the iterator, so the loop has to end here.
            sites.erase(site);
            break;
        }
    }
    return vnet_json;
}

}  // namespace kelvo::arm::lib
