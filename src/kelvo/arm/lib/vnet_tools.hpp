// Helpers of the legacy test-VNet tools: address arithmetic, VNet names, the classic network
// configuration document and its XML form, and the seam to the outside test harness.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "base/value.hpp"

namespace kelvo::arm::lib {

// ---- settings --------------------------------------------------------------------------

// Azure's classic service-management endpoint.
inline constexpr std::string_view MS_MANAGEMENT_HOST = "management.core.windows.net";
// Limits on counts of tries or polls, not seconds.
inline constexpr int SHORT_COUNTER = 120;
inline constexpr int LONG_COUNTER = 300;
// A classic route-table request body. Whoever fills it replaces the two longer tokens before
// the name token, which begins both of them.
inline constexpr std::string_view rtb_xml_template =
    "\n<CreateRouteTable xmlns=\"http://schemas.microsoft.com/windowsazure\">\n"
    "        <Name>R0uTeTaBlEnAmE</Name>\n"
    "        <Label>R0uTeTaBlEnAmElAbEl</Label>\n"
    "        <Location>R0uTeTaBlEnAmEl0CaTi0N</Location>\n"
    "</CreateRouteTable>";
// The default namespace of the network configuration document.
inline constexpr std::string_view kNetworkConfigurationNamespace =
    "http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration";

// ---- address arithmetic ----------------------------------------------------------------
// Dotted-decimal text <-> a·2^24 + b·2^16 + c·2^8 + d in 64 bits, exact and unmasked: a field
// above 255 carries into the next octet. Fields are decimal integers (an optional sign, then
// digits); anything else, too few fields, or a result beyond 64 bits is a ValueError.

std::int64_t ipstring_to_int(std::string_view ip_addr);
// The first three fields of the network (the prefix length and fourth field are not read)
// plus the host number, which is added, not masked.
std::int64_t cidrstring_to_ipint(std::string_view cidr, std::int64_t ipaddr);
std::int64_t cidrstring_to_ipint(std::string_view cidr, std::string_view ipaddr);
std::string int_to_ipstring(std::int64_t number);
// 2 for 24, 3 for 23, 4 for every other size.
int calculate_vpc_subnet_bitlen(std::int64_t local_subnet_size);

// ---- the outside test harness ----------------------------------------------------------

// A login on a test machine, made by the harness; the module only hands it back.
class SshClient {
public:
    virtual ~SshClient() = default;
};

struct SshHelpers {
    // A client logged into that machine, or null when the login failed.
    std::function<std::shared_ptr<SshClient>(base::log::Logger& logger, const std::string& address,
                                             const std::string& user, const std::optional<std::string>& password,
                                             const std::optional<std::string>& keyFile)>
        launch_ssh_client;
    // Pings the target from the client's machine; the result is the caller's to read.
    std::function<base::Dict(base::log::Logger& logger, SshClient& client, const std::string& target,
                             const std::string& vnetName, std::optional<int> retry)>
        ping_aws_user_instance;
    std::function<void(base::log::Logger& logger, SshClient& client)> close_ssh_client;
};

// What the harness registers: its settings table, read anew at each use, and its SSH helpers.
struct TestHarness {
    std::function<std::map<std::string, std::string>()> settings;
    SshHelpers ssh;
};

// No harness is registered, or it lacks what the operation binds.
class HarnessUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The module keeps no harness of its own: every operation that needs one binds the registered
// harness when it runs, so the rest of the module works without any.
void registerTestHarness(TestHarness harness);
void unregisterTestHarness();
// The current text of one setting; a key the table lacks is a KeyError.
std::string harnessSetting(const std::string& key);
const SshHelpers& harnessSshHelpers();

// ---- VNet names ------------------------------------------------------------------------

// Logs why a name is refused: special or unprintable characters, blanks, more than 15
// characters, tested in that order.
bool validate_vnet_name(base::log::Logger& logger, std::string_view vnet_name);
// "<name>---<quorrel_ip with - for .>", or the name itself when it already holds "---". Reads
// the harness setting first, whatever the name.
std::string get_vnet_name_with_local_ip(std::string_view vnet_name);

// ---- the network configuration document ------------------------------------------------
// Root "NetworkConfiguration"; attributes under "@<name>" keys, text-only elements as texts,
// empty elements as null, repeated siblings as lists; text beside children under "#text".

// XML text as a document; malformed XML is a ValueError.
base::Dict documentFromXml(std::string_view xml);
// The document as XML, one element per line, a tab per level, without the XML declaration. A
// value that has no XML form (a number, a nested list, several roots) is a TypeError.
std::string get_xml_from_json(const base::Dict& json_input);
// Length of the declaration the writer puts before the root element, and its line break.
std::size_t get_xml_header_length();

base::Dict get_empty_vnet_json();

// A new site; `subnet_arry` holds maps with "name" and "AddressPrefix" (KeyError without), and
// `cidr` (a text or a list of texts) is stored as given. This one takes the site name as is
// and logs the subnet entries...
base::Dict form_new_vnet_json_with_vnet_name_with_local_ip(base::log::Logger& logger,
                                                           const std::string& vnet_name,
                                                           const std::string& location,
                                                           const base::Dict& cidr,
                                                           const base::Dict& subnet_arry);
// ...this one names the site get_vnet_name_with_local_ip(vnet_name) and logs nothing.
base::Dict form_new_vnet_json_with_vnet_name(const std::string& vnet_name, const std::string& location,
                                             const base::Dict& cidr, const base::Dict& subnet_arry);

// Appends the site to the document's site list in place, making the list where it is missing
// or null. A document without NetworkConfiguration / VirtualNetworkConfiguration fails unchanged.
base::Dict& add_one_vnet_json(base::Dict& vnet_json, const base::Dict& new_node);
// Takes out the first site whose "@name" is exactly `vnet_name`, in place; unchanged when none
// is. A broken path, a site list that is no list, or a site without "@name" before the match
// fails with the document unchanged.
base::Dict& remove_one_vnet_from_json(base::Dict& vnet_json, std::string_view vnet_name);

// ---- test machines ---------------------------------------------------------------------

// Where the gateway image lies: a ".vhd" file under vhds/<image folder>/ of a storage account.
inline constexpr std::string_view kGatewayImageAddress =
    "https://quorrelimages.blob.core.windows.net/vhds/gateway-images/quorrel-gateway-hvm-6-8.vhd";

// The image file's base name (no path, no extension) of the built-in address; the empty text
// after an error line when it cannot be parsed.
std::string get_image_name(base::log::Logger& logger);
// The same for a given address: its first line, the part before the last ".", after its last "/".
std::string image_name_of(base::log::Logger& logger, std::string_view address);

// A classic deployment record: {"status", "role_instance_list": [{"instance_name",
// "instance_status"}]}. The status of the first instance of exactly that name; none when no
// instance has it. A record without the list or an instance without the two fields is a
// KeyError, a member of another type a TypeError.
std::optional<std::string> get_role_instance_status(const base::Dict& deployment,
                                                    std::string_view role_instance_name);

// Resource Manager, as a service principal (a client secret credential from CLIENT, KEY and
// TENANT_ID). Each call builds its own credential and client, sends one request and does not
// wait for its outcome; nothing is logged and every failure reaches the caller.
void start_vm(const std::string& SUBSCRIPTION_ID, const std::string& GROUP_NAME, const std::string& VM_NAME,
              const std::string& TENANT_ID, const std::string& CLIENT, const std::string& KEY);
// A power-off, not a deallocation.
void stop_vm(const std::string& SUBSCRIPTION_ID, const std::string& GROUP_NAME, const std::string& VM_NAME,
             const std::string& TENANT_ID, const std::string& CLIENT, const std::string& KEY);
// Starts the deletion of one route and logs "response" with the request's text form (method,
// URL without query, status). A refused request logs nothing.
void del_azure_route_table(base::log::Logger& LOGGER, const std::string& SUBSCRIPTION_ID,
                           const std::string& RESOURCE_GROUP_NAME, const std::string& ROUTE_TABLE_NAME,
                           const std::string& ROUTE_NAME, const std::string& TENANT_ID, const std::string& CLIENT,
                           const std::string& KEY);

// ---- connectivity checks ---------------------------------------------------------------
// Log in at ssh_ip through the harness, ping the target from there and log out. The result is
// the ping helper's, unchanged, or false after an error line when there is no target or the
// login fails. The SSH helpers are bound first, so a missing harness fails before anything else.

// The target is the "vnet_subnet_ip" of the third entry of instance_info (fewer entries: an
// std::out_of_range; no such key: a KeyError). The ping helper's own retry count applies.
base::Dict vpn_ping_user_instance(base::log::Logger& logger, const std::string& vnet_name, const std::string& ssh_ip,
                                  const std::string& ssh_username, const std::optional<std::string>& ssh_pwd,
                                  const base::Dict& instance_info);
base::Dict ping_between_vm(base::log::Logger& logger, const std::string& vnet_name, const std::string& ssh_ip,
                           const std::string& ssh_username, const std::optional<std::string>& ssh_pwd = std::nullopt,
                           const std::optional<std::string>& instance_ip = std::nullopt, int retry = 10,
                           const std::optional<std::string>& ssh_key_file = std::nullopt);

}  // namespace kelvo::arm::lib
