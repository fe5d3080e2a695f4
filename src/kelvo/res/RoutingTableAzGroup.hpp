// Route-table copies per availability zone of their subnets, and their Terraform variable.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/res/SubnetAzRecord.hpp"
#include "kelvo/routingtable.hpp"
#include "kelvo/routingtables.hpp"

namespace kelvo::res {

// One route-table copy and the subnets that share it: "<zone>:<rtb id>" for a zone copy, the
// table id alone for a whole copy.
class RoutingTableAzGroup {
public:
    explicit RoutingTableAzGroup(std::string key);

    void addSubnet(const std::string& subnetId);
    std::vector<std::string>& getSubnetIds();
    void addRoutingTable(RoutingTable rtb);
    const std::optional<RoutingTable>& getRoutingTable() const;

    std::string rtb_az_key;
    std::vector<std::string> subnetIds;
    std::optional<RoutingTable> rtb;
};

class RoutingTableAzManager {
public:
    RoutingTableAzManager() = delete;

    using Registry = std::vector<std::pair<std::string, RoutingTableAzGroup>>;

    // The live registry itself; nothing empties it but its users.
    static Registry& getRtbAzGroup();
    // With info: file that subnet into the zone group of rtb (copying rtb for the zone's first
    // subnet); without: register a whole copy of rtb under its id.
    static void addRtbAzGroup(const SubnetAzRecord* info, const RoutingTable& rtb);
    // Zone groups for each controller-managed table (and a whole copy of a main one), a whole
    // copy of every other table. The collection's tables are only read.
    static void createRtbAzGroup(const RoutingTables& rtbs);
    // Every registered copy but spoke tables, under the variable name of vpcId.
    static void toHcl(const std::string& vpcId, std::ostream& outfile, int ident = 0);

    static void resetForTest();

private:
    static void store(RoutingTableAzGroup group);
    static inline Registry rtb_az_group;
};

}  // namespace kelvo::res
