// Connectivity checks of the legacy test-VNet tools: a ping from one machine, over SSH through
// the test harness's helpers.
#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "kelvo/arm/lib/vnet_tools.hpp"

namespace kelvo::arm::lib {
namespace {

// One check with the helpers bound by the caller; keyFile and retry are given only by the
// checks that pass them on.
struct Check {
    SshHelpers ssh;
    const std::string& vnetName;
    const std::string& sshIp;
    const std::string& user;
    const std::optional<std::string>& password;
    std::optional<std::string> keyFile;
    std::optional<int> retry;

    base::Dict run(base::log::Logger& logger, const std::optional<std::string>& target) const {
        if (!target || target->empty()) {
            logger.error(fmt::format("Can't find a user instance in VNet {}", vnetName));
            return false;
        }
        const auto client = ssh.launch_ssh_client(logger, sshIp, user, password, keyFile);
        if (!client) {
            logger.error("Failed to ssh into the instance");
            return false;
        }
        base::Dict result = ssh.ping_aws_user_instance(logger, *client, *target, vnetName, retry);
        ssh.close_ssh_client(logger, *client);
        return result;
    }
};

// The address recorded in the third entry; an entry that holds it as null or false has none.
std::optional<std::string> recordedAddress(const base::Dict& instance_info) {
    if (!instance_info.is_array() || instance_info.size() < 3) {
        throw std::out_of_range("the instance information holds no third entry: " + instance_info.dump());
    }
    const base::Dict& entry = instance_info[2];
    if (!entry.is_object() || !entry.contains("vnet_subnet_ip")) throw base::KeyError("vnet_subnet_ip");
    const base::Dict& address = entry["vnet_subnet_ip"];
    if (!base::truthy(address)) return std::nullopt;
    if (!address.is_string()) throw base::TypeError("'vnet_subnet_ip' is no text: " + address.dump());
    return address.get<std::string>();
}

}  // namespace

base::Dict vpn_ping_user_instance(base::log::Logger& logger, const std::string& vnet_name, const std::string& ssh_ip,
                                  const std::string& ssh_username, const std::optional<std::string>& ssh_pwd,
                                  const base::Dict& instance_info) {
    const Check check{harnessSshHelpers(), vnet_name, ssh_ip, ssh_username, ssh_pwd, std::nullopt, std::nullopt};
    return check.run(logger, recordedAddress(instance_info));
}

base::Dict ping_between_vm(base::log::Logger& logger, const std::string& vnet_name, const std::string& ssh_ip,
                           const std::string& ssh_username, const std::optional<std::string>& ssh_pwd,
                           const std::optional<std::string>& instance_ip, int retry,
                           const std::optional<std::string>& ssh_key_file) {
    const Check check{harnessSshHelpers(), vnet_name, ssh_ip, ssh_username, ssh_pwd, ssh_key_file, retry};
    return check.run(logger, instance_ip);
}

}  // namespace kelvo::arm::lib
