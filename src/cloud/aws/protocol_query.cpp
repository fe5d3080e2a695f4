// The ec2 and query protocols: form-encoded requests, XML replies.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/error.hpp"
#include "cloud/aws/protocol_internal.hpp"
#include "cloud/aws/wire.hpp"

namespace cloud::aws::protocol::detail {
namespace {

using model::Ref;
using model::Shape;
using model::Type;

using Params = std::vector<std::pair<std::string, std::string>>;

std::string joinName(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : fmt::format("{}.{}", prefix, name);
}

std::string scalarText(const base::Dict& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

// Flattens params into name/value pairs. The ec2 dialect capitalises locationNames, prefers
// queryName, numbers list items directly and leaves empty lists out.
class QueryWriter {
public:
    QueryWriter(const model::ServiceModel& svc, Params& out)
        : svc_(svc), ec2_(svc.protocol == "ec2"), out_(out) {}

    void write(const base::Dict& v, const Ref& ref, const std::string& prefix) {
        const Shape& shape = svc_.shape(ref);
        switch (shape.type) {
            case Type::Structure: writeStructure(v, shape, prefix); break;
            case Type::List: writeList(v, shape, ref, prefix); break;
            case Type::Map: writeMap(v, shape, ref, prefix); break;
            case Type::Timestamp:
                out_.emplace_back(prefix,
                                  scalarText(timestampParam(
                                      v, ref.timestampFormat.empty() ? "iso8601" : ref.timestampFormat)));
                break;
            case Type::Blob:
                out_.emplace_back(prefix, wire::base64Encode(v.get_ref<const std::string&>()));
                break;
            default: out_.emplace_back(prefix, scalarText(v)); break;
        }
    }

    void writeStructure(const base::Dict& v, const Shape& shape, const std::string& prefix) {
        for (const auto& [key, item] : v.items()) {
            const auto* member = shape.findMember(key);
            write(item, member->ref, joinName(prefix, memberName(member->ref, key)));
        }
    }

private:
    std::string memberName(const Ref& ref, std::string_view fallback) const {
        if (!ec2_) return std::string(ref.locationName.empty() ? fallback : ref.locationName);
        if (!ref.queryName.empty()) return std::string(ref.queryName);
        if (ref.locationName.empty()) return std::string(fallback);
        std::string name(ref.locationName);
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        return name;
    }

    void writeList(const base::Dict& v, const Shape& shape, const Ref& ref, const std::string& prefix) {
        std::string itemPrefix;
        if (ec2_) {
            itemPrefix = prefix;
        } else if (v.empty()) {
            out_.emplace_back(prefix, "");
            return;
        } else if (ref.flattened) {
            itemPrefix = prefix;
            if (!shape.member.locationName.empty()) {
                auto dot = prefix.rfind('.');
                itemPrefix = dot == std::string::npos
                                 ? std::string(shape.member.locationName)
                                 : joinName(prefix.substr(0, dot), shape.member.locationName);
            }
        } else {
            itemPrefix =
                joinName(prefix, shape.member.locationName.empty() ? "member" : shape.member.locationName);
        }
        for (std::size_t i = 0; i < v.size(); ++i)
            write(v[i], shape.member, fmt::format("{}.{}", itemPrefix, i + 1));
    }

    void writeMap(const base::Dict& v, const Shape& shape, const Ref& ref, const std::string& prefix) {
        std::string entryPrefix = ref.flattened ? prefix : joinName(prefix, "entry");
        std::string_view keyName = shape.key.locationName.empty() ? "key" : shape.key.locationName;
        std::string_view valueName = shape.value.locationName.empty() ? "value" : shape.value.locationName;
        std::size_t i = 0;
        for (const auto& [key, item] : v.items()) {
            ++i;
            write(base::Dict(key), shape.key, fmt::format("{}.{}.{}", entryPrefix, i, keyName));
            write(item, shape.value, fmt::format("{}.{}.{}", entryPrefix, i, valueName));
        }
    }

    const model::ServiceModel& svc_;
    bool ec2_;
    Params& out_;
};

// --- replies ---------------------------------------------------------------------------

std::string_view localName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node childNamed(const pugi::xml_node& node, std::string_view name) {
    for (auto child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && localName(child) == name) return child;
    return {};
}

std::string_view text(const pugi::xml_node& node) { return node.child_value(); }

class XmlReader {
public:
    explicit XmlReader(const model::ServiceModel& svc) : svc_(svc) {}

    base::Dict read(const pugi::xml_node& node, const Ref& ref) const {
        const Shape& shape = svc_.shape(ref);
        switch (shape.type) {
            case Type::Structure: return readStructure(node, shape);
            case Type::List: return readItems(node, shape.member);
            case Type::Map: return readMap(node, shape, ref.flattened);
            default: return readScalar(text(node), shape);
        }
    }

    base::Dict readStructure(const pugi::xml_node& node, const Shape& shape) const {
        // One pass over the children, then the members in model order.
        const auto& index = indexOf(shape);
        std::vector<pugi::xml_node> first(shape.members.size());
        std::vector<std::vector<pugi::xml_node>> repeated(index.anyRepeated ? shape.members.size() : 0);
        std::size_t found = 0;
        for (auto child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            auto it = index.positions.find(localName(child));
            if (it == index.positions.end()) continue;  // members the model does not know
            auto i = it->second;
            if (index.anyRepeated && isRepeated(shape.members[i])) {
                found += repeated[i].empty();
                repeated[i].push_back(child);
            } else if (!first[i]) {
                ++found;
                first[i] = child;
            }
        }
        base::Dict out = objectWithRoom(found);
        for (std::size_t i = 0; i < shape.members.size(); ++i) {
            const auto& member = shape.members[i];
            if (first[i]) {
                appendMember(out, member.name, read(first[i], member.ref));
            } else if (index.anyRepeated && !repeated[i].empty()) {
                appendMember(out, member.name, readRepeated(repeated[i], member.ref));
            } else if (member.ref.xmlAttribute) {
                if (auto attr = node.attribute(std::string(member.ref.locationName).c_str()))
                    appendMember(out, member.name, attr.value());
            }
        }
        return out;
    }

private:
    struct Index {
        std::unordered_map<std::string_view, std::size_t> positions;  // element name -> member
        bool anyRepeated = false;
    };

    // A flattened list takes the name of its items; otherwise the member's locationName, or
    // its own name.
    std::string_view xmlName(const model::Member& member) const {
        const Shape& target = svc_.shape(member.ref);
        if (target.type == Type::List && member.ref.flattened && !target.member.locationName.empty())
            return target.member.locationName;
        return member.ref.locationName.empty() ? member.name : member.ref.locationName;
    }

    // Flattened lists and maps: every element of the name is one item or entry.
    bool isRepeated(const model::Member& member) const {
        if (!member.ref.flattened) return false;
        auto type = svc_.shape(member.ref).type;
        return type == Type::List || type == Type::Map;
    }

    // Element name -> member position, once per structure shape and reply.
    const Index& indexOf(const Shape& shape) const {
        auto [it, added] = indexes_.try_emplace(&shape);
        if (added) {
            for (std::size_t i = 0; i < shape.members.size(); ++i) {
                const auto& loc = shape.members[i].ref.location;
                if (loc == "header" || loc == "headers" || loc == "statusCode") continue;
                it->second.positions.emplace(xmlName(shape.members[i]), i);
                it->second.anyRepeated = it->second.anyRepeated || isRepeated(shape.members[i]);
            }
        }
        return it->second;
    }

    base::Dict readRepeated(const std::vector<pugi::xml_node>& nodes, const Ref& ref) const {
        const Shape& shape = svc_.shape(ref);
        if (shape.type == Type::Map) {
            base::Dict entries = base::Dict::object();
            for (const auto& node : nodes) readEntry(node, shape, entries);
            return entries;
        }
        auto items = arrayWithRoom(nodes.size());
        for (const auto& node : nodes) items.push_back(read(node, shape.member));
        return items;
    }

    base::Dict readItems(const pugi::xml_node& node, const Ref& item) const {
        std::size_t count = 0;
        for (auto child = node.first_child(); child; child = child.next_sibling())
            count += child.type() == pugi::node_element;
        auto items = arrayWithRoom(count);
        for (auto child = node.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element) items.push_back(read(child, item));
        return items;
    }

    base::Dict readMap(const pugi::xml_node& node, const Shape& shape, bool flattened) const {
        base::Dict entries = base::Dict::object();
        if (flattened) {
            readEntry(node, shape, entries);
            return entries;
        }
        for (auto entry = node.first_child(); entry; entry = entry.next_sibling())
            if (entry.type() == pugi::node_element) readEntry(entry, shape, entries);
        return entries;
    }

    void readEntry(const pugi::xml_node& entry, const Shape& shape, base::Dict& into) const {
        std::string_view keyName = shape.key.locationName.empty() ? "key" : shape.key.locationName;
        std::string_view valueName = shape.value.locationName.empty() ? "value" : shape.value.locationName;
        std::string key;
        base::Dict value;
        for (auto part = entry.first_child(); part; part = part.next_sibling()) {
            if (part.type() != pugi::node_element) continue;
            if (localName(part) == keyName)
                key = text(part);
            else if (localName(part) == valueName)
                value = read(part, shape.value);
        }
        into[key] = std::move(value);
    }

    static base::Dict readScalar(std::string_view t, const Shape& shape) {
        switch (shape.type) {
            case Type::Boolean: return t == "true";
            case Type::Integer:
            case Type::Long: {
                std::int64_t v = 0;
                auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                if (ec != std::errc{} || end != t.data() + t.size())
                    throw base::ValueError(fmt::format("the reply holds \"{}\" where an integer belongs", t));
                return v;
            }
            case Type::Float:
            case Type::Double: {
                std::string s(t);
                char* end = nullptr;
                double v = std::strtod(s.c_str(), &end);
                if (s.empty() || *end != '\0')
                    throw base::ValueError(fmt::format("the reply holds \"{}\" where a number belongs", t));
                return v;
            }
            case Type::Timestamp: return timestampResult(t);
            case Type::Blob: return wire::base64Decode(t);
            default: return std::string(t);
        }
    }

    const model::ServiceModel& svc_;
    mutable std::unordered_map<const Shape*, Index> indexes_;
};

pugi::xml_document parseXml(std::string_view body) {
    pugi::xml_document doc;
    auto result =
        doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result)
        throw base::ValueError(fmt::format("the reply is no XML document: {}", result.description()));
    return doc;
}

}  // namespace

WireRequest serializeQuery(const model::ServiceModel& svc, const model::Operation& op,
                           const base::Dict& params) {
    Params pairs{{"Action", std::string(op.name)}, {"Version", std::string(svc.apiVersion)}};
    if (op.input) QueryWriter(svc, pairs).writeStructure(params, svc.shape(*op.input), "");
    WireRequest request;
    request.method = std::string(op.httpMethod);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    for (const auto& [k, v] : pairs) {
        if (!request.body.empty()) request.body += '&';
        request.body += wire::formEncode(k);
        request.body += '=';
        request.body += wire::formEncode(v);
    }
    return request;
}

base::Dict parseQueryResult(const model::ServiceModel& svc, const model::Operation& op, std::string_view body,
                            std::string& requestId) {
    auto doc = parseXml(body);
    auto root = doc.document_element();
    base::Dict result = base::Dict::object();
    if (op.output) {
        pugi::xml_node start = root;
        if (!op.output->resultWrapper.empty()) start = childNamed(root, op.output->resultWrapper);
        if (start) result = XmlReader(svc).readStructure(start, svc.shape(*op.output));
    }
    if (svc.protocol == "ec2") {
        requestId = text(childNamed(root, "requestId"));
    } else {
        requestId = text(childNamed(childNamed(root, "ResponseMetadata"), "RequestId"));
    }
    return result;
}

base::Dict readXml(const model::ServiceModel& svc, const pugi::xml_node& node, const model::Ref& ref) {
    return XmlReader(svc).read(node, ref);
}

pugi::xml_document parseXmlDocument(std::string_view body) { return parseXml(body); }

bool parseQueryError(std::string_view body, WireError& error) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return false;
    auto root = doc.document_element();
    auto err = localName(root) == "Error" ? root : childNamed(root, "Error");
    if (!err) err = childNamed(childNamed(root, "Errors"), "Error");
    if (!err) return false;
    error.code = text(childNamed(err, "Code"));
    error.message = text(childNamed(err, "Message"));
    auto id = childNamed(root, "RequestId");
    if (!id) id = childNamed(root, "RequestID");
    error.requestId = text(id);
    return true;
}

}  // namespace cloud::aws::protocol::detail
