// The AWS service models our client is driven by: services, operations, shapes, and input
// validation against them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/value.hpp"

namespace cloud::aws::embedded {
struct Model;
}

namespace cloud::aws::model {

enum class Type { Structure, List, Map, String, Integer, Long, Boolean, Float, Double, Timestamp, Blob };

// Names and texts point into the service's embedded model text, which lives as long as the
// process.

// A reference to a shape with the serialization traits in effect there (the shape's own
// traits, overridden by those of the member that refers to it).
struct Ref {
    int shape = -1;
    std::string_view locationName;
    std::string_view queryName;
    std::string_view location;  // header, headers, uri, querystring, statusCode (rest protocols)
    std::string_view timestampFormat;
    std::string_view resultWrapper;
    std::string_view xmlNamespaceUri;
    std::string_view xmlNamespacePrefix;
    std::string_view contextParam;
    bool flattened = false;
    bool xmlAttribute = false;
    bool hostLabel = false;
    bool idempotencyToken = false;
    bool jsonValue = false;
    bool streaming = false;
    bool eventPayload = false;
};

struct Member {
    std::string_view name;
    Ref ref;
};

struct Shape {
    std::string_view name;
    Type type = Type::String;
    std::vector<Member> members;  // structures, in model order
    std::vector<std::string_view> required;
    Ref member;      // lists
    Ref key, value;  // maps
    std::optional<double> min;
    std::string_view payload;    // rest protocols: the member that is the body
    std::string_view errorCode;  // error shapes of query services
    bool sensitive = false;
    bool document = false;
    bool isUnion = false;
    bool exception = false;

    const Member* findMember(std::string_view memberName) const;
};

struct Operation {
    std::string_view name;
    std::string_view httpMethod = "POST";
    std::string_view requestUri = "/";
    int responseCode = 200;
    std::optional<Ref> input;
    std::optional<Ref> output;
    std::vector<std::string_view> errors;
    std::string_view hostPrefix;
    // httpChecksum (hc), httpChecksumRequired (hcr), unsignedPayload (up), staticContextParams
    // (scp), authtype (at), auth (au), as the model has them; parsed on first use.
    std::string_view traitsJson;
    nlohmann::json traits() const;
};

namespace detail {
struct Records;
}

struct ServiceModel {
    std::string service;  // our name for it: "ec2", "service-quotas", ...
    std::string_view protocol;
    std::string_view apiVersion;
    std::string_view endpointPrefix;
    std::string_view signingName;
    std::string_view targetPrefix;
    std::string_view jsonVersion;
    std::string_view serviceId;
    std::string_view globalEndpoint;
    std::string_view xmlNamespace;
    bool queryCompatible = false;
    std::string_view paginatorsJson;
    std::string_view waitersJson;

    ServiceModel();
    ~ServiceModel();
    ServiceModel(const ServiceModel&) = delete;
    ServiceModel& operator=(const ServiceModel&) = delete;

    const Shape& shape(const Ref& ref) const { return shape(ref.shape); }
    const Shape& shape(int index) const;
    // ValueError naming the operation when the service has none of that name.
    const Operation& operation(std::string_view name) const;
    std::size_t operationCount() const;
    // Operation name -> paginator config, and waiter name -> waiter config, as in the model.
    const nlohmann::json& paginators() const;
    const nlohmann::json& waiters() const;

    // The shape and operation records (operations sorted by name), decoded one by one on
    // first use: most calls touch a few dozen of the thousands of shapes, so start-up decodes
    // none.
    void setRecords(const embedded::Model& source, std::size_t firstShape, std::size_t shapeCount,
                    std::size_t firstOperation, std::size_t operationCount);

private:
    std::unique_ptr<detail::Records> records_;
    mutable std::once_flag paginatorsOnce_, waitersOnce_;
    mutable std::optional<nlohmann::json> paginators_, waiters_;
};

// The model of one service, loaded on first use; ValueError for a service we do not embed.
const ServiceModel& service(const std::string& name);
// A fresh, uncached load of it (what the first use costs; for benchmarks).
std::unique_ptr<ServiceModel> loadService(const std::string& name);
std::vector<std::string> serviceNames();

// Checks params against the operation's input as the SDKs do: unknown members, wrong types,
// missing required members and values below a minimum are errors; enum values are not
// checked (AWS accepts values the model does not list). Throws base::ValueError listing
// every problem, each naming its member path.
void validate(const ServiceModel& svc, const Operation& op, const base::Dict& params);

}  // namespace cloud::aws::model
