// The route-deletion command kelvo.delete_route: deletes the routes to the given CIDR blocks from
// every route table of one VPC, in an account reached through a role. Nothing is recorded: a
// deleted route is gone.
#include "kelvo/_route_delete.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/logsetup.hpp"

namespace kelvo::_route_delete {
namespace {

using base::Dict;

// Cut at every ",": no trimming, empty pieces and repeats kept.
std::vector<std::string> cidrPieces(const std::string& cidrs) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const auto comma = cidrs.find(',', start);
        pieces.push_back(cidrs.substr(start, comma - start));
        if (comma == std::string::npos) return pieces;
        start = comma + 1;
    }
}

// Route tables hold IPv4 destinations in one form only (10.1.0.0/16): any other text, a blank,
// a leading zero or host bits included, could never match, and the run would end in "Done"
// with nothing deleted.
bool isRouteDestination(const std::string& piece) {
    try {
        const auto network = base::ipnet::Network::parse(piece);
        return network.version() == 4 && network.text() == piece;
    } catch (const base::ValueError&) {
        return false;
    }
}

// Refuses the run before any call when a piece is no route destination.
void requireRouteDestinations(base::log::Logger& logger, const std::vector<std::string>& pieces) {
    bool refused = false;
    for (const std::string& piece : pieces) {
        if (isRouteDestination(piece)) continue;
        logger.error(fmt::format(
            "**Error** '{}' is not an IPv4 CIDR block as route tables write it (e.g. 10.1.0.0/16): nothing deleted", piece));
        refused = true;
    }
    if (refused) throw base::Exit{1};
}

}  // namespace

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.delete_route", "Delete route in VPC route table(s)");
    parser.addFlag("dry_run", {"--dry_run"}, "Dry run delete_route logic and show what will be done");
    parser.addPositional("accountId", "accountId");
    parser.addPositional("role", "role");
    parser.addPositional("region", "region");
    parser.addPositional("vpcId", "vpc_id");
    parser.addPositional("cidrs", "cidrs", "list of comma separated cidr, e.g., 1.1.1.0/24,1.1.1.2.0/24");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    base::log::applyConfig(logsetup::logging_config());
    base::log::Logger& logger = base::log::getLogger("kelvo");
    const Dict args = makeParser().parse({argv.begin() + (argv.empty() ? 0 : 1), argv.end()});
    const auto arg = [&](const char* dest) { return args[dest].get<std::string>(); };
    const bool dryRun = args["dry_run"].get<bool>();
    const std::vector<std::string> pieces = cidrPieces(arg("cidrs"));
    requireRouteDestinations(logger, pieces);

    const std::string roleArn = fmt::format("arn:aws:iam::{}:role/{}", arg("accountId"), arg("role"));
    const Dict creds = Common::get_temp_creds_for_account(roleArn);
    auto ec2 = Common::get_ec2_resource_handler(arg("region"), creds);
    logger.info(fmt::format("Remove {} from all route tables in {}:", arg("cidrs"), arg("vpcId")));
    auto routeTables = ec2.vpc(arg("vpcId")).routeTables();
    // Every VPC has its main route table: none means no such VPC where the run looked.
    if (routeTables.empty())
        logger.error(fmt::format("**Error** no route table in {}: the VPC does not exist in account {}, region {}",
                                 arg("vpcId"), arg("accountId"), arg("region")));
    for (auto& routeTable : routeTables) {
        const Dict routes = routeTable.attribute("Routes");
        for (const Dict& route : routes.is_array() ? routes : Dict::array()) {
            const auto destination = route.find("DestinationCidrBlock");
            if (destination == route.end() || !destination->is_string()) continue;
            const std::string cidr = destination->get<std::string>();
            if (std::find(pieces.begin(), pieces.end(), cidr) == pieces.end()) continue;
            logger.info(fmt::format("  delete {} in {}", cidr, routeTable.id()));
            if (dryRun) continue;
            ec2.client().call("DeleteRoute", {{"RouteTableId", routeTable.id()}, {"DestinationCidrBlock", cidr}});
        }
    }
    std::cout << "Done" << std::endl;
    return core::AppExitCode().getStatus();
}

}  // namespace kelvo::_route_delete
