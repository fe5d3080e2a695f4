// The AWS service models our client is driven by: services, operations, shapes, and input
// validation against them.
#include "cloud/aws/model.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/aws/embedded_models.hpp"
#include "cloud/aws/wire.hpp"

namespace cloud::aws::model {
namespace {

using Json = nlohmann::json;

// The separators nest: this one splits a record into fields, kItemSep a field into items, and
// kPartSep an item into its parts. A value in the model text therefore must not contain any of
// them.
constexpr char kFieldSep = '\x1f';
constexpr char kItemSep = '\x1e';
constexpr char kPartSep = '\x1d';

// Splits s at each sep (an empty s gives no pieces).
class Splitter {
public:
    Splitter(std::string_view s, char sep) : rest_(s), sep_(sep), done_(s.empty()) {}
    // A separator at the end yields one last empty piece: "a" followed by sep gives "a" and then
    // "". Empty trailing fields are thus still counted, which the field count checks in readShape,
    // readOperation and load depend on.
    bool next(std::string_view& piece) {
        if (done_) return false;
        auto at = rest_.find(sep_);
        piece = rest_.substr(0, at);
        if (at == std::string_view::npos) {
            done_ = true;
        } else {
            rest_.remove_prefix(at + 1);
        }
        return true;
    }

private:
    std::string_view rest_;
    char sep_;
    bool done_;
};

// The pieces are views into line and stay valid only as long as the text behind it.
std::vector<std::string_view> fields(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    Splitter split(line, sep);
    for (std::string_view piece; split.next(piece);) out.push_back(piece);
    return out;
}

// Does not throw: text without a leading number, or with one too large for int, gives 0.
int number(std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// "12" or "12<PS>ln=Name<PS>fl=1..."
Ref readRef(std::string_view text) {
    Ref r;
    Splitter split(text, kPartSep);
    std::string_view part;
    // The first part is the shape index and carries no key, so it is taken before the key=value
    // loop.
    split.next(part);
    r.shape = number(part);
    while (split.next(part)) {
        // Splits at the first '=', so a value may itself contain one. For the flags, such as fl,
        // the key alone counts and its value is not looked at. Unknown keys are skipped.
        auto eq = part.find('=');
        auto key = part.substr(0, eq), value = part.substr(eq + 1);
        if (key == "ln")
            r.locationName = value;
        else if (key == "qn")
            r.queryName = value;
        else if (key == "loc")
            r.location = value;
        else if (key == "ts")
            r.timestampFormat = value;
        else if (key == "rw")
            r.resultWrapper = value;
        else if (key == "xnsu")
            r.xmlNamespaceUri = value;
        else if (key == "xnsp")
            r.xmlNamespacePrefix = value;
        else if (key == "cp")
            r.contextParam = value;
        else if (key == "fl")
            r.flattened = true;
        else if (key == "xa")
            r.xmlAttribute = true;
        else if (key == "hl")
            r.hostLabel = true;
        else if (key == "it")
            r.idempotencyToken = true;
        else if (key == "jv")
            r.jsonValue = true;
        else if (key == "st")
            r.streaming = true;
        else if (key == "ep")
            r.eventPayload = true;
    }
    return r;
}

// Folds the rarer types into the ones the client handles: character is treated as String, byte and
// short as Integer, bigInteger as Long and bigDecimal as Double. An unknown name throws, since no
// validation rule could be chosen for it.
Type readType(std::string_view t) {
    static const std::map<std::string_view, Type> kTypes{
        {"structure", Type::Structure}, {"list", Type::List},       {"map", Type::Map},
        {"string", Type::String},       {"integer", Type::Integer}, {"long", Type::Long},
        {"boolean", Type::Boolean},     {"float", Type::Float},     {"double", Type::Double},
        {"timestamp", Type::Timestamp}, {"blob", Type::Blob},       {"character", Type::String},
        {"byte", Type::Integer},        {"short", Type::Integer},   {"bigInteger", Type::Long},
        {"bigDecimal", Type::Double}};
    auto it = kTypes.find(t);
    if (it == kTypes.end())
        throw std::runtime_error(fmt::format("unknown shape type in an embedded model: {}", t));
    return it->second;
}

// name, type, attributes, members, required, list member, map key, map value
Shape readShape(std::string_view line) {
    auto f = fields(line, kFieldSep);
    // The fields are read by position below, so the count must be checked before the first access.
    if (f.size() != 8) throw std::runtime_error("an embedded model has a damaged shape record");
    Shape s;
    s.name = f[0];
    s.type = readType(f[1]);
    Splitter attrs(f[2], kItemSep);
    for (std::string_view attr; attrs.next(attr);) {
        // Attributes come as key or key=value. Without '=', find gives npos and substr(0, npos)
        // returns the whole text, so bare flags match as well.
        auto eq = attr.find('=');
        auto key = attr.substr(0, eq), value = attr.substr(eq + 1);
        if (key == "min")
            s.min = std::stod(std::string(value));
        else if (key == "pl")
            s.payload = value;
        else if (key == "ec")
            s.errorCode = value;
        else if (key == "sens")
            s.sensitive = true;
        else if (key == "doc")
            s.document = true;
        else if (key == "u")
            s.isUnion = true;
        else if (key == "x")
            s.exception = true;
    }
    Splitter members(f[3], kItemSep);
    for (std::string_view m; members.next(m);) {
        // Cuts at the first kPartSep only, because the rest is a ref that uses the same separator
        // for its own parts; readRef splits that.
        auto sep = m.find(kPartSep);
        s.members.push_back({m.substr(0, sep), readRef(m.substr(sep + 1))});
    }
    s.required = fields(f[4], kItemSep);
    // An empty field means the shape has no such ref, and the default stays. Calling readRef on it
    // would give shape 0, which is a real index.
    if (!f[5].empty()) s.member = readRef(f[5]);
    if (!f[6].empty()) s.key = readRef(f[6]);
    if (!f[7].empty()) s.value = readRef(f[7]);
    return s;
}

// name, method, request URI, response code, input, output, errors, host prefix, traits
Operation readOperation(std::string_view line) {
    auto f = fields(line, kFieldSep);
    if (f.size() != 9) throw std::runtime_error("an embedded model has a damaged operation record");
    Operation op;
    op.name = f[0];
    op.httpMethod = f[1];
    op.requestUri = f[2];
    op.responseCode = number(f[3]);
    // An operation without input leaves this unset, and validate then accepts no parameters for
    // it.
    if (!f[4].empty()) op.input = readRef(f[4]);
    if (!f[5].empty()) op.output = readRef(f[5]);
    op.errors = fields(f[6], kItemSep);
    op.hostPrefix = f[7];
    // Kept as text; Operation::traits() parses it when asked.
    op.traitsJson = f[8];
    return op;
}

// Record order: metadata, counts, shapes, operations, paginators, waiters.
std::unique_ptr<ServiceModel> load(const embedded::Model& m) {
    auto svc = std::make_unique<ServiceModel>();
    svc->service = m.service;
    // The four fixed records are metadata, counts, paginators and waiters. Checking for them first
    // keeps the reads of records 0 and 1 within the table.
    if (m.recordCount < 4) throw std::runtime_error("an embedded model lacks its records");
    auto meta = fields(m.record(0), kFieldSep);
    if (meta.size() != 10) throw std::runtime_error("an embedded model has a damaged metadata record");
    svc->protocol = meta[0];
    svc->apiVersion = meta[1];
    svc->endpointPrefix = meta[2];
    svc->signingName = meta[3];
    svc->targetPrefix = meta[4];
    svc->jsonVersion = meta[5];
    svc->serviceId = meta[6];
    svc->globalEndpoint = meta[7];
    svc->xmlNamespace = meta[8];
    svc->queryCompatible = meta[9] == "1";
    auto counts = fields(m.record(1), kFieldSep);
    auto shapeCount = static_cast<std::size_t>(number(counts.at(0)));
    auto opCount = static_cast<std::size_t>(number(counts.at(1)));
    // With 3 shapes and 2 operations there must be 9 records: shapes at 2 to 4, operations at 5
    // and 6, paginators at 7 and waiters at 8. The positions below are computed from the counts,
    // so a mismatch would have one kind of record read as another.
    if (m.recordCount != 4 + shapeCount + opCount)
        throw std::runtime_error("an embedded model has a damaged record table");
    // Hands over just the positions; a shape or operation is decoded when it is first asked for.
    svc->setRecords(m, 2, shapeCount, 2 + shapeCount, opCount);
    svc->paginatorsJson = m.record(m.recordCount - 2);
    svc->waitersJson = m.record(m.recordCount - 1);
    return svc;
}

// The mutex guards the map. The models sit behind unique_ptr and are not removed, so a reference
// given out by service() stays valid after the lock is released.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ServiceModel>> loaded;
};

Registry& registry() {
    // Built on the first call, which C++ makes thread-safe, and so ready even for callers that run
    // during static initialization.
    static Registry r;
    return r;
}

// --- validation -----------------------------------------------------------------------

const char* typeName(Type t) {
    switch (t) {
        case Type::Structure: return "structure";
        case Type::List: return "list";
        case Type::Map: return "map";
        case Type::String: return "string";
        case Type::Integer: return "integer";
        case Type::Long: return "long";
        case Type::Boolean: return "boolean";
        case Type::Float: return "float";
        case Type::Double: return "double";
        case Type::Timestamp: return "timestamp";
        case Type::Blob: return "blob";
    }
    return "?";
}

const char* valueTypeName(const base::Dict& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    // Must precede the is_number test, which is true for integers too.
    if (v.is_number_integer()) return "integer";
    if (v.is_number()) return "float";
    if (v.is_string()) return "string";
    if (v.is_array()) return "list";
    return "map";
}

bool typeMatches(Type t, const base::Dict& v) {
    switch (t) {
        case Type::Structure:
        case Type::Map: return v.is_object();
        case Type::List: return v.is_array();
        case Type::String:
        case Type::Blob: return v.is_string();
        case Type::Integer:
        // Integers and floats are not interchangeable here: 3.0 does not fit Integer or Long,
        // while 3 does fit Float and Double through is_number.
        case Type::Long: return v.is_number_integer();
        case Type::Boolean: return v.is_boolean();
        case Type::Float:
        case Type::Double: return v.is_number();
        // A timestamp has no single value type, so whatever the wire code can parse is accepted.
        case Type::Timestamp: return wire::parseTimestamp(v).has_value();
    }
    return false;
}

// Walks the parameters and their shapes together and gathers the problems instead of throwing at
// the first, so the caller can report them all at once. The path grows on the way down: "" at the
// top, then ".Filters", ".Filters[0]" and ".Filters[0].Name".
class Validator {
public:
    explicit Validator(const ServiceModel& svc) : svc_(svc) {}

