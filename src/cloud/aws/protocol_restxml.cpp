// The rest-xml protocol (S3): members placed in the URI, the query string, headers and an
// XML or raw body; results read from headers, the status and the body.
#include "cloud/aws/protocol_restxml.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <zlib.h>
#include <pugixml.hpp>

#include "base/error.hpp"
#include "cloud/aws/protocol_internal.hpp"
#include "cloud/aws/wire.hpp"

namespace cloud::aws::protocol::detail {
namespace {

using model::Ref;
using model::Shape;
using model::Type;

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes above 127 are
// never unreserved.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// The name used on the wire for URI labels, query parameters, headers and child elements alike.
std::string memberName(const model::Member& member) {
    return std::string(member.ref.locationName.empty() ? member.name : member.ref.locationName);
}

// Strings are returned before dump(), which yields JSON text and would put them in quotes.
std::string scalarText(const base::Dict& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

// URI labels, query values and headers carry scalars as text; timestamps in the format of
// their place unless the model names one.
std::string locatedText(const base::Dict& v, const Ref& ref, const Shape& shape,
                        std::string_view defaultFormat) {
    // Callers pass iso8601 for labels, query values and XML bodies, and rfc822 for headers. shape
    // must be the one ref points to, as only its type tells a timestamp from other scalars.
    if (shape.type == Type::Timestamp)
        return scalarText(
            timestampParam(v, ref.timestampFormat.empty() ? defaultFormat : ref.timestampFormat));
    return scalarText(v);
}

// --- XML bodies ----------------------------------------------------------------------------

void escapeInto(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // Quotes need escaping only inside attributes, which writeTo delimits with them. Line
            // breaks and tabs are written as character references there because XML parsers turn
            // literal ones in attribute values into spaces.
            case '"': attribute ? out += "&quot;" : out += c; break;
            case '\n': attribute ? out += "&#10;" : out += c; break;
            case '\r': attribute ? out += "&#13;" : out += c; break;
            case '\t': attribute ? out += "&#09;" : out += c; break;
            default: out += c;
        }
    }
}

// One element: its name, attributes, and either text or children.
struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    // A vector of the type still being defined is allowed since C++17. Adding a sibling may move
    // the elements, so a reference to a child holds only until its parent gets another one.
    std::vector<Element> children;

    // Writes depth first, text before children: "Tag" with a child "Key" of text "a" gives
    // <Tag><Key>a</Key></Tag>. Values are escaped, but element and attribute names are written as
    // they are.
    void writeTo(std::string& out) const {
        out += '<';
        out += name;
        for (const auto& [k, v] : attributes) {
            out += ' ';
            out += k;
            out += "=\"";
            escapeInto(out, v, true);
            out += '"';
        }
        // The attributes are already out at this point, so an element without content keeps them
        // in its short form.
        if (text.empty() && children.empty()) {
            out += " />";
            return;
        }
        out += '>';
        escapeInto(out, text, false);
        for (const auto& child : children) child.writeTo(out);
        out += "</";
        out += name;
        out += '>';
    }
};

// Builds a tree of Elements instead of writing text directly: a structure may list an attribute
// member after its child elements, when the start tag would already have been written.
class XmlWriter {
public:
    explicit XmlWriter(const model::ServiceModel& svc) : svc_(svc) {}

    // Appends the element(s) for v under parent: flattened lists and maps add one element
    // per item or entry.
    void write(Element& parent, const base::Dict& v, const Ref& ref, const std::string& name) const {
        const Shape& shape = svc_.shape(ref);
        switch (shape.type) {
            case Type::Structure: writeStructure(parent, v, shape, ref, name); break;
            case Type::List: writeList(parent, v, shape, ref, name); break;
            case Type::Map: writeMap(parent, v, shape, ref, name); break;
            default: {
                // A scalar becomes one element with text and no children.
                auto& node = child(parent, name, ref);
                node.text = scalar(v, ref, shape);
            }
        }
    }

private:
    static Element& child(Element& parent, const std::string& name, const Ref& ref) {
        // The returned reference is used while elements are added below the new node, not beside
        // it, so parent.children does not grow in the meantime.
        auto& node = parent.children.emplace_back();
        node.name = name;
        if (!ref.xmlNamespaceUri.empty()) {
            // A namespace without a prefix becomes xmlns="uri"; with prefix "p" it becomes
            // xmlns:p="uri".
            std::string attr = "xmlns";
            if (!ref.xmlNamespacePrefix.empty()) attr += ":" + std::string(ref.xmlNamespacePrefix);
            node.attributes.emplace_back(std::move(attr), std::string(ref.xmlNamespaceUri));
        }
        return node;
    }

