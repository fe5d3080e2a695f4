// The Resource Graph client: one query over a list of subscriptions (2021-03-01).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/arm.hpp"

namespace cloud::azure {

inline constexpr const char* kResourceGraphApiVersion = "2021-03-01";

struct QueryRequestOptions {
    std::optional<std::string> result_format;  // "objectArray" gives rows as maps
    bool allow_partial_scopes = false;
    std::string authorization_scope_filter = "AtScopeAndBelow";
};

struct QueryRequest {
    std::vector<std::string> subscriptions;
    std::string query;
    std::optional<QueryRequestOptions> options;
    // The request body, members named as Azure names them.
    base::Dict serialize() const;
};

// The answer: total_records and data (rows as maps keyed by column name with objectArray).
class QueryResponse {
public:
    explicit QueryResponse(base::Dict document) : doc_(std::move(document)) {}
    long long total_records() const;
    const base::Dict& data() const;
    const base::Dict& document() const { return doc_; }

private:
    base::Dict doc_;
};

class ResourceGraphClient {
public:
    // Sends nothing until resources() is called.
    explicit ResourceGraphClient(ClientSecretCredential credential);
    // One page only: the caller's queries are small.
    QueryResponse resources(const QueryRequest& query) const;

private:
    ArmClient client_;
};

}  // namespace cloud::azure