    void check(const base::Dict& v, const Shape& shape, const std::string& path) {
        // A document shape takes free-form data, so nothing below it is checked.
        if (shape.document) return;
        if (!typeMatches(shape.type, v)) {
            // A sensitive value must not end up in the error text.
            auto shown = shape.sensitive ? std::string("***") : base::textForm(v);
            problems_.push_back(
                fmt::format("Invalid type for parameter {}, value: {}, type: {}, valid types: {}",
                            display(path), shown, valueTypeName(v), typeName(shape.type)));
            // Stops here because the cases below read v as the type just tested; going on with a
            // wrong one would throw from the value class.
            return;
        }
        switch (shape.type) {
            case Type::Structure: checkStructure(v, shape, path); break;
            case Type::List:
                checkMin(static_cast<double>(v.size()), shape, path, "length");
                for (std::size_t i = 0; i < v.size(); ++i)
                    check(v[i], svc_.shape(shape.member), fmt::format("{}[{}]", path, i));
                break;
            case Type::Map:
                for (const auto& [k, item] : v.items()) {
                    // Keys have a shape of their own, with limits such as min, so the key is
                    // wrapped as a string value and checked like any other.
                    check(base::Dict(k), svc_.shape(shape.key), fmt::format("{} (key: {})", path, k));
                    check(item, svc_.shape(shape.value), fmt::format("{}.{}", path, k));
                }
                break;
            case Type::String:
                checkMin(static_cast<double>(v.get_ref<const std::string&>().size()), shape, path, "length");
                break;
            case Type::Integer:
            case Type::Long:
            case Type::Float:
            case Type::Double: checkMin(v.get<double>(), shape, path, "value"); break;
            // For booleans, timestamps and blobs the type test above is the whole check.
            default: break;
        }
    }