    static std::string scalar(const base::Dict& v, const Ref& ref, const Shape& shape) {
        switch (shape.type) {
            // Goes by truthiness, so a value that is not a boolean still yields one of the two
            // words.
            case Type::Boolean: return base::truthy(v) ? "true" : "false";
            case Type::Blob: return wire::base64Encode(v.get_ref<const std::string&>());
            case Type::Timestamp: return locatedText(v, ref, shape, "iso8601");
            default: return scalarText(v);
        }
    }

    void writeStructure(Element& parent, const base::Dict& v, const Shape& shape, const Ref& ref,
                        const std::string& name) const {
        auto& node = child(parent, name, ref);
        // Child elements follow the iteration order of v, not the order of the model. An empty v
        // still leaves the element itself.
        for (const auto& [key, item] : v.items()) {
            const auto* member = shape.findMember(key);
            if (member->ref.xmlAttribute) {
                // Attributes take locationName without falling back to the member's name, and
                // their value is plain scalar text with no timestamp or blob handling.
                node.attributes.emplace_back(std::string(member->ref.locationName), scalarText(item));
                continue;
            }
            write(node, item, member->ref, memberName(*member));
        }
    }

    void writeList(Element& parent, const base::Dict& v, const Shape& shape, const Ref& ref,
                   const std::string& name) const {
        // Items go straight under parent with the name handed in, and the item's own locationName
        // is not used: two items named "Part" give <Part>..</Part><Part>..</Part>. An empty
        // flattened list therefore leaves no trace.
        if (ref.flattened) {
            for (const auto& item : v) write(parent, item, shape.member, name);
            return;
        }
        // Here the list has an element of its own, which is written even when there are no items.
        auto& node = child(parent, name, ref);
        std::string itemName(shape.member.locationName.empty() ? "member" : shape.member.locationName);
        for (const auto& item : v) write(node, item, shape.member, itemName);
    }

    void writeMap(Element& parent, const base::Dict& v, const Shape& shape, const Ref& ref,
                  const std::string& name) const {
        std::string keyName(shape.key.locationName.empty() ? "key" : shape.key.locationName);
        std::string valueName(shape.value.locationName.empty() ? "value" : shape.value.locationName);
        // The pointer stays good through the loop, since only entries->children grows and not the
        // vector that holds *entries.
        Element* entries = ref.flattened ? &parent : &child(parent, name, ref);
        for (const auto& [key, item] : v.items()) {
            auto& entry = entries->children.emplace_back();
            // A flattened map repeats the member's name for each entry; otherwise the entries are
            // called "entry" inside the map's element.
            entry.name = ref.flattened ? name : "entry";
            write(entry, base::Dict(key), shape.key, keyName);
            write(entry, item, shape.value, valueName);
        }
    }

    const model::ServiceModel& svc_;
};

std::string xmlBody(const model::ServiceModel& svc, const base::Dict& v, const Ref& ref,
                    const std::string& name) {
    // write() can only add below a parent, so this unnamed element serves as one and is not
    // written itself. The value must produce at least one element, and only the first becomes the
    // document.
    Element pseudoRoot;
    XmlWriter(svc).write(pseudoRoot, v, ref, name);
    std::string out;
    pseudoRoot.children.front().writeTo(out);
    return out;
}

// --- requests ------------------------------------------------------------------------------

void appendQuery(std::string& query, std::string_view key, std::string_view value) {
    // Key and value are both encoded, so a '&' or '=' inside them cannot pass for a separator:
    // "prefix" and "a&b" give prefix=a%26b.
    if (!query.empty()) query += '&';
    query += uriEncode(key);
    query += '=';
    query += uriEncode(value);
}

