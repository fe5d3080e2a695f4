// The two sources of the VNet CIDR command.
#include "kelvo/arm/imp/VnetCidrManagerImpl.hpp"

#include "base/error.hpp"
#include "kelvo/arm/commonkit.hpp"

namespace kelvo::arm::imp {

using base::Dict;

// Gives the VNet CIDR command the same account list from two kinds of YAML file: one class passes
// the file's list through, the other builds it by joining each account with its subscription's
// credentials. Both leave log placement and the credential map to Common, and neither has fields
// of its own.
Dict ClusterVnetCidrMgmt::getAccountList(const Dict& accounts_data) { return base::at(accounts_data, "vnet_cidr"); }

Dict& ClusterVnetCidrMgmt::intLogLocation(const Dict& accounts_data) {
    return Common::intLogLocationMgmtVnetCidr(accounts_data);
}

Dict ClusterVnetCidrMgmt::getVnetCidrSubscriptionInfo(const Dict& accounts_data) {
    return Common::getVnetCidrSubscriptionInfo(accounts_data);
}

Dict MigrateVnetCidrMgmt::getAccountList(const Dict& accounts_data) {
    // Built once ahead of the loop; each account then looks up its own credentials in it.
    const Dict subscriptionMap = Common::getAzureSubscriptionInfo(accounts_data);
    Dict accounts = Dict::array();
    for (const auto& account : base::at(accounts_data, "account_info")) {
        const Dict& subscriptionId = base::at(account, "subscription_id");
        // The id must be a YAML string: get<std::string>() throws on a number.
        const Dict credential = Common::getSubscription(subscriptionMap, subscriptionId.get<std::string>());
        Dict vnets = Dict::object();
        for (const auto& vnet : base::at(account, "vnets"))
            vnets[base::at(vnet, "vnet_name").get<std::string>()] = {{"nrvs_cidr", base::at(vnet, "nrvs_cidr")},
                                                                     {"vnet_rg", base::at(vnet, "resource_group")}};
        accounts.push_back({{"arm_subscription_id", subscriptionId},
                            {"arm_directory_id", base::at(credential, "dir_id")},
                            {"arm_application_id", base::at(credential, "app_id")},
                            {"arm_application_secret_env", base::at(credential, "secret_env")},
                            {"vwan", base::at(account, "vwan")},
                            {"vnets", vnets}});
    }
    return accounts;
}

Dict& MigrateVnetCidrMgmt::intLogLocation(const Dict& accounts_data) { return Common::initLogLocation(accounts_data); }

// The same map that getAccountList draws its credentials from, so both agree on each subscription.
Dict MigrateVnetCidrMgmt::getVnetCidrSubscriptionInfo(const Dict& accounts_data) {
    return Common::getAzureSubscriptionInfo(accounts_data);
}

}  // namespace kelvo::arm::imp