    const std::vector<std::string>& problems() const { return problems_; }

private:
    static std::string memberNames(const Shape& shape) {
        std::string names;
        for (const auto& m : shape.members) {
            if (!names.empty()) names += ", ";
            names += m.name;
        }
        return names;
    }

    // Drops the dot that the first member name leaves in front: ".Filters[0]" is shown as
    // "Filters[0]". The empty path of the top level is shown as "input".
    static std::string display(const std::string& path) {
        if (path.empty()) return "input";
        return path[0] == '.' ? path.substr(1) : path;
    }

    void checkStructure(const base::Dict& v, const Shape& shape, const std::string& path) {
        // Exactly one key must be set, so an empty union is a problem as well as one with two
        // keys.
        if (shape.isUnion && v.size() != 1) {
            problems_.push_back(
                fmt::format("Invalid number of parameters set for tagged union structure {}. "
                            "Can only set one of the following keys: {}.",
                            display(path), memberNames(shape)));
        }
        // Tests for presence alone: a required member set to null passes here and is left to the
        // type test in check().
        for (const auto& req : shape.required)
            if (!v.contains(std::string(req)))
                problems_.push_back(
                    fmt::format("Missing required parameter in {}: \"{}\"", display(path), req));
        for (const auto& [k, item] : v.items()) {
            const Member* m = shape.findMember(k);
            if (!m) {
                problems_.push_back(fmt::format("Unknown parameter in {}: \"{}\", must be one of: {}",
                                                display(path), k, memberNames(shape)));
                // An unknown key has no shape to check its value against.
                continue;
            }
            check(item, svc_.shape(m->ref), fmt::format("{}.{}", path, k));
        }
    }