std::string headerListText(const base::Dict& items, const Ref& ref, const Shape& itemShape) {
    std::string out;
    for (const auto& item : items) {
        std::string text = locatedText(item, ref, itemShape, "rfc822");
        // Only strings are quoted, and only if a comma or quote in them could be mistaken for list
        // syntax: the items a,b and c become "a,b",c. An rfc822 timestamp contains a comma too,
        // but goes out without quotes.
        if (itemShape.type == Type::String && text.find_first_of("\",") != std::string::npos) {
            std::string quoted = "\"";
            for (char c : text) {
                if (c == '"') quoted += '\\';
                quoted += c;
            }
            text = quoted + "\"";
        }
        if (!out.empty()) out += ',';
        out += text;
    }
    return out;
}

std::string headerText(const model::ServiceModel& svc, const base::Dict& v, const Ref& ref) {
    const Shape& shape = svc.shape(ref);
    // Lists are settled first, so the jsonValue and timestamp rules below apply only to single
    // values.
    if (shape.type == Type::List) return headerListText(v, shape.member, svc.shape(shape.member));
    // Base64 keeps arbitrary JSON within characters that a header can carry; headerScalar undoes
    // both steps for replies.
    if (ref.jsonValue) return wire::base64Encode(v.dump());
    if (shape.type == Type::Timestamp) {
        // A value that does not parse as a timestamp is passed on unchanged, leaving locatedText
        // to deal with it.
        auto t = wire::parseTimestamp(v);
        if (t) t->micros = 0;  // header timestamps are whole seconds
        return locatedText(t ? base::Dict(wire::unixSeconds(*t)) : v, ref, shape, "rfc822");
    }
    return scalarText(v);
}

// Fills the {Label} and {Label+} slots of the request URI template.
std::string renderUri(std::string_view uriTemplate, const base::Dict& labels) {
    // Copies the literal text between slots and encodes each label. "/{Bucket}/{Key+}" with Bucket
    // "b" and Key "x/y z" gives "/b/x/y%20z"; without the '+' the slash in the key would become
    // %2F.
    std::string out;
    std::size_t pos = 0;
    while (pos < uriTemplate.size()) {
        auto open = uriTemplate.find('{', pos);
        if (open == std::string_view::npos) break;
        auto close = uriTemplate.find('}', open);
        out.append(uriTemplate.substr(pos, open - pos));
        std::string label(uriTemplate.substr(open + 1, close - open - 1));
        bool greedy = !label.empty() && label.back() == '+';
        if (greedy) label.pop_back();
        // Null parameters were dropped before this point, so a label given as null fails here like
        // one that was left out.
        if (!labels.contains(label))
            throw base::ValueError(fmt::format("the request URI needs the member for {{{}}}", label));
        // The labels were stored by serializeRestXml as text, so they can be taken as strings
        // whatever their shape.
        out += uriEncode(labels[label].get_ref<const std::string&>(), greedy);
        pos = close + 1;
    }
    // Adds what follows the last slot, or the whole template if it has none.
    out.append(uriTemplate.substr(pos));
    return out;
}

// --- replies -------------------------------------------------------------------------------

base::Dict headerScalar(const model::ServiceModel& svc, std::string_view text, const Ref& ref) {
    const Shape& shape = svc.shape(ref);
    switch (shape.type) {
        case Type::Boolean: return text == "true";
        case Type::Integer:
        case Type::Long: {
            // With exceptions turned off, text that is no JSON yields a value that is not an
            // integer, so "abc" and "1.5" both end in the error below.
            auto number = base::Dict::parse(text, nullptr, false);
            if (!number.is_number_integer())
                throw base::ValueError(
                    fmt::format("the reply header holds \"{}\" where an integer belongs", text));
            return number;
        }
        case Type::Timestamp: return timestampResult(text);
        case Type::List: {
            auto items = base::Dict::array();
            std::size_t pos = 0;
            // Splits at each comma, trims spaces and tabs, and converts each piece by the item's
            // shape, so "1, 2" becomes [1, 2] for integers. The text after the last comma is an
            // item too, and an empty header gives one item made from empty text.
            for (;;) {
                auto comma = text.find(',', pos);
                auto item = text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
                auto first = item.find_first_not_of(" \t"), last = item.find_last_not_of(" \t");
                items.push_back(headerScalar(
                    svc, first == std::string_view::npos ? "" : item.substr(first, last - first + 1),
                    shape.member));
                if (comma == std::string_view::npos) return items;
                pos = comma + 1;
            }
        }
        default:
            // Reverses headerText: base64 first, then JSON.
            if (ref.jsonValue) return base::Dict::parse(wire::base64Decode(text));
            return std::string(text);
    }
}

