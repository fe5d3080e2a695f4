// The replacing side of the NAT-gateway migration: a VPC's second NAT gateway deleted and a
// spoke gateway deployed in its place with its Elastic IP, every step on the package's
// per-VPC undo stack, the route snapshot beneath them, and the VPC backup folder mirrored in
// the bucket.
//
// The workflow the operations follow:
//  1. a VPC has N NAT gateways, each in a subnet of its own;
//  2. the route tables that reference a NAT gateway are backed up once, before any NAT
//     gateway is replaced (the route snapshot, the bottom group of the stack);
//  3. history.json of the VPC backup folder keeps the NAT gateways as discovery found them;
//  4. switch_traffic/memento.json tracks each step by the NAT gateway's subnet, so that the
//     route backups find the NAT gateway that stands there now;
//  5. the route snapshot covers the route tables of the NAT gateways it is given.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "ferrox/core/BaseCaseHandler.hpp"
#include "ferrox/core/ConfigAdaptor.hpp"

namespace kelvo::natgw_migration {

// config: ConfigAdaptorMultipleVpcMigration::getConfig() of the VPC; CID: the controller
// session. Under the process dry run the package reads and logs but changes nothing.
class NatGwMigration : public ferrox::core::BaseCaseHandler {
public:
    NatGwMigration() = delete;

    // The lookups of the survey, logged on this module's logger.
    static std::optional<std::string> get_natgw_id_by_subnet(cloud::aws::Client& ec2_client,
                                                             const std::string& subnet_id,
                                                             const std::string& vpc_id);
    static base::Dict& get_natgw_infos(cloud::aws::Client& ec2_client, const ferrox::core::ConfigAdaptor& ca);

    // Deletes the second NAT gateway of the history and deploys "<spoke_gw_name>-1" with the
    // range, size and Elastic IP of the second spoke gateway info, records it for Terraform
    // import under "ha1[0]", and gives the deployed gateway's name; none when no gateway was
    // deployed (an error line, a roll-back, a dry run). Refuses, with an
    // error line and no change, while a replacement is recorded, or unless history and
    // hs_spoke_gw_infos hold two entries each. On the package's roll-back signal it undoes
    // what this call pushed, and nothing below it.
    static std::optional<std::string> replace_natgw(const base::Dict& config, const std::string& CID,
                                                    const base::Dict& hs_spoke_gw_infos);
    // Backs up the route tables to the NAT gateways once, as the bottom group of an empty
    // stack, and uploads the backup folder.
    static void snapshot_routes(const base::Dict& config, const std::string& CID);
    // Undoes the most recent group of the stack; an entry leaves the stack once undone.
    static void revert(const base::Dict& config, const std::string& CID);
    static void download_backup(const base::Dict& config);
    static void upload_backup(const base::Dict& config);

    // Whether the VPC's stack holds a replacement above the route snapshot, complete or cut
    // short: the replacement stage takes it up (or refuses a second one) by this. Read only.
    static bool isReplacementRecorded(const base::Dict& config);
    // Whether the VPC's stack holds any entry, the route snapshot alone included: its undo
    // has something left to put back. Read only.
    static bool isUndoRecorded(const base::Dict& config);
};

}  // namespace kelvo::natgw_migration
