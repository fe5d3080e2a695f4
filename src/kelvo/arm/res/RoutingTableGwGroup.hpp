// Staged copies of shared route tables: one per spoke gateway that the table's subnets route
// to (mode 1) or one per subnet (mode 2), the staged name recorded in each subnet's record,
// and the copies of one VNet written as its route_tables_<vnet> map.
#pragma once

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kelvo/arm/res/SubnetGwRecord.hpp"
#include "kelvo/arm/routingtable.hpp"
#include "kelvo/arm/routingtables.hpp"

namespace kelvo::arm::res {

// One staged route table and the subnets assigned to it.
class RoutingTableGwGroup {
public:
    explicit RoutingTableGwGroup(std::string key);

    void addSubnet(const std::string& subnetId);
    // The group's own list, not a copy.
    std::vector<std::string>& getSubnetIds();
    void addRoutingTable(RoutingTable table);
    // nullptr until addRoutingTable.
    const RoutingTable* getRoutingTable() const;

    std::string rtb_gw_key;  // the staged name, also the name of the copy
    std::vector<std::string> subnetIds;
    std::optional<RoutingTable> rtb;
};

class RoutingTableGwGroupManager {
public:
    // In the order the names first came up; a deque, so a group handed out stays where it is
    // while later ones are added.
    using Registry = std::deque<RoutingTableGwGroup>;

    RoutingTableGwGroupManager() = delete;

    // The registry itself.
    static Registry& getRtbGwGroup();
    // Names the subnet's staged table by the global option
    // configure_shared_route_table_replication, read anew on every call:
    //  1: the table's name when it has at most one subnet record, else the name, "-" and the
    //     record's gw;
    //  2: Common::getCustomizedRoutingTableName for the subnet, else the name, "-" and subnetId;
    // fitted to Azure's length (fittedRouteTableName, an Alert line for a group's copy that is
    // shortened). Stores it in info, then adds the subnet to that name's group, or makes the group with a
    // copy of rtb under the name. Any other mode (0, 3, true, "1") is a base::ValueError before
    // anything changes.
    static void addSubnet2RtbGwGroup(SubnetGwRecord& info, const RoutingTable& rtb);
    // Empties the registry, then walks every subnet record of every table, in order.
    static void createRtbGwGroup(RoutingTables& rtbs);
    // `route_tables_<vpcId> = {`, each group's copy at ident + 2, `}`. base::ValueError when
    // vpcId cannot be part of a Terraform variable name.
    static void toHcl(const std::string& vpcId, std::ostream& outfile, int ident = 0);

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    static std::string stagedName(const SubnetGwRecord& info, const RoutingTable& rtb);
    static inline Registry rtb_gw_group_;
};

}  // namespace kelvo::arm::res