    void checkMin(double value, const Shape& shape, const std::string& path, const char* what) {
        // The limit itself is allowed: a min of 1 rejects an empty list and accepts one item.
        // Shapes without a min skip the test.
        if (shape.min && value < *shape.min)
            problems_.push_back(fmt::format("Invalid {} for parameter {}, value: {}, valid min {}: {}", what,
                                            display(path), value, what, *shape.min));
    }

    const ServiceModel& svc_;
    std::vector<std::string> problems_;
};

}  // namespace

// Names must match in case too. The pointer leads into members, so it lives no longer than the
// shape.
const Member* Shape::findMember(std::string_view memberName) const {
    for (const auto& m : members)
        if (m.name == memberName) return &m;
    return nullptr;
}

// Parses anew on each call and returns a copy of its own; a caller that needs several traits
// should keep the result.
nlohmann::json Operation::traits() const { return nlohmann::json::parse(traitsJson); }

namespace detail {

// Records decoded on first use, each once, whichever thread asks first.
template <typename T>
class LazyRecords {
public:
    // decoded_ gets its full size here and is not resized later, so threads can fill different
    // slots at the same time. The flags are in a plain array because once_flag can be neither
    // copied nor moved, which a vector would need in order to grow.
    LazyRecords(const embedded::Model& source, std::size_t first, std::size_t count)
        : source_(source), first_(first), count_(count), decoded_(count), once_(new std::once_flag[count]) {}

    std::size_t size() const { return count_; }
    // i counts from the start of this kind: with first_ at 2, record 0 is record 2 of the model.
    std::string_view record(std::size_t i) const { return source_.record(first_ + i); }

