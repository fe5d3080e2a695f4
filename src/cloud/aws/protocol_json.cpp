// The json protocol: JSON bodies named by X-Amz-Target, JSON replies.
#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/aws/protocol_internal.hpp"
#include "cloud/aws/wire.hpp"

namespace cloud::aws::protocol::detail {
namespace {

using model::Ref;
using model::Shape;
using model::Type;

// Translates between params or results and the JSON bodies of this protocol, walking value and
// model shape together. JsonWriter renames members to their wire names and encodes timestamps and
// blobs; JsonReader does the reverse and yields members in model order. Both keep only a reference
// to the service model, which must outlive them. serializeJson and parseJsonResult start them at
// the operation's input and output structures, and parseJsonError reads code and message without
// the model.
class JsonWriter {
public:
    explicit JsonWriter(const model::ServiceModel& svc) : svc_(svc) {}

    base::Dict write(const base::Dict& v, const Ref& ref) const {
        const Shape& shape = svc_.shape(ref);
        if (shape.document) return v;
        switch (shape.type) {
            case Type::Structure: return writeStructure(v, shape);
            case Type::List: {
                auto out = base::Dict::array();
                for (const auto& item : v) out.push_back(write(item, shape.member));
                return out;
            }
            case Type::Map: {
                auto out = base::Dict::object();
                for (const auto& [k, item] : v.items()) out[k] = write(item, shape.value);
                return out;
            }
            case Type::Timestamp:
                // The format comes from the reference, not the shape, so a member's own override
                // applies; without one, the time goes out as Unix seconds.
                return timestampParam(v, ref.timestampFormat.empty() ? "unixTimestamp" : ref.timestampFormat);
            case Type::Blob: return wire::base64Encode(v.get_ref<const std::string&>());
            default: return v;
        }
    }

    // Relies on model::validate having rejected unknown names, since the member found for each key
    // is dereferenced directly. Members keep the order of the params.
    base::Dict writeStructure(const base::Dict& v, const Shape& shape) const {
        auto out = base::Dict::object();
        for (const auto& [key, item] : v.items()) {
            const auto* member = shape.findMember(key);
            std::string name = member->ref.locationName.empty() ? key : std::string(member->ref.locationName);
            out[name] = write(item, member->ref);
        }
        return out;
    }

private:
    const model::ServiceModel& svc_;
};

class JsonReader {
public:
    explicit JsonReader(const model::ServiceModel& svc) : svc_(svc) {}

    base::Dict read(const base::Dict& v, const Ref& ref) const {
        const Shape& shape = svc_.shape(ref);
        // Nulls inside lists and maps are therefore kept, while readStructure drops null members.
        if (shape.document || v.is_null()) return v;
        switch (shape.type) {
            case Type::Structure: return readStructure(v, shape);
            case Type::List: {
                auto out = base::Dict::array();
                for (const auto& item : v) out.push_back(read(item, shape.member));
                return out;
            }
            case Type::Map: {
                auto out = base::Dict::object();
                for (const auto& [k, item] : v.items()) out[k] = read(item, shape.value);
                return out;
            }
            case Type::Timestamp: {
                auto t = wire::parseTimestamp(v);
                // A value that does not parse as a time is passed on unchanged rather than failing
                // the whole reply.
                return t ? base::Dict(wire::isoText(*t)) : v;
            }
            case Type::Blob:
                return v.is_string() ? base::Dict(wire::base64Decode(v.get_ref<const std::string&>())) : v;
            default: return v;
        }
    }

    base::Dict readStructure(const base::Dict& v, const Shape& shape) const {
        auto out = base::Dict::object();
        // A reply such as [] or null where a structure is expected reads as an empty object.
        if (!v.is_object()) return out;
        for (const auto& member : shape.members) {
            // The look-up uses the wire name, but the result carries the model's member name.
            // Walking the model rather than the reply is what leaves out members the model does
            // not know.
            std::string_view name = member.ref.locationName.empty() ? member.name : member.ref.locationName;
            auto it = v.find(std::string(name));
            if (it != v.end() && !it->is_null()) appendMember(out, member.name, read(*it, member.ref));
        }
        return out;
    }

private:
    const model::ServiceModel& svc_;
};

base::Dict parseBody(std::string_view body) {
    // The JSON parser throws on empty input, so an empty body is taken as an object without
    // members.
    if (body.empty()) return base::Dict::object();
    return base::Dict::parse(body.begin(), body.end());
}

std::string textMember(const base::Dict& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

WireRequest serializeJson(const model::ServiceModel& svc, const model::Operation& op,
                          const base::Dict& params) {
    WireRequest request;
    request.method = std::string(op.httpMethod);
    request.headers = {{"X-Amz-Target", fmt::format("{}.{}", svc.targetPrefix, op.name)},
                       {"Content-Type", fmt::format("application/x-amz-json-{}", svc.jsonVersion)}};
    if (svc.queryCompatible) request.headers.emplace_back("x-amzn-query-mode", "true");
    // An operation without input still sends an empty object as its body.
    auto body =
        op.input ? JsonWriter(svc).writeStructure(params, svc.shape(*op.input)) : base::Dict::object();
    request.body = base::jsonCompact(body);
    return request;
}

base::Dict parseJsonResult(const model::ServiceModel& svc, const model::Operation& op,
                           std::string_view body) {
    // Without a modelled output the body is not even parsed, so malformed text there raises no
    // error.
    if (!op.output) return base::Dict::object();
    base::Dict doc;
    try {
        doc = parseBody(body);
    } catch (const base::Dict::parse_error& e) {
        throw base::ValueError(fmt::format("the reply is no JSON document: {}", e.what()));
    }
    return JsonReader(svc).readStructure(doc, svc.shape(*op.output));
}

bool parseJsonError(const http::Response& response, WireError& error) {
    base::Dict body;
    try {
        body = parseBody(response.body);
    } catch (const base::Dict::parse_error&) {
        // A body that is not JSON becomes the message itself, and the code then falls back to the
        // HTTP status.
        body = {{"message", response.body}};
    }
    if (!body.is_object()) return false;
    std::string code = textMember(body, "__type");
    if (code.empty()) code = textMember(body, "code");
    if (code.empty()) code = std::to_string(response.status);
    // The colon cut must precede the hash cut: "a.b#NotFound:x#y" becomes "a.b#NotFound", then
    // "NotFound". The other order would leave "y".
    if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
    if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
    // This header overrides the code from the body: "QueueGone;Sender" gives "QueueGone". Without
    // a semicolon, or with nothing before it, the body's code stays.
    if (auto query = response.header("x-amzn-query-error"); !query.empty()) {
        auto semi = query.find(';');
        if (semi != std::string::npos && semi > 0) code = query.substr(0, semi);
    }
    error.code = code;
    // The lower-case key wins whenever present, even if its value is not a string, which gives an
    // empty message.
    error.message = body.contains("message") ? textMember(body, "message") : textMember(body, "Message");
    error.requestId = response.header("x-amzn-requestid");
    return true;
}

}  // namespace cloud::aws::protocol::detail
