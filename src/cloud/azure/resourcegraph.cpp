// The Resource Graph client.
#include "cloud/azure/resourcegraph.hpp"

namespace cloud::azure {

// Without options the body has no "options" member at all. With them, only resultFormat may be
// missing; the other two are written even at their defaults.
base::Dict QueryRequest::serialize() const {
    base::Dict body{{"subscriptions", subscriptions}, {"query", query}};
    if (options) {
        base::Dict o = base::Dict::object();
        if (options->result_format) o["resultFormat"] = *options->result_format;
        o["allowPartialScopes"] = options->allow_partial_scopes;
        o["authorizationScopeFilter"] = options->authorization_scope_filter;
        body["options"] = std::move(o);
    }
    return body;
}

// Gives 0 also when the member is absent or not an integer, so 0 alone does not prove an empty
// result.
long long QueryResponse::total_records() const {
    const auto n = base::get(doc_, "totalRecords");
    return n.is_number_integer() ? n.get<long long>() : 0;
}

// The reference points into this response and must not outlive it; the static null covers a
// missing member.
const base::Dict& QueryResponse::data() const {
    static const base::Dict kNone;
    const auto it = doc_.find("data");
    return it == doc_.end() ? kNone : *it;
}

ResourceGraphClient::ResourceGraphClient(ClientSecretCredential credential) : client_(std::move(credential)) {}

QueryResponse ResourceGraphClient::resources(const QueryRequest& query) const {
    return QueryResponse(client_.send("POST", "/providers/Microsoft.ResourceGraph/resources", kResourceGraphApiVersion,
                                      query.serialize())
                             .expect({200})
                             .json());
}

}  // namespace cloud::azure
