// Resource documents as the SDK's models show them.
#include "cloud/azure/models.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace cloud::azure {
namespace {

// Wraps JSON resource documents so that attributes are read and written by SDK name. pathOf looks
// the name up in the model's Kind and gives a dotted path, which get and set walk through doc_;
// the typed getters build on get and turn a missing or wrongly typed value into nullopt. serialize
// copies the document and uses erasePath to drop the read-only members before it is sent.
// ResourceId is separate and gives access to the elements of a slash-separated id.
std::vector<std::string> split(std::string_view text, char separator) {
    const auto pieces = base::text::split(text, separator);
    return {pieces.begin(), pieces.end()};
}

// Removes the member at path[from..] below node; "name[]" steps into every element of a list.
void erasePath(base::Dict& node, const std::vector<std::string>& path, std::size_t from) {
    if (!node.is_object()) return;
    std::string key = path[from];
    // The length test keeps a bare "[]" from being taken for a list with an empty name.
    const bool list = key.size() > 2 && key.compare(key.size() - 2, 2, "[]") == 0;
    if (list) key.resize(key.size() - 2);
    const auto it = node.find(key);
    // A path that isn't in the document is no error; there is nothing to remove.
    if (it == node.end()) return;
    if (from + 1 == path.size()) {
        node.erase(it);
    } else if (list && it->is_array()) {
        // For "items[].etag" this removes etag from each element of items and leaves the elements
        // themselves in place.
        for (auto& element : *it) erasePath(element, path, from + 1);
    } else if (!list) {
        erasePath(*it, path, from + 1);
        // A "properties" level left empty goes too: the SDK writes none for it.
        if (key == "properties" && it->is_object() && it->empty()) node.erase(it);
    }
}

}  // namespace

// Only a pointer to the kind is kept, so the Kind must outlive the model. Turning away anything
// but an object here lets the other methods look up members of doc_ without checking it again.
Model::Model(const Kind& kind, base::Dict document) : kind_(&kind), doc_(std::move(document)) {
    if (!doc_.is_object()) throw base::TypeError(fmt::format("a {} is a JSON object, not {}", kind.name, doc_.dump()));
}

std::string Model::pathOf(const Kind& kind, std::string_view attribute) {
    for (const auto& [name, path] : kind.attributes)
        if (attribute == name) return path;
    // An unknown name is a mistake in the calling code, unlike a known attribute the document
    // lacks, for which get gives nullopt.
    throw std::invalid_argument(fmt::format("{} has no attribute {}", kind.name, attribute));
}

// Gives a copy, so changing it doesn't change the model. A member that is present but null comes
// back as a null value, not as nullopt.
std::optional<base::Dict> Model::get(std::string_view attribute) const {
    const base::Dict* node = &doc_;
    for (const auto& key : split(pathOf(*kind_, attribute), '.')) {
        if (!node->is_object()) return std::nullopt;
        const auto it = node->find(key);
        if (it == node->end()) return std::nullopt;
        node = &*it;
    }
    return *node;
}

// nullopt removes the attribute. A value creates the levels missing on its path, and replaces a
// level that is not an object with a new one.
void Model::set(std::string_view attribute, std::optional<base::Dict> value) {
    const auto path = split(pathOf(*kind_, attribute), '.');
    base::Dict* node = &doc_;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (!node->contains(path[i]) || !(*node)[path[i]].is_object()) {
            // Removing something that isn't there must not leave empty parent objects behind.
            if (!value) return;
            (*node)[path[i]] = base::Dict::object();
        }
        node = &(*node)[path[i]];
    }
    if (value) {
        (*node)[path.back()] = std::move(*value);
    } else {
        node->erase(path.back());
    }
}

base::Dict Model::serialize() const {
    // Works on a copy, so the read-only members can still be read from the model afterwards.
    base::Dict out = doc_;
    for (const char* path : kind_->readOnly) erasePath(out, split(path, '.'), 0);
    return out;
}

// "Failed" counts in any case; a missing state or another one, such as "Canceled", gives false.
bool Model::provisioningFailed() const {
    if (!doc_.contains("properties") || !doc_.at("properties").is_object()) return false;
    const base::Dict& properties = doc_.at("properties");
    if (!properties.contains("provisioningState")) return false;
    const base::Dict& state = properties.at("provisioningState");
    return state.is_string() && base::text::lower(state.get<std::string>()) == "failed";
}

std::optional<std::string> Model::text(std::string_view attribute) const {
    const auto value = get(attribute);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Only a JSON boolean counts: the text "true" gives nullopt, as an absent attribute does.
std::optional<bool> Model::flag(std::string_view attribute) const {
    const auto value = get(attribute);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// For an attribute holding {"id": "x"} this gives "x"; a reference without a text id gives
// nullopt.
std::optional<std::string> Model::referenceId(std::string_view attribute) const {
    const auto value = get(attribute);
    if (!value || !value->is_object()) return std::nullopt;
    const auto id = base::get(*value, "id");
    if (!id.is_string()) return std::nullopt;
    return id.get<std::string>();
}

// Replaces the whole reference object, so other members the old one had are gone; nullopt detaches
// the table.
void Subnet::set_route_table(const std::optional<std::string>& id) {
    set("route_table", id ? std::optional<base::Dict>(base::Dict{{"id", *id}}) : std::nullopt);
}

// The elements are copies: changing one doesn't change the network. An absent list and an empty
// one both give an empty vector.
std::vector<VirtualNetworkPeering> VirtualNetwork::virtual_network_peerings() const {
    std::vector<VirtualNetworkPeering> out;
    if (const auto list = get("virtual_network_peerings"); list && list->is_array())
        for (const auto& p : *list) out.emplace_back(p);
    return out;
}

std::vector<Subnet> VirtualNetwork::subnets() const {
    std::vector<Subnet> out;
    if (const auto list = get("subnets"); list && list->is_array())
        for (const auto& s : *list) out.emplace_back(s);
    return out;
}

std::vector<Route> RouteTable::routes() const {
    std::vector<Route> out;
    if (const auto list = get("routes"); list && list->is_array())
        for (const auto& r : *list) out.emplace_back(r);
    return out;
}

// parts_ is split from id_, as the parameter has been moved from by then, so id_ has to be
// initialised first.
ResourceId::ResourceId(std::string id) : id_(std::move(id)), parts_(split(id_, '/')) {}

const std::string& ResourceId::at(std::size_t position) const {
    if (position >= parts_.size())
        throw base::ValueError(fmt::format("resource id '{}' has no element {}", id_, position));
    return parts_[position];
}

const std::string& ResourceId::last() const { return parts_.back(); }

// The names go in as given, neither encoded nor checked.
std::string ResourceId::virtualNetwork(const std::string& subscription, const std::string& resourceGroup,
                                       const std::string& vnet) {
    return fmt::format("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Network/virtualNetworks/{}",
                       subscription, resourceGroup, vnet);
}

}  // namespace cloud::azure
