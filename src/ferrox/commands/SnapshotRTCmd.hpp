// The route snapshot of the NAT-gateway replacement: the route tables that send traffic to
// the VPC's NAT gateways, backed up before any of them is replaced, and put back on undo.
#pragma once

#include <memory>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "ferrox/core/MementoHistory.hpp"

namespace ferrox::commands {

// Undoes a route snapshot: every backed-up route that targeted a NAT gateway points again
// at the NAT gateway that stands in that gateway's subnet now (a replaced one has a new id),
// re-created where it is gone. Attributes: {"folder", "vpc_id", "tag",
// "natgw_subnets": {NAT-gateway id at snapshot time: its subnet id}}.
class SnapshotRTMemento : public core::Memento {
public:
    static inline const std::string CLASS_NAME = "SnapshotRTMemento";
    explicit SnapshotRTMemento(base::Dict attributes);

    std::string className() const override { return CLASS_NAME; }
    base::Dict toDict() const override { return attributes_; }
    // Uses the EC2 client of Globals::aws_client_manager. A subnet without an available NAT
    // gateway now, or a missing backup file, is an error before any route changes. A route
    // table deleted since the snapshot has nothing left to restore: an alert line, and the
    // undo goes on. Dry run: logs only.
    void restore() override;

private:
    base::Dict attributes_;
};

class SnapshotRTCmd {
public:
    // natgw_infos: the NAT-gateway info records ({nat_gw_id, subnet_id, ...}) whose route
    // tables are backed up. The bucket (text or null) is the caller's to upload to: the
    // snapshot itself only writes the VPC backup folder.
    SnapshotRTCmd(cloud::aws::Client ec2_client, std::string folder, std::string vpc_id, base::Dict natgw_infos,
                  const base::Dict& s3_bucket, std::string tag = "s1", std::string version = "v2");

    // Removes the backup file of this tag, if any (not in dry run).
    void deleteSnapshot();
    // Backs up the route tables (ferrox::lib::backupAllRtbs with the tag) and gives their undo.
    std::unique_ptr<SnapshotRTMemento> execute();

private:
    cloud::aws::Client ec2_;
    std::string folder_;
    std::string vpc_id_;
    base::Dict natgw_infos_;
    std::string tag_;
    std::string version_;
};

}  // namespace ferrox::commands