    template <typename Decode>
    const T& at(std::size_t i, Decode decode) const {
        // Other threads asking for the same record wait until it is decoded. If decode throws, the
        // flag stays unset and the next call tries again. The unique_ptr keeps the object in
        // place, so the returned reference lasts as long as this object.
        std::call_once(once_[i], [&] { decoded_[i] = std::make_unique<T>(decode(record(i))); });
        return *decoded_[i];
    }

private:
    // Not owned: the embedded model must outlive this object, as its text is read on later calls
    // to at().
    const embedded::Model& source_;
    std::size_t first_, count_;
    // Mutable because at() is const for its callers yet fills the slot on first use.
    mutable std::vector<std::unique_ptr<T>> decoded_;
    std::unique_ptr<std::once_flag[]> once_;
};

struct Records {
    LazyRecords<Shape> shapes;
    LazyRecords<Operation> operations;
};

}  // namespace detail

// Constructor and destructor are defined here because destroying records_ needs the complete
// detail::Records, which is defined just above.
ServiceModel::ServiceModel() = default;
ServiceModel::~ServiceModel() = default;

// Must run before shape(), operation() or operationCount(), which use records_ without testing it.
// load() calls it before handing the model out.
void ServiceModel::setRecords(const embedded::Model& source, std::size_t firstShape, std::size_t shapeCount,
                              std::size_t firstOperation, std::size_t operationCount) {
    records_ = std::make_unique<detail::Records>(
        detail::Records{{source, firstShape, shapeCount}, {source, firstOperation, operationCount}});
}

const Shape& ServiceModel::shape(int index) const {
    auto i = static_cast<std::size_t>(index);
    // The index normally comes from a Ref in the same model; this check turns a bad one into an
    // exception before the vector is accessed.
    if (index < 0 || i >= records_->shapes.size())
        throw std::out_of_range(fmt::format("no shape {} in the model of {}", index, service));
    return records_->shapes.at(i, readShape);
}

// A binary search on the raw text, so just the operation found is decoded. It depends on the
// embedded records being sorted bytewise by name, the order string_view compares in.
const Operation& ServiceModel::operation(std::string_view name) const {
    const auto& ops = records_->operations;
    // The records are sorted by name, the name being each record's first field.
    std::size_t low = 0, high = ops.size();
    while (low < high) {
        // The range takes in low but not high. Among 5 records with the match at 3, mid goes 2, 4,
        // 3: low becomes 3, then high becomes 4, then the names are equal.
        auto mid = low + (high - low) / 2;
        auto record = ops.record(mid);
        auto recordName = record.substr(0, record.find(kFieldSep));
        if (recordName == name) return ops.at(mid, readOperation);
        if (recordName < name)
            low = mid + 1;
        else
            high = mid;
    }
    throw base::ValueError(fmt::format("Unknown operation {} of service {}", name, service));
}

std::size_t ServiceModel::operationCount() const { return records_->operations.size(); }

const nlohmann::json& ServiceModel::paginators() const {
    // Parsed on first use, and once even with several threads. If parsing throws, the flag stays
    // unset and a later call tries again.
    std::call_once(paginatorsOnce_, [&] { paginators_ = nlohmann::json::parse(paginatorsJson); });
    return *paginators_;
}

const nlohmann::json& ServiceModel::waiters() const {
    std::call_once(waitersOnce_, [&] { waiters_ = nlohmann::json::parse(waitersJson); });
    return *waiters_;
}

// Builds a new model that the caller owns, outside the registry; service() is the way to the
// shared one.
std::unique_ptr<ServiceModel> loadService(const std::string& name) {
    for (const auto& m : embedded::models())
        if (name == m.service) return load(m);
    throw base::ValueError(fmt::format("Unknown service: '{}'. Valid service names are: {}", name,
                                       fmt::join(serviceNames(), ", ")));
}

const ServiceModel& service(const std::string& name) {
    auto& reg = registry();
    // Held while the model loads, so two threads asking for the same service cannot both build it.
    // Loading is short because shapes and operations are decoded later.
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.loaded.find(name); it != reg.loaded.end()) return *it->second;
    // For an unknown name loadService throws before anything is inserted, so a failed lookup
    // leaves no entry behind.
    return *reg.loaded.emplace(name, loadService(name)).first->second;
}

std::vector<std::string> serviceNames() {
    std::vector<std::string> names;
    for (const auto& m : embedded::models()) names.emplace_back(m.service);
    return names;
}

void validate(const ServiceModel& svc, const Operation& op, const base::Dict& params) {
    Validator v(svc);
    if (op.input) {
        // Starts with the empty path, which display() shows as "input".
        v.check(params, svc.shape(*op.input), "");
    } else if (!params.empty()) {
        // A structure without members makes each key given an unknown parameter, reported in the
        // same form as for other operations. Empty or null params do not get here and pass.
        Shape noInput;
        noInput.type = Type::Structure;
        v.check(params, noInput, "");
    }
    // All problems go into one exception, one per line, in the order the walk met them.
    if (!v.problems().empty())
        throw base::ValueError(
            fmt::format("Parameter validation failed:\n{}", fmt::join(v.problems(), "\n")));
}

}  // namespace cloud::aws::model
