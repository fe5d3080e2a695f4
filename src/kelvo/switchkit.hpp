// The AWS side of switching a VPC's traffic: gateway names, the route-table copies the VPC
// module made, the VPC's CIDRs, and SNAT on the spoke gateways through the controller.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/res/SpokeRecord.hpp"
#include "kelvo/res/VpcCidrRecord.hpp"

namespace kelvo {

class SwitchTraffic {
public:
    SwitchTraffic() = delete;

    // --- Names the controller knows the gateways by (docs/account-folder.md).

    // "spoke-<region>-<nrvs_cidr with "." and "/" as "-">": the name the VPC module gives a
    // spoke gateway without a configured name. base::ValueError naming nrvs_cidr when it is
    // missing or no IPv4 CIDR.
    static std::string deduceGwNameWithSubnetCidr(const std::string& region, const base::Dict& nrvs_cidr);
    // "transit-<region>": the region's transit gateway.
    static std::string deduceTransitNameWithRegion(const std::string& region);

    // --- Route tables. A copy carries Org_RT = "org_<origin id>" or "org_<origin id>_<zone
    // letter>"; its key is that value without "org_".

    // Fills the two maps in the shapes the Aws association operations take. Forward: key ->
    // copy id, and origin id -> the origin's associations; revert: copy id -> origin id, and
    // copy id -> the copy's associations. Returns the main table ({"id": the origin main
    // table, "managed": "True" when it has zone copies, else "False"}) and the tables the
    // spoke is attached with (the copies forward, their origins on revert). A VPC without
    // copies leaves the maps empty after an alert line. routeTables: set to every route table
    // of the VPC as read here, after the line that announces the read, for the caller to keep.
    static std::pair<base::Dict, std::vector<std::string>> discoverRoutingTable(
        bool revert, cloud::aws::resources::Vpc& vpc,
        std::vector<cloud::aws::resources::Ec2Object>& routeTables, base::Dict& rtb_target_rtb_map,
        base::Dict& rtb_assocs_map, const base::Dict& regionObj);

    // --- CIDRs.

    // DiscoveryKit::discoverVpcCidr with the VPC's options. When that finds none (after its
    // error line), base::ValueError: nothing is to be switched on a VPC whose SNAT and
    // advertised CIDRs are unknown.
    static res::VpcCidrRecord discoverVpcCidr(cloud::aws::Client& ec2_client, cloud::aws::resources::Vpc& vpc,
                                              const base::Dict& vpcYaml);

    // --- SNAT (docs/account-folder.md). api_ep_url is the controller endpoint without its
    // last part ("https://<controller>/v1/"); api_endpoint_url is the whole one. Policies are
    // built from vpc_cidr_for_snat and snat_policies of vpcYaml; a policy without src_ip
    // gives one rule per CIDR of vpc_cidr_for_snat. Under the global dry-run flag the
    // changing operations log their lines and send nothing; the spoke list is still read.

    // The single-IP policy for the VPC's CIDRs, as custom SNAT on the gateway alone.
    static void configureCustomSingleIpSnat(cloud::aws::resources::Vpc& vpc, const base::Dict& vpcYaml,
                                            const std::string& api_ep_url, const std::string& CID,
                                            const std::string& gw_name);
    // snat_policies as custom SNAT on the gateway and its HA peer, each with its own address.
    static void configureCustomSnat(cloud::aws::resources::Vpc& vpc, const base::Dict& vpcYaml,
                                    const std::string& api_ep_url, const std::string& CID,
                                    const std::string& gw_name);
    // snat_policies as custom SNAT on that one gateway.
    static void configureCustomSnatOnAGateway(cloud::aws::resources::Vpc& vpc, const base::Dict& vpcYaml,
                                              const std::string& api_ep_url, const std::string& CID,
                                              const std::string& gw_name);
    // The controller's single-IP SNAT on the gateway.
    static void enableSingleIPSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                   const std::string& gw_name = "");
    // The gateway and its HA peer as the controller lists them: empty after an alert line when
    // it lists neither, nullopt after an alert line with the reason when it gives no list
    // (Norvalis::listSpokeGateways).
    static std::optional<std::vector<res::Spoke>> getSpokeRecord(const std::string& api_endpoint_url = "",
                                                                 const std::string& CID = "",
                                                                 const std::string& spoke_gw_name = "");
    // SNAT off on that gateway, after custom SNAT and after single-IP SNAT.
    static void disableCustomSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                                  const std::string& gw_name = "");
    static void disableSnat(const std::string& api_endpoint_url = "", const std::string& CID = "",
                            const std::string& gw_name = "");

    // Tests only: back to the state at start-up. The library keeps none of its own yet (dry
    // run is the global flag); the commands' test resets call it all the same.
    static void resetForTest();
};

}  // namespace kelvo
