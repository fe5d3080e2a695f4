// Backups of the route tables that send a VPC's traffic to its NAT gateways.
#include "ferrox/lib/rtb_backup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/lib/jsonfile.hpp"
#include "kelvo/res/Globals.hpp"

namespace ferrox::lib {
namespace {

using base::Dict;

base::log::Logger& logger() { return base::log::getLogger("ferrox.lib.rtb_backup"); }

// One matching route is enough. Routes to other targets, such as an internet gateway, carry no
// NatGatewayId and are passed over by the is_string() test. With an empty natgw_ids no table
// matches.
bool routesToAny(const Dict& table, const Dict& natgw_ids) {
    for (const Dict& route : base::get(table, "Routes", Dict::array())) {
        const Dict target = base::get(route, "NatGatewayId");
        if (target.is_string() && std::find(natgw_ids.begin(), natgw_ids.end(), target) != natgw_ids.end())
            return true;
    }
    return false;
}

}  // namespace

std::string rtbBackupPath(const std::string& folder, const Dict& tag) {
    if (tag.is_null()) return folder + "/rtb_backup.json";
    const std::string name = "rtb_backup_" + tag.get<std::string>() + ".json";
    // Checked before the name is joined to the folder, so a tag with a path separator cannot place
    // the backup elsewhere. The tag "pre" gives rtb_backup_pre.json.
    kelvo::res::Globals::checkPlainName("route-table backup", name);
    return folder + "/" + name;
}

Dict backupAllRtbs(cloud::aws::Client& ec2_client, const std::string& folder, const std::string& vpc_id,
                   const Dict& tag, const Dict& natgw_ids, const std::string& version) {
    // Worked out first, so a bad tag throws before AWS is asked anything.
    const std::string path = rtbBackupPath(folder, tag);
    Dict tables = Dict::array();
    const Dict params = {{"Filters", Dict::array({{{"Name", "vpc-id"}, {"Values", Dict::array({vpc_id})}}})}};
    ec2_client.paginate("DescribeRouteTables", params, [&](const Dict& page) {
        // The whole table is kept, not just the routes that matched, so the backup also holds its
        // other routes, associations and tags as EC2 returned them.
        for (const Dict& table : base::get(page, "RouteTables", Dict::array()))
            if (routesToAny(table, natgw_ids)) tables.push_back(table);
        return true;
    });
    // Built in full before the dry-run test, so the caller gets the same record either way.
    Dict backup = {{"version", version},
                   {"vpc_id", vpc_id},
                   {"tag", tag},
                   {"natgw_ids", natgw_ids},
                   {"route_tables", std::move(tables)}};
    logger().info(
        fmt::format("  Route tables to NAT gateways of {}: {}", vpc_id, backup["route_tables"].size()));
    // Outside dry run a failed write throws, so a returned backup is also on disk. A second backup
    // with the same tag replaces the earlier file.
    if (core::Globals::dry_run)
        logger().info(fmt::format("  Dry run: {} not written", path));
    else
        writeJsonFile(path, backup);
    return backup;
}

}  // namespace ferrox::lib