// Header names are compared without regard to case. The length test comes first so that text[i]
// stays in range, and the casts are needed because tolower is undefined for negative char values.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A member carried outside the body; nullopt when the reply does not carry it.
std::optional<base::Dict> locatedMember(const model::ServiceModel& svc, const model::Member& member,
                                        const http::Response& response) {
    const auto& loc = member.ref.location;
    if (loc == "statusCode") return base::Dict(response.status);
    // Gathers the headers that share a prefix and cuts it off: with locationName "x-amz-meta-",
    // the header "x-amz-meta-color" with value "red" gives {"color": "red"}. The map is returned
    // even when empty, so this member is present in every result.
    if (loc == "headers") {
        base::Dict map = base::Dict::object();
        for (const auto& [k, v] : response.headers)
            if (startsWithNoCase(k, member.ref.locationName))
                map[k.substr(member.ref.locationName.size())] = v;
        return map;
    }
    std::string name = memberName(member);
    // A prefix match of equal length is a full match. The first such header counts.
    for (const auto& [k, v] : response.headers)
        if (startsWithNoCase(k, name) && k.size() == name.size()) return headerScalar(svc, v, member.ref);
    return std::nullopt;
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives %C3%A9. The '%'
// itself is encoded as well, so text must pass through here only once: a second pass turns "%20"
// into "%2520".
std::string uriEncode(std::string_view text, bool keepSlash) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out += c;
        } else {
            // Without the cast, bytes above 127 would be negative where char is signed and would
            // not print as two hex digits.
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

// One pass sorts the parameters by their location into labels, query, headers and body members.
// Path and body are built afterwards, because both need the complete set.
WireRequest serializeRestXml(const model::ServiceModel& svc, const model::Operation& op,
                             const base::Dict& params) {
    WireRequest request;
    request.method = std::string(op.httpMethod);
    if (!op.input) {
        request.path = std::string(op.requestUri);
        return request;
    }
    const Shape& input = svc.shape(*op.input);
    base::Dict labels = base::Dict::object();
    std::string query;
    base::Dict bodyMembers = base::Dict::object();
    for (const auto& [key, value] : params.items()) {
        // A null parameter counts as not given. The payload branch below repeats this test because
        // it reads params directly.
        if (value.is_null()) continue;
        const auto* member = input.findMember(key);
        const auto& ref = member->ref;
        const Shape& shape = svc.shape(ref);
        const auto& loc = ref.location;
        if (loc == "uri") {
            labels[memberName(*member)] = locatedText(value, ref, shape, "iso8601");
        } else if (loc == "querystring") {
            if (shape.type == Type::Map) {
                // Each map entry becomes a query parameter named by its own key; the member's name
                // is not sent.
                for (const auto& [k, v] : value.items()) appendQuery(query, k, scalarText(v));
            } else if (shape.type == Type::List) {
                // A list repeats the member's name for each item, as in id=1&id=2, and an empty
                // one adds nothing.
                for (const auto& item : value)
                    appendQuery(query, memberName(*member),
                                locatedText(item, shape.member, svc.shape(shape.member), "iso8601"));
            } else {
                appendQuery(query, memberName(*member), locatedText(value, ref, shape, "iso8601"));
            }
        } else if (loc == "header") {
            // An empty list sends no header at all rather than one with an empty value.
            if (shape.type == Type::List && value.empty()) continue;
            request.headers.emplace_back(memberName(*member), headerText(svc, value, ref));
        } else if (loc == "headers") {
            for (const auto& [k, v] : value.items())
                request.headers.emplace_back(std::string(ref.locationName) + k, scalarText(v));
        } else {
            // A payload member ends up here too. That does no harm, because bodyMembers is not
            // used when the input names a payload.
            bodyMembers[key] = value;
        }
    }
    request.path = renderUri(op.requestUri, labels);
    // The template may bring a query of its own: "/{Bucket}?uploads" gets '&' before the
    // parameters, other paths get '?'. A '?' inside a label cannot confuse the test, as labels are
    // already encoded.
    if (!query.empty()) request.path += (request.path.find('?') == std::string::npos ? '?' : '&') + query;

    if (!input.payload.empty()) {
        const auto* payload = input.findMember(input.payload);
        const Shape& shape = svc.shape(payload->ref);
        std::string name(input.payload);
        // Without a payload value the request goes out with no body; path, query and headers are
        // complete by now.
        if (!params.contains(name) || params[name].is_null()) return request;
        // Blobs and strings are the body as they stand, without XML around them or base64.
        if (shape.type == Type::Blob || shape.type == Type::String) {
            request.body = params[name].get<std::string>();
        } else {
            request.body = xmlBody(svc, params[name], payload->ref, memberName(*payload));
        }
    } else if (!bodyMembers.empty()) {
        // The remaining members become one document whose root is named by the input's
        // locationName. If there are none, no document is written at all.
        request.body = xmlBody(svc, bodyMembers, *op.input, std::string(op.input->locationName));
    }
    return request;
}

// Parses the body into a separate object first, then walks the model's members and takes each from
// its place: header, status, raw body or parsed body. Members that the reply does not carry are
// left out of the result.
base::Dict parseRestXmlResult(const model::ServiceModel& svc, const model::Operation& op,
                              const http::Response& response) {
    base::Dict result = base::Dict::object();
    if (!op.output) return result;
    const Shape& output = svc.shape(*op.output);
    base::Dict body = base::Dict::object();
    const model::Member* payload = output.payload.empty() ? nullptr : output.findMember(output.payload);
    bool rawPayload = false;
    if (payload) {
        // A blob or string payload is handed over as it is, so such a body must not reach the XML
        // parser.
        auto type = svc.shape(payload->ref).type;
        rawPayload = type == Type::Blob || type == Type::String;
    }
    if (!rawPayload && !response.body.empty()) {
        xml::PullReader in(response.body);
        if (payload) {
            body[std::string(payload->name)] = readXml(svc, in, payload->ref);
        } else if (op.name == "GetBucketLocation") {
            // S3 answers this one with the member itself as the document root.
            auto text = in.text();
            // An empty root element gives null, so the key is present either way.
            body["LocationConstraint"] = text.empty() ? base::Dict(nullptr) : base::Dict(std::string(text));
        } else {
            body = readXml(svc, in, *op.output);
        }
    } else if (!rawPayload && payload) {
        // A structured payload with an empty body yields an empty object, so callers still find
        // its key.
        body[std::string(payload->name)] = base::Dict::object();
    }
    for (const auto& member : output.members) {
        std::string key(member.name);
        // The location is tested first, so a member placed in a header is not looked for in the
        // body.
        if (!member.ref.location.empty()) {
            if (auto value = locatedMember(svc, member, response)) result[key] = std::move(*value);
        } else if (payload == &member && rawPayload) {
            result[key] = response.body;
        } else if (body.contains(key)) {
            result[key] = std::move(body[key]);
        }
    }
    return result;
}

// An empty body has no error document, so the caller gets false and error stays unchanged.
// Otherwise the parsing is shared with the query protocols.
bool parseRestXmlError(const http::Response& response, WireError& error) {
    if (response.body.empty() || !parseQueryError(response.body, error)) return false;
    error.requestId.clear();  // taken from the headers, as for every S3 answer
    return true;
}

// Must run after the body is final, since the checksum covers the exact bytes of request.body.
// Either of the two traits is enough to require it.
void addRequiredChecksum(const model::Operation& op, WireRequest& request) {
    auto traits = op.traits();
    bool required = (traits.contains("hcr") && traits["hcr"] == true) ||
                    (traits.contains("hc") && traits["hc"].value("requestChecksumRequired", false));
    if (!required) return;
    // zlib's checksum starts from 0 and here takes the whole body in one call.
    auto crc = crc32(0L, reinterpret_cast<const Bytef*>(request.body.data()),
                     static_cast<uInt>(request.body.size()));
    // The header carries the four raw bytes, highest first, in base64 rather than as hex digits.
    // For the body "123456789" the checksum is 0xCBF43926, so the bytes CB F4 39 26 become
    // "y/Q5Jg==".
    std::string bytes{static_cast<char>((crc >> 24) & 0xff), static_cast<char>((crc >> 16) & 0xff),
                      static_cast<char>((crc >> 8) & 0xff), static_cast<char>(crc & 0xff)};
    request.headers.emplace_back("x-amz-checksum-crc32", wire::base64Encode(bytes));
}

}  // namespace cloud::aws::protocol::detail
