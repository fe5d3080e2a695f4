// Test machines of the legacy test-VNet tools: the gateway image name, role instance status,
// and the Resource Manager calls that start or stop a VM and delete a route.
#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/azure/compute.hpp"
#include "cloud/azure/credentials.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/lib/vnet_tools.hpp"

namespace kelvo::arm::lib {

// ---- the gateway image -----------------------------------------------------------------

namespace {

// The line breaks a line split knows: \n, \r, \v, \f, the file, group and record separators,
// and the Unicode next-line, line and paragraph separators.
std::size_t lineEnd(std::string_view text) {
    // Scans bytes and returns the index of the first byte of the first break. The Unicode breaks
    // take two or three bytes in UTF-8, and the length tests keep a sequence cut off at the end of
    // the text from being read past it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // char may be signed, and then bytes from 0x80 up would compare as negative numbers and
        // miss the multi-byte breaks.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return i;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return i;
        if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            return i;
        }
    }
    return text.size();
}

// Empty text has no first line, and a line without "." no part before its last one.
std::optional<std::string> parsedImageName(std::string_view address) {
    // Takes the part between the last two dots of the first line, then what follows its last
    // slash. For "a.b/c/gw.vhd" the text before the last dot is "a.b/c/gw", its last part is
    // "b/c/gw", and the name is "gw".
    if (address.empty()) return std::nullopt;
    const std::string_view line = address.substr(0, lineEnd(address));
    const auto lastDot = line.rfind('.');
    if (lastDot == std::string_view::npos) return std::nullopt;
    const auto before = line.substr(0, lastDot);
    const auto dot = before.rfind('.');
    // With a single dot in the line there is no earlier one to cut at, so everything before it is
    // the part: "c/gw.vhd" also gives "gw".
    const auto part = dot == std::string_view::npos ? before : before.substr(dot + 1);
    const auto slash = part.rfind('/');
    return std::string(slash == std::string_view::npos ? part : part.substr(slash + 1));
}

}  // namespace

// An address that cannot be parsed is logged as an error and gives an empty string; nothing is
// thrown, so callers have to test for the empty name.
std::string image_name_of(base::log::Logger& logger, std::string_view address) {
    const auto name = parsedImageName(address);
    if (!name) {
        logger.error("quorrel azure image file parsing error, exiting...");
        return {};
    }
    logger.info(fmt::format("image name {}", *name));
    return *name;
}

std::string get_image_name(base::log::Logger& logger) { return image_name_of(logger, kGatewayImageAddress); }

// ---- classic deployments ---------------------------------------------------------------

namespace {

// A const lookup cannot add a missing key, so presence is checked before it. The reference points
// into record and lives only as long as record does.
const base::Dict& member(const base::Dict& record, const char* name) {
    if (!record.is_object()) throw base::TypeError(fmt::format("a record with '{}' is no object: {}", name, record.dump()));
    if (!record.contains(name)) throw base::KeyError(name);
    return record[name];
}

// name serves only the error message; the reference returned points into value.
const std::string& text(const base::Dict& value, const char* name) {
    if (!value.is_string()) throw base::TypeError(fmt::format("'{}' is no text: {}", name, value.dump()));
    return value.get_ref<const std::string&>();
}

}  // namespace

// Returns the status of the first instance with the name, and no value when none matches. A
// malformed entry ahead of the match throws, while entries after it are not looked at.
std::optional<std::string> get_role_instance_status(const base::Dict& deployment,
                                                    std::string_view role_instance_name) {
    const base::Dict& instances = member(deployment, "role_instance_list");
    if (!instances.is_array()) throw base::TypeError("'role_instance_list' is no list: " + instances.dump());
    for (const auto& instance : instances) {
        if (text(member(instance, "instance_name"), "instance_name") == role_instance_name) {
            return text(member(instance, "instance_status"), "instance_status");
        }
    }
    return std::nullopt;
}

// ---- Resource Manager ------------------------------------------------------------------

namespace {

cloud::azure::ClientSecretCredential servicePrincipal(const std::string& tenant, const std::string& client,
                                                      const std::string& key) {
    return cloud::azure::ClientSecretCredential(tenant, client, key);
}

// Each call builds its own credential and client, so no login state is shared between operations.
cloud::azure::VirtualMachinesOperations virtualMachines(const std::string& subscription, const std::string& tenant,
                                                        const std::string& client, const std::string& key) {
    return cloud::azure::ComputeManagementClient(servicePrincipal(tenant, client, key), subscription).virtual_machines();
}

}  // namespace

// The object that begin_start returns is dropped, so the caller gets no handle to wait on or to
// learn the outcome from.
void start_vm(const std::string& SUBSCRIPTION_ID, const std::string& GROUP_NAME, const std::string& VM_NAME,
              const std::string& TENANT_ID, const std::string& CLIENT, const std::string& KEY) {
    (void)virtualMachines(SUBSCRIPTION_ID, TENANT_ID, CLIENT, KEY).begin_start(GROUP_NAME, VM_NAME);
}

// Powers the machine off without deallocating it; Azure keeps its compute resources reserved in
// that state. As in start_vm, the returned object is dropped.
void stop_vm(const std::string& SUBSCRIPTION_ID, const std::string& GROUP_NAME, const std::string& VM_NAME,
             const std::string& TENANT_ID, const std::string& CLIENT, const std::string& KEY) {
    (void)virtualMachines(SUBSCRIPTION_ID, TENANT_ID, CLIENT, KEY).begin_power_off(GROUP_NAME, VM_NAME);
}

// Deletes one named route inside the table; the table itself and its other routes stay.
void del_azure_route_table(base::log::Logger& LOGGER, const std::string& SUBSCRIPTION_ID,
                           const std::string& RESOURCE_GROUP_NAME, const std::string& ROUTE_TABLE_NAME,
                           const std::string& ROUTE_NAME, const std::string& TENANT_ID, const std::string& CLIENT,
                           const std::string& KEY) {
    const cloud::azure::NetworkManagementClient network(servicePrincipal(TENANT_ID, CLIENT, KEY), SUBSCRIPTION_ID);
    const auto response = network.routes().begin_delete(RESOURCE_GROUP_NAME, ROUTE_TABLE_NAME, ROUTE_NAME);
    // The text is logged whatever the response says; its status is not judged here.
    LOGGER.info("response" + response.text());
}

}  // namespace kelvo::arm::lib
