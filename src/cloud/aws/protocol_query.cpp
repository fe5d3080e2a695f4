// The ec2 and query protocols: form-encoded requests, XML replies.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/aws/protocol_internal.hpp"
#include "cloud/aws/wire.hpp"
#include "cloud/aws/xmlpull.hpp"

namespace cloud::aws::protocol::detail {
namespace {

using model::Ref;
using model::Shape;
using model::Type;

using Params = std::vector<std::pair<std::string, std::string>>;

// An empty prefix adds no dot, so top-level members keep their bare names: "" and "Name" give
// "Name", "Filter.1" and "Name" give "Filter.1.Name".
std::string joinName(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : fmt::format("{}.{}", prefix, name);
}

// dump() yields JSON text, so strings are taken out first; otherwise they would carry quotes and
// escapes into the request.
std::string scalarText(const base::Dict& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

// Flattens params into name/value pairs. The ec2 dialect capitalises locationNames, prefers
// queryName, numbers list items directly and leaves empty lists out.
class QueryWriter {
public:
    // Keeps references to svc and out, so both must outlive the writer. Pairs are appended behind
    // whatever out already holds.
    QueryWriter(const model::ServiceModel& svc, Params& out)
        : svc_(svc), ec2_(svc.protocol == "ec2"), out_(out) {}

    // Recurses through the containers, lengthening prefix at each level; a scalar at the end adds
    // one pair under the full name. In the query dialect, with no locationNames and nothing
    // flattened, {"Filters": [{"Name": "x"}]} passes the prefixes "Filters" and "Filters.member.1"
    // and ends as "Filters.member.1.Name" = "x".
    void write(const base::Dict& v, const Ref& ref, const std::string& prefix) {
        const Shape& shape = svc_.shape(ref);
        switch (shape.type) {
            case Type::Structure: writeStructure(v, shape, prefix); break;
            case Type::List: writeList(v, shape, ref, prefix); break;
            case Type::Map: writeMap(v, shape, ref, prefix); break;
            case Type::Timestamp:
                // A format named by the member's ref wins over iso8601. The result goes through
                // scalarText, so it may be a string or a number.
                out_.emplace_back(prefix,
                                  scalarText(timestampParam(
                                      v, ref.timestampFormat.empty() ? "iso8601" : ref.timestampFormat)));
                break;
            case Type::Blob:
                // The value must hold a string, whose bytes are encoded as they are.
                out_.emplace_back(prefix, wire::base64Encode(v.get_ref<const std::string&>()));
                break;
            default: out_.emplace_back(prefix, scalarText(v)); break;
        }
    }

    // Entry point for the operation's input, which starts with an empty prefix so that member
    // names stand alone. Each key of v has to name a member of shape, as the found member is used
    // directly. Pairs follow the iteration order of v, and an empty structure adds none.
    void writeStructure(const base::Dict& v, const Shape& shape, const std::string& prefix) {
        for (const auto& [key, item] : v.items()) {
            const auto* member = shape.findMember(key);
            write(item, member->ref, joinName(prefix, memberName(member->ref, key)));
        }
    }

private:
    // Outside ec2 only locationName counts, with the member's own name as fallback. In ec2 the
    // order is queryName unchanged, then locationName with its first letter raised ("instanceId"
    // becomes "InstanceId"), then the member's own name unchanged.
    std::string memberName(const Ref& ref, std::string_view fallback) const {
        if (!ec2_) return std::string(ref.locationName.empty() ? fallback : ref.locationName);
        if (!ref.queryName.empty()) return std::string(ref.queryName);
        if (ref.locationName.empty()) return std::string(fallback);
        std::string name(ref.locationName);
        // name is not empty here, as an empty locationName returned above. The cast matters
        // because toupper is undefined for negative char values.
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        return name;
    }

    // The branches only settle the prefix that the items share; the loop at the end numbers them.
    // For two items under "Tags", ec2 gives "Tags.1" and "Tags.2", while a query list that is not
    // flattened gives "Tags.member.1" and "Tags.member.2".
    void writeList(const base::Dict& v, const Shape& shape, const Ref& ref, const std::string& prefix) {
        std::string itemPrefix;
        if (ec2_) {
            // An empty list needs no branch of its own here: the loop below runs zero times and
            // adds no pair.
            itemPrefix = prefix;
        } else if (v.empty()) {
            // A name with an empty value keeps an empty list distinct from one that was not given.
            out_.emplace_back(prefix, "");
            return;
        } else if (ref.flattened) {
            itemPrefix = prefix;
            // The item name replaces the last part of the prefix instead of being added to it:
            // with item name "Item", "Group.Items" becomes "Group.Item" and a top-level "Items"
            // becomes "Item". Without an item name the list's own name is kept.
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
        // Numbers on the wire start at 1, while v is indexed from 0.
        for (std::size_t i = 0; i < v.size(); ++i)
            write(v[i], shape.member, fmt::format("{}.{}", itemPrefix, i + 1));
    }

    // Each entry becomes two groups of pairs sharing one number. Under "Attributes" the first
    // entry is written as "Attributes.entry.1.key" and "Attributes.entry.1.value"; a flattened map
    // drops the "entry" part. An empty map adds nothing, and the dialect makes no difference to
    // these names.
    void writeMap(const base::Dict& v, const Shape& shape, const Ref& ref, const std::string& prefix) {
        std::string entryPrefix = ref.flattened ? prefix : joinName(prefix, "entry");
        std::string_view keyName = shape.key.locationName.empty() ? "key" : shape.key.locationName;
        std::string_view valueName = shape.value.locationName.empty() ? "value" : shape.value.locationName;
        std::size_t i = 0;
        for (const auto& [key, item] : v.items()) {
            ++i;
            // The key is wrapped in a Dict so that it takes the same path as a value, under the
            // rules of its own shape.
            write(base::Dict(key), shape.key, fmt::format("{}.{}.{}", entryPrefix, i, keyName));
            write(item, shape.value, fmt::format("{}.{}.{}", entryPrefix, i, valueName));
        }
    }

    const model::ServiceModel& svc_;
    // Fixed at construction; decides how memberName picks names and how writeList treats prefixes
    // and empty lists.
    bool ec2_;
    Params& out_;
};

// --- replies ---------------------------------------------------------------------------

// Reads values of model shapes from the reply's elements in one pass. Members and list
// items wait on stacks until their structure or list is complete, so that each object and
// array is made once at its final size, members in model order.
class XmlReader {
public:
    // Told of each child of a structure that is no member; true when it read the child.
    using OnUnknown = std::function<bool(const xml::Element&)>;

    // The caller may read from the same PullReader inside an OnUnknown handler, so this class
    // holds a reference and keeps no position of its own.
    XmlReader(const model::ServiceModel& svc, xml::PullReader& in) : svc_(svc), in_(in) {}

    base::Dict read(const xml::Element& element, const Ref& ref) {
        return read(element, ref, svc_.shape(ref));
    }

    // Nested structures share the members_ stack. base marks where this one begins; whatever a
    // child pushes above it is gone again when the child's own placeMembers returns. Each entered
    // child is either read or skipped before the next nextChild, which keeps the pull reader on
    // this structure's level.
    base::Dict readStructure(const xml::Element& element, const Shape& shape,
                             const OnUnknown* onUnknown = nullptr) {
        // The reference stays valid while nested reads add further shapes to indexes_, since
        // unordered_map does not move its elements when it grows.
        auto& index = indexOf(shape);
        const auto base = members_.size();
        auto previous = kNone;
        xml::Element child;
        while (in_.nextChild(child)) {
            auto i = index.find(child.localName, previous);
            if (i == kNone) {  // members the model does not know
                if (!onUnknown || !(*onUnknown)(child)) in_.skip();
                continue;
            }
            // Only known members update this, so an unknown element between two members does not
            // disturb the guess for the second one.
            previous = i;
            const auto& member = shape.members[i];
            auto pending = pendingMember(base, i);
            if (index.repeated[i]) {
                // The first element of a flattened member creates its container on the stack and
                // later ones add to it, even with other members in between. pending is a position,
                // not a reference, because reading an item can push onto members_ and move its
                // storage.
                if (pending == kNone) {
                    pending = members_.size();
                    members_.emplace_back(
                        i, index.targets[i]->type == Type::Map ? base::Dict::object() : base::Dict::array());
                }
                addRepeated(child, *index.targets[i], pending);
            } else if (pending == kNone) {
                // The value is read completely before it is pushed. Pushing first would put this
                // member below the nested structure's entries while its value was still missing.
                auto value = read(child, member.ref, *index.targets[i]);
                members_.emplace_back(i, std::move(value));
            } else {
                in_.skip();  // the first of repeated elements counts
            }
        }
        // Attributes come last, so a member already read from a child element keeps that value.
        // The lookup uses locationName directly, not the element name kept in the index.
        for (auto i : index.attributes) {
            if (pendingMember(base, i) != kNone) continue;
            if (auto value = xml::PullReader::attribute(element, shape.members[i].ref.locationName))
                members_.emplace_back(i, std::move(*value));
        }
        return placeMembers(shape, base);
    }

private:
    // Stands for "no member", "not pending" and "no guess yet"; as the largest size_t it cannot be
    // a real position.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    using PendingMembers = std::vector<std::pair<std::size_t, base::Dict>>;  // member position, value

    // The names are views into the model rather than copies, so the model must outlive the index.
    // names, targets, repeated and next all run parallel to the shape's members.
    struct Index {
        std::unordered_map<std::string_view, std::size_t> positions;  // element name -> member
        std::vector<std::string_view> names;                          // member -> element name
        std::vector<const Shape*> targets;                            // member -> its shape
        std::vector<char> repeated;           // flattened lists and maps: an element per item
        std::vector<std::size_t> attributes;  // members read from attributes
        // Replies list members in the same order each time: the member that followed each
        // one, and the first, in the last element of this shape.
        std::vector<std::size_t> next;
        std::size_t first = kNone;

        // Tries the remembered successor of previous first and falls back to the hash lookup,
        // which then corrects the guess through the reference. In a list of structures holding A
        // then B, the first item stores first = A and next[A] = B; later items with that order
        // need one string comparison per element. An unknown name leaves the guess as it was.
        std::size_t find(std::string_view name, std::size_t previous) {
            auto& guess = previous == kNone ? first : next[previous];
            if (guess != kNone && names[guess] == name) return guess;
            auto it = positions.find(name);
            if (it == positions.end()) return kNone;
            guess = it->second;
            return it->second;
        }
    };

    // Takes the shape already resolved, so callers that know it avoid another model lookup.
    // Flattened list and map members of a structure do not arrive here: readStructure sends them
    // to addRepeated.
    base::Dict read(const xml::Element& element, const Ref& ref, const Shape& shape) {
        switch (shape.type) {
            case Type::Structure: return readStructure(element, shape);
            case Type::List: return readItems(shape.member);
            case Type::Map: return readMap(shape, ref.flattened);
            default: return readScalar(in_.text(), shape);
        }
    }

    // Where member i of the structure begun at base waits, if it was read already.
    std::size_t pendingMember(std::size_t base, std::size_t i) const {
        // The search starts at base because entries below it belong to enclosing structures, whose
        // positions count members of other shapes. An outer member 2 must not pass for this
        // structure's member 2.
        for (auto at = base; at < members_.size(); ++at)
            if (members_[at].first == i) return at;
        return kNone;
    }

    // The structure's object from the members read since base, in model order (replies may
    // list them in any order).
    base::Dict placeMembers(const Shape& shape, std::size_t base) {
        // order_ is one buffer shared by all structures. That works because nothing is read while
        // it is in use, so two calls never overlap.
        order_.clear();
        for (auto at = base; at < members_.size(); ++at) order_.push_back(at);
        // Sorts stack positions instead of the values themselves. With base 4 and entries for
        // members 2 and 0, order_ goes from {4, 5} to {5, 4}. There are no ties, as readStructure
        // keeps at most one entry per member.
        std::sort(order_.begin(), order_.end(),
                  [this](std::size_t a, std::size_t b) { return members_[a].first < members_[b].first; });
        base::Dict out = objectWithRoom(order_.size());
        for (auto at : order_)
            appendMember(out, shape.members[members_[at].first].name, std::move(members_[at].second));
        // Drops the moved-out entries and returns the stack to the enclosing structure as it was
        // before this one began.
        members_.resize(base);
        return out;
    }

    // A flattened list takes the name of its items; otherwise the member's locationName, or
    // its own name.
    static std::string_view xmlName(const model::Member& member, const Shape& target) {
        // For a flattened list member "Versions" whose items are named "Version", the reply
        // repeats <Version>, so that is the name to match. Flattened maps keep the member's name.
        if (target.type == Type::List && member.ref.flattened && !target.member.locationName.empty())
            return target.member.locationName;
        return member.ref.locationName.empty() ? member.name : member.ref.locationName;
    }

    // Element name -> member position, once per structure shape and reply.
    Index& indexOf(const Shape& shape) {
        // Keyed by the shape's address, which works as long as svc_.shape returns the same object
        // for the same shape.
        auto [it, added] = indexes_.try_emplace(&shape);
        auto& index = it->second;
        if (added) {
            const auto n = shape.members.size();
            index.names.resize(n);
            index.targets.resize(n);
            index.repeated.resize(n);
            index.next.assign(n, kNone);
            for (std::size_t i = 0; i < n; ++i) {
                const auto& member = shape.members[i];
                const Shape& target = svc_.shape(member.ref);
                index.targets[i] = &target;
                index.repeated[i] =
                    member.ref.flattened && (target.type == Type::List || target.type == Type::Map) ? 1 : 0;
                const auto& loc = member.ref.location;
                // Members carried outside the body get no entry in positions, so an element that
                // happens to have such a name is treated as unknown. targets and repeated are
                // already filled by then and stay aligned.
                if (loc == "header" || loc == "headers" || loc == "statusCode") continue;
                index.names[i] = xmlName(member, target);
                // emplace keeps the first entry, so if two members share an element name the
                // earlier one in the model receives it.
                index.positions.emplace(index.names[i], i);
                // The member stays in positions as well, so it can be read from an element or from
                // an attribute.
                if (member.ref.xmlAttribute) index.attributes.push_back(i);
            }
        }
        return index;
    }

    // One item or entry of a flattened list or map, into the member's pending value.
    void addRepeated(const xml::Element& element, const Shape& shape, std::size_t pending) {
        // For a map, the entered element is itself an entry; a key that occurs again replaces the
        // earlier value.
        if (shape.type == Type::Map) {
            auto [key, value] = readEntry(shape);
            members_[pending].second[key] = std::move(value);
            return;
        }
        // Read first, then look up members_[pending]: a reference taken before the read could
        // dangle once nested members are pushed.
        auto item = read(element, shape.member);
        members_[pending].second.push_back(std::move(item));
    }

    // Every child element is an item, whatever its name.
    base::Dict readItems(const Ref& item) {
        const Shape& shape = svc_.shape(item);
        // Lists nest on items_ the way structures do on members_: an inner list pushes above base
        // and cuts the stack back before it returns.
        const auto base = items_.size();
        xml::Element child;
        while (in_.nextChild(child)) {
            // Held in a local until complete, so that the items of an inner list are gone from the
            // stack before this one is pushed.
            auto value = read(child, item, shape);
            items_.push_back(std::move(value));
        }
        auto items = arrayWithRoom(items_.size() - base);
        for (auto i = base; i < items_.size(); ++i) items.push_back(std::move(items_[i]));
        items_.resize(base);
        return items;
    }

    base::Dict readMap(const Shape& shape, bool flattened) {
        base::Dict entries = base::Dict::object();
        // A flattened ref means that the entered element is the entry, so the result holds exactly
        // one. Otherwise each child is an entry, whatever its name, and the last of equal keys
        // wins.
        if (flattened) {
            auto [key, value] = readEntry(shape);
            entries[key] = std::move(value);
            return entries;
        }
        xml::Element entry;
        while (in_.nextChild(entry)) {
            auto [key, value] = readEntry(shape);
            entries[key] = std::move(value);
        }
        return entries;
    }

    // The entered element is an entry with a key and a value.
    std::pair<std::string, base::Dict> readEntry(const Shape& shape) {
        // Key and value may come in either order. A missing key leaves an empty string and a
        // missing value a default-constructed Dict; if a part is repeated, the last one counts.
        std::string_view keyName = shape.key.locationName.empty() ? "key" : shape.key.locationName;
        std::string_view valueName = shape.value.locationName.empty() ? "value" : shape.value.locationName;
        std::pair<std::string, base::Dict> entry;
        xml::Element part;
        while (in_.nextChild(part)) {
            if (part.localName == keyName)
                entry.first = in_.text();
            else if (part.localName == valueName)
                entry.second = read(part, shape.value);
            else
                in_.skip();
        }
        return entry;
    }

    static base::Dict readScalar(std::string_view t, const Shape& shape) {
        switch (shape.type) {
            // Only the exact text "true" is true; "True" and "1" read as false.
            case Type::Boolean: return t == "true";
            case Type::Integer:
            case Type::Long: {
                std::int64_t v = 0;
                // from_chars reports empty text and values beyond 64 bits through ec, and stops at
                // the first character that does not fit. Comparing end with the end of the text
                // therefore rejects input such as "12a".
                auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
                if (ec != std::errc{} || end != t.data() + t.size())
                    throw base::ValueError(fmt::format("the reply holds \"{}\" where an integer belongs", t));
                return v;
            }
            case Type::Float:
            case Type::Double: {
                // strtod needs a terminated string, which a view does not promise. Empty text is
                // tested separately: strtod would return 0 with end on the terminator, and the
                // check for trailing characters would let it through.
                std::string s(t);
                char* end = nullptr;
                double v = std::strtod(s.c_str(), &end);
                if (s.empty() || *end != '\0')
                    throw base::ValueError(fmt::format("the reply holds \"{}\" where a number belongs", t));
                return v;
            }
            case Type::Timestamp: return timestampResult(t);
            case Type::Blob: return wire::base64Decode(t);
            default: return base::Dict(t);
        }
    }

    const model::ServiceModel& svc_;
    xml::PullReader& in_;
    // One stack for all structures being read; each owns the entries from its base upward.
    PendingMembers members_;
    std::vector<std::size_t> order_;  // where placeMembers finds each member, in model order
    // The same kind of stack for list items.
    std::vector<base::Dict> items_;
    std::unordered_map<const Shape*, Index> indexes_;
};

}  // namespace

// Builds the form body only; the path is not set here. Action and Version are already in pairs
// when the writer appends, so they come first, and they are the whole body for an operation
// without input.
WireRequest serializeQuery(const model::ServiceModel& svc, const model::Operation& op,
                           const base::Dict& params) {
    Params pairs{{"Action", std::string(op.name)}, {"Version", std::string(svc.apiVersion)}};
    if (op.input) QueryWriter(svc, pairs).writeStructure(params, svc.shape(*op.input), "");
    WireRequest request;
    request.method = std::string(op.httpMethod);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    for (const auto& [k, v] : pairs) {
        // Even the first pair writes at least its '=', so the body is empty only before it. The
        // result reads like "Action=ListUsers&Version=...".
        if (!request.body.empty()) request.body += '&';
        request.body += wire::formEncode(k);
        request.body += '=';
        request.body += wire::formEncode(v);
    }
    return request;
}

// Either the root itself holds the members, or they sit in a wrapper below it. requestId is left
// unchanged when the reply names none.
base::Dict parseQueryResult(const model::ServiceModel& svc, const model::Operation& op, std::string_view body,
                            std::string& requestId) {
    xml::PullReader in(body);
    XmlReader reader(svc, in);
    const bool ec2 = svc.protocol == "ec2";
    // ec2 names the request beside the result members, the query services in
    // ResponseMetadata beside the result wrapper.
    bool haveRequestId = false;
    // Shared by both paths below: as the OnUnknown handler of readStructure and directly in the
    // wrapper loop. It returns true only after it has consumed the child; on false the caller must
    // skip it.
    const XmlReader::OnUnknown readRequestId = [&](const xml::Element& child) {
        if (ec2 && child.localName == "requestId") {
            // The text is read even when an id is already known, because the child has to be
            // consumed; the first id still counts.
            auto id = in.text();
            if (!haveRequestId) requestId = id;
            haveRequestId = true;
            return true;
        }
        if (ec2 || child.localName != "ResponseMetadata") return false;
        xml::Element part;
        while (in.nextChild(part)) {
            if (part.localName == "RequestId" && !haveRequestId) {
                requestId = in.text();
                haveRequestId = true;
            } else {
                in.skip();
            }
        }
        return true;
    };
    // The handler sees only elements that are no members of the output shape, so a member with the
    // name of the request id takes precedence over it.
    if (op.output && (ec2 || op.output->resultWrapper.empty()))
        return reader.readStructure(in.root(), svc.shape(*op.output), &readRequestId);
    // An operation without output still runs the loop to find the request id and returns an empty
    // object.
    base::Dict result = base::Dict::object();
    bool haveResult = false;
    xml::Element child;
    while (in.nextChild(child)) {
        // Only the first wrapper is read. A second one falls to readRequestId, which declines it,
        // and is skipped.
        if (op.output && !haveResult && child.localName == op.output->resultWrapper) {
            result = reader.readStructure(child, svc.shape(*op.output));
            haveResult = true;
        } else if (!readRequestId(child)) {
            in.skip();
        }
    }
    return result;
}

// Takes the root as the value itself, without checking its name. The reader lives for this one
// call, and so do its indexes.
base::Dict readXml(const model::ServiceModel& svc, xml::PullReader& in, const model::Ref& ref) {
    return XmlReader(svc, in).read(in.root(), ref);
}

namespace {

using Texts = std::initializer_list<std::pair<std::string_view, std::optional<std::string>*>>;

// Within the entered element: the text of the first child of each wanted name; the other
// children go to `other` (true when it read the child) or are skipped.
void readTexts(xml::PullReader& in, Texts wanted,
               const std::function<bool(const xml::Element&)>& other = {}) {
    xml::Element child;
    while (in.nextChild(child)) {
        auto it = std::find_if(wanted.begin(), wanted.end(),
                               [&](const auto& w) { return w.first == child.localName; });
        if (it != wanted.end()) {
            // Read before the test, so that a repeated element is consumed too. An empty first
            // element also counts as set and is not replaced by a later one.
            auto text = in.text();
            if (!*it->second) *it->second = std::string(text);
        } else if (!other || !other(child)) {
            in.skip();
        }
    }
}

}  // namespace

// <Error> itself, or <Error> or <Errors><Error> below the root (the first of each, <Error>
// before <Errors>), with the request id beside them.
bool parseQueryError(std::string_view body, WireError& error) {
    // The direct and the listed error are collected separately because <Errors> may come before
    // <Error>; the choice is made after the whole body has been read. The two spellings of the
    // request id are kept apart for the same reason.
    std::optional<std::string> code, message, listedCode, listedMessage, requestId, requestID;
    bool direct = false, listed = false;
    try {
        xml::PullReader in(body);
        if (in.root().localName == "Error") {
            direct = true;
            readTexts(in, {{"Code", &code},
                           {"Message", &message},
                           {"RequestId", &requestId},
                           {"RequestID", &requestID}});
        } else {
            readTexts(in, {{"RequestId", &requestId}, {"RequestID", &requestID}},
                      [&](const xml::Element& child) {
                          // A second <Error> falls through both tests and returns false, so
                          // readTexts skips it.
                          if (child.localName == "Error" && !direct) {
                              direct = true;
                              readTexts(in, {{"Code", &code}, {"Message", &message}});
                              return true;
                          }
                          if (child.localName != "Errors") return false;
                          // With no wanted names, every child goes to the handler. listed lives
                          // outside it, so only the first item counts even across several <Errors>
                          // elements.
                          readTexts(in, {}, [&](const xml::Element& item) {
                              if (item.localName != "Error" || listed) return false;
                              listed = true;
                              readTexts(in, {{"Code", &listedCode}, {"Message", &listedMessage}});
                              return true;
                          });
                          // True even if no <Error> was inside: the children have been consumed,
                          // and skipping again would be wrong.
                          return true;
                      });
        }
    } catch (const base::ValueError&) {
        return false;  // no XML document: the caller reports the HTTP status
    }
    // Readable XML without an error element. As in the catch above, error has not been touched
    // yet.
    if (!direct && !listed) return false;
    // Code and message come from the same element. A direct error without a code gives an empty
    // one rather than borrowing the listed code.
    error.code = (direct ? code : listedCode).value_or("");
    error.message = (direct ? message : listedMessage).value_or("");
    error.requestId = requestId ? *requestId : requestID.value_or("");
    return true;
}

}  // namespace cloud::aws::protocol::detail
