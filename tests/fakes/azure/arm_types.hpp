// The resource types the fake Resource Manager keeps, and what it accepts in their PUT bodies:
// stricter than Azure, so that a caller that leaks a snake_case name or a made-up member is
// caught instead of silently ignored.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace fakes::azure {

// An answer in Resource Manager's error shape: {"error": {"code", "message"}}.
class ArmFailure : public std::runtime_error {
public:
    ArmFailure(int status, std::string code, const std::string& message)
        : std::runtime_error(message), status_(status), code_(std::move(code)) {}
    int status() const { return status_; }
    const std::string& code() const { return code_; }
    base::Dict body() const { return {{"error", {{"code", code_}, {"message", what()}}}}; }

private:
    int status_;
    std::string code_;
};

struct TypeRule {
    const char* path;       // "virtualNetworks/subnets": the type segments under its provider
    const char* provider;   // "Microsoft.Network"
    bool topLevel;          // a top-level resource has location and tags
    bool longRunning;       // PUT and DELETE answer as long-running operations
    std::vector<const char*> properties;  // members of "properties" a body may set
    std::vector<const char*> readOnly;    // members of "properties" Azure sets: ignored in a body
    std::vector<const char*> required;    // dotted paths; "a|b" is satisfied by either
    std::vector<const char*> references;  // members of "properties" holding {"id"} that must resolve
    const char* apiVersion;               // the one version the fake serves for the type

    // "Microsoft.Network/virtualNetworks/subnets"
    std::string armType() const { return std::string(provider) + "/" + path; }
};

// The rule for a type path as a request spells it (any letter case); nullptr when unknown.
const TypeRule* findRule(std::string_view typePath);
const TypeRule& ruleOf(std::string_view typePath);
// The version the fake serves for a provider's types and its operation status; nullptr for a
// provider it does not know.
const char* apiVersionOf(std::string_view provider);
// The versions a request may name for the provider's types: the one modelled, and for the
// network provider also the one the Python SDK (python3-azure) sends by default, answered in the
// modelled shape. Empty for a provider the fake does not know.
std::vector<std::string> acceptedApiVersions(std::string_view provider);

// ArmFailure 400 InvalidResourceName for a name Azure refuses for the type: its length (counted
// in characters) or its characters, first and last included.
void checkName(const TypeRule& rule, const std::string& name);

// A GUID that follows from the text: what the fake names after a resource (a hub's hidden
// VNet) or a world names without an id keeps its name across seedings.
std::string stableGuid(const std::string& text);

// The non-empty segments of a request path: "//a/b/" -> {"a", "b"}, as Resource Manager
// reads a path (the SDK's lock client sends an empty parent path as "//").
std::vector<std::string> pathSegments(const std::string& path);

// The body with read-only members gone; ArmFailure 400 for an unknown member (at the top,
// in "properties", or in an inline child) or a missing required one.
base::Dict checkedBody(const TypeRule& rule, const base::Dict& body);

}  // namespace fakes::azure
