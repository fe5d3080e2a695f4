// The Azure credential factories: an application's tenant, client id and secret turned into
// a credential the Azure clients accept, or none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/azure/models.hpp"

namespace base::log {
class Logger;
}
namespace cloud::azure {
class NetworkManagementClient;
}

namespace kelvo::arm::lib {

// A credential handle; null when none could be made. Its token() comes from the process-wide
// cache, renewed before it lapses, so a handle kept for a long run never sends a stale token.
using Credential = std::shared_ptr<const cloud::azure::ClientSecretCredential>;

// For the management clients: sends nothing until the first token is needed. Null when the
// tenant, the client id or the secret is absent or empty, or the tenant id is unusable.
Credential get_ad_cs_credential(const std::optional<std::string>& arm_tenant_id,
                                const std::optional<std::string>& arm_client_id,
                                const std::optional<std::string>& arm_client_secret);

// For direct REST calls (token()["access_token"]): as get_ad_cs_credential, but fetches a
// token at once, so a wrong secret shows here. A refusal or an unreachable login service is
// logged once at ERROR (never the secret) and gives null.
Credential get_ad_sp_credential(const std::optional<std::string>& arm_tenant_id,
                                const std::optional<std::string>& arm_client_id,
                                const std::optional<std::string>& arm_client_secret);

// The text to put between single quotes in a Resource Graph query: a quote or backslash in it
// is escaped, so the text cannot end the literal early.
std::string queryLiteralText(const std::string& text);

// ---- Staging (arm_utils_stage.cpp) --------------------------------------------------------
// The tag on every route table the migration makes; only tables that carry it are deleted.
inline const std::string kCreatedTag = "Norvalis-Created-Resource";
inline const std::string kCreatedTagValue = "Do-Not-Delete-Norvalis-Created-Resource";
// The subnet a spoke gateway is deployed into.
inline const std::string kSpokeSubnetName = "norvalis-spoke-gw";

// Whether the table carries kCreatedTag.
bool madeByMigration(const cloud::azure::RouteTable& table);

// The route table; nullopt only when Azure answers that it is not there (404). Any other
// failure of the read reaches the caller: the table may well be there.
std::optional<cloud::azure::RouteTable> existingTable(const cloud::azure::NetworkManagementClient& client,
                                                      const std::string& resourceGroup, const std::string& name);

// Deletes the route table when it carries kCreatedTag and serves no subnet; otherwise a line
// on log says why it stays (a table still in use is an error line). A table that is not there
// is a line too; any other failure of the lookup or of the delete reaches the caller. In dry
// run only the lines.
void deleteMigrationRouteTable(const cloud::azure::NetworkManagementClient& client, const std::string& resourceGroup,
                               const std::string& name, base::log::Logger& log, bool dryRun);
// The same for a table its caller has read already (existingTable).
void deleteMigrationRouteTable(const cloud::azure::NetworkManagementClient& client, const std::string& resourceGroup,
                               const std::string& name, const std::optional<cloud::azure::RouteTable>& table,
                               base::log::Logger& log, bool dryRun);

// The subscription's VNets, every page read.
std::vector<cloud::azure::VirtualNetwork> get_all_vnets(const std::string& subscription_id,
                                                        const Credential& credential);
// True when the credential gets a token and lists the subscription's VNets; otherwise an
// error line saying why, and false.
bool _check_cred_id(const std::string& subscription_id, const Credential& credential);

// One value of the route-table plan: a list of {name, resource_group, location,
// disable_bgp_route_propagation, routes: [{name, address_prefix, next_hop_type,
// next_hop_ip_address}], tags}. Each table is created (or, when the migration made it,
// updated) with kCreatedTag; a table of that name that someone else made is left as it is
// with an error line, and so is an entry that does not have this shape.
void create_route_tables(const std::string& subscription_id, const Credential& credential, const base::Dict& tables);
// The plan's tables deleted through deleteMigrationRouteTable.
void delete_route_tables(const std::string& subscription_id, const Credential& credential, const base::Dict& tables);

// Creates kSpokeSubnetName on the one address prefix of the VNet that holds no subnet (the
// one kelvo.arm.mgmt_vnet_cidr added); none or several such prefixes is an error line and no
// call. A spoke subnet that is already there stays as it is, unless its last write ended Failed:
// then it is written again as it reads.
void create_spoke_subnet(const std::string& subscription_id, const Credential& credential,
                         const cloud::azure::VirtualNetwork& vnet);
// Deletes the VNet's kSpokeSubnetName unless an IP configuration (a gateway's NIC) is still in
// it, which is an error line.
void delete_spoke_subnet(const std::string& subscription_id, const Credential& credential,
                         const cloud::azure::VirtualNetwork& vnet);

}  // namespace kelvo::arm::lib
