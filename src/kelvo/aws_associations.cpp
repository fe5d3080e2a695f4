// AWS operations of the migration: a VPC's route-table associations moved to the copies and back.
#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "kelvo/aws.hpp"
#include "kelvo/routingtable.hpp"
#include "kelvo/terraform.hpp"

namespace kelvo {

using base::Dict;

namespace {

// Moves the route-table associations of a VPC's subnets and of its main table onto other tables
// and back through EC2 calls, and hands matching records to Terraform when import_resources is on.
// Callers pass a map from source key to target table id and a map from table id to that table's
// associations; the switches walk the first and look up the second. Subnet resource names and the
// record of which subnets used the main table implicitly come from discovery.json, so discovery
// must have run first. Aws::DryRun holds back the EC2 changes, while log lines and Terraform
// records still go out.
base::log::Logger& logger() { return base::log::getLogger("kelvo.aws"); }

// "<route-table id>_<zone letter>": the origin id and the letter; further parts do not count.
struct MapKey {
    std::string origin;
    std::optional<std::string> zone;
};

// The first underscore ends the id and the second, if there is one, ends the zone: "rtb-1_a" and
// "rtb-1_a_x" both give rtb-1 and a, "rtb-1" gives no zone, and "rtb-1_" gives a zone that is
// present but empty.
MapKey splitKey(const std::string& key) {
    const auto first = key.find('_');
    if (first == std::string::npos) return {key, std::nullopt};
    const auto second = key.find('_', first + 1);
    // Without a second underscore the count is npos, which makes substr take the rest of the key.
    // For "rtb-1_a_x" first is 5 and second is 7, so the count is 7 - 5 - 1 = 1.
    return {key.substr(0, first),
            key.substr(first + 1, second == std::string::npos ? second : second - first - 1)};
}

std::string text(const Dict& d, std::string_view key) { return base::at(d, key).get<std::string>(); }

// The decision goes by truthiness, while the Terraform records carry the setting's own value.
bool importResources(const Dict& yaml) { return base::truthy(base::at(yaml, "import_resources")); }

// The copy of a source table (or of its zone) in the VPC's module.
std::string routeTableRef(const std::string& vpcId, const std::string& mapKey) {
    // The map key goes in whole, zone included, so the keys rtb-1 and rtb-1_a refer to different
    // copies: the index becomes org_rtb-1 or org_rtb-1_a.
    return fmt::format("module.{}.aws_route_table_norvalis_managed[\"org_{}\"].id", vpcId, mapKey);
}

// The VPC's subnet resource names from discovery.json; nullopt after the error line when
// discovery recorded none.
std::optional<Dict> subnetResourceNames(const std::string& vpcId) {
    const Dict names = base::get(Terraform::readDiscoveryInfo(), "subnetResourceNames");
    if (!base::truthy(names)) {
        logger().error("  **Error** missing subnets info in discovery.json");
        return std::nullopt;
    }
    // Checked apart from the step above so that the error line tells whether discovery lacks the
    // names altogether or just those of this VPC.
    const Dict forVpc = base::get(names, vpcId);
    if (!base::truthy(forVpc)) {
        logger().error(fmt::format("  **Error** missing {} subnets info in discovery.json", vpcId));
        return std::nullopt;
    }
    return forVpc;
}

// The VPC's main-table subnet records from discovery.json; null when discovery has none.
Dict mainRtbSubnetAzRecords(const std::string& vpcId) {
    const Dict records =
        base::get(base::get(Terraform::readDiscoveryInfo(), "mainRtbSubnetAzRecords"), vpcId);
    // Callers tell null from an empty array: null stops the revert and the implicit switch with an
    // error line, while an empty array means that no subnet was recorded and lets them go on.
    return records.is_array() ? records : Dict();
}

// What the switches need of the subnet names: none without import_resources.
std::optional<Dict> subnetResourceNamesWhenImporting(const Dict& yaml, const std::string& vpcId) {
    // The result is nullopt just when importing is on and the names are missing, and the switches
    // return on it before they change an association. The empty object passes that check and is
    // not read later, because the lookups also depend on import_resources.
    return importResources(yaml) ? subnetResourceNames(vpcId) : Dict::object();
}

void logMissingMainRecords(const std::string& vpcId) {
    logger().error(
        fmt::format("  **Error** missing {} main route table subnets info in discovery.json", vpcId));
}

// A subnet without a resource name belongs to a transit-gateway attachment: the switch leaves
// it alone. Empty text when so, after the line.
std::string resourceNameOf(const Dict& names, const std::string& subnetId) {
    const Dict name = base::get(names, subnetId);
    if (!base::truthy(name)) {
        logger().info(fmt::format("  **Alert** tgw attachment subnet {} (skipped)", subnetId));
        // Callers answer the empty text by going on to the next subnet, which passes over the EC2
        // call as well as the Terraform record, so the two stay in step.
        return {};
    }
    return name.get<std::string>();
}

// What both record builders need besides the ids. The members are references, so the strings and
// the YAML value must outlive the object; it is built right where it is used and not stored.
struct TfContext {
    const std::string& region;
    const std::string& regionAlias;
    const std::string& vpcId;
    const Dict& importResources;
};

// The record describes one subnet twice: the _ref fields are Terraform expressions, the plain
// fields are AWS ids. For subnet-1 with resource name web, subnet_id_ref is aws_subnet.web.id and
// subnet_id is subnet-1.
void handSubnetAssociation(const TfContext& tf, const std::string& subnetId, const std::string& resourceName,
                           const std::string& targetId, const std::string& mapKey) {
    Dict record = Dict::object();
    record["region"] = tf.region;
    record["vpc_id"] = tf.vpcId;
    // Subnet and target together form the name, as in subnet-1_rtb-2, so the same subnet tied to
    // another table gets another name.
    record["rname"] = subnetId + "_" + targetId;
    record["subnet_id_ref"] = "aws_subnet." + resourceName + ".id";
    record["route_table_id_ref"] = routeTableRef(tf.vpcId, mapKey);
    record["subnet_id"] = subnetId;
    record["route_table_id"] = targetId;
    record["provider"] = "aws." + tf.regionAlias;
    record["import_resources"] = tf.importResources;
    Terraform::createSubnetAssociationTf(record);
}

// The main association belongs to the VPC, not to a subnet: the record has no subnet fields, and
// the VPC id takes the subnet's place in the name, as in vpc-1_rtb-2.
void handMainAssociation(const TfContext& tf, const std::string& targetId, const std::string& mapKey) {
    Dict record = Dict::object();
    record["region"] = tf.region;
    record["rname"] = tf.vpcId + "_" + targetId;
    record["vpc_id"] = tf.vpcId;
    record["route_table_id"] = targetId;
    record["route_table_id_ref"] = routeTableRef(tf.vpcId, mapKey);
    record["provider"] = "aws." + tf.regionAlias;
    record["import_resources"] = tf.importResources;
    Terraform::createMainRtbAssociationTf(record);
}

// EC2 swaps the table in one call, so there is no moment without an association as there would be
// with a delete followed by a create. The swap yields a new association id, which is not kept
// here: the association passed in is stale afterwards and must be read from EC2 again before
// another move.
void replaceAssociation(cloud::aws::Client& ec2, const std::string& targetId, const Dict& association) {
    ec2.call("ReplaceRouteTableAssociation",
             {{"RouteTableId", targetId}, {"AssociationId", text(association, "RouteTableAssociationId")}});
}

// For refused switches: the loops log this and go on with the next association.
void logAlert(const std::exception& e) { logger().warning(fmt::format("  **Alert** {}", e.what())); }

// A refused move back leaves the subnet on the copy: the revert still owes it.
void logRevertRefused(const std::exception& e) { logger().error(fmt::format("  **Error** {}", e.what())); }

// Every later revert would be refused the same way: the line tells how to end that. Off the
// copy, the subnet is one the revert leaves where it is (alertSubnetsOffTheCopies).
void logOriginGone(const std::string& vpcId, const Dict& association, const std::string& targetId) {
    // The main association carries no SubnetId, so the line names it by its VPC instead.
    const std::string what = association.contains("SubnetId") ? text(association, "SubnetId")
                                                               : "the main route-table association of " + vpcId;
    logger().error(fmt::format(
        "  **Error** {0} cannot go back to {1}, which no longer exists: move {0} by hand onto a route table of your "
        "choosing, and the next revert leaves it there and counts it done",
        what, targetId));
}

// Moves one association of a copy back to its origin table (or, when it used the main table
// implicitly before, drops it); a refusal is an error line.
template <class Move>
void moveBack(const std::string& vpcId, const Dict& association, const std::string& targetId, Move move) {
    // ClientError is caught first because its code tells a deleted origin table from other
    // refusals; behind the general handler that difference would be lost. Both handlers end the
    // exception here, so one refused association does not keep the rest from going back.
    try {
        move();
    } catch (const cloud::aws::ClientError& e) {
        Aws::routeTableGone(e) ? logOriginGone(vpcId, association, targetId) : logRevertRefused(e);
    } catch (const std::exception& e) {
        logRevertRefused(e);
    }
}

// This logs and nothing more: the callers carry on, and their loop over the empty map then does
// nothing.
void logNothingToSwitch(const std::string& heading, const std::string& what, const std::string& vpcId) {
    logger().info(heading);
    logger().warning(fmt::format("  **Alert** no {} needs to be switched in {}", what, vpcId));
}

// How a key of the zone-affinity switch map moves the associations of its origin table.
enum class KeyKind { MainUnmanaged, Zone, Whole };

// The unmanaged main table is tested before the zone, so its key keeps that kind even with a
// letter. With main table rtb-0, the key rtb-0_a is MainUnmanaged when managed is the text "False"
// and Zone otherwise; rtb-0 alone is then Whole.
KeyKind kindOf(const MapKey& key, const Dict& mainRtb) {
    const bool isMain = key.origin == text(mainRtb, "id");
    if (isMain && base::get(mainRtb, "managed") == "False") return KeyKind::MainUnmanaged;
    return key.zone ? KeyKind::Zone : KeyKind::Whole;
}

// A main-table zone key is announced only when discovery saw explicit subnets in its zone.
bool hasExplicitMainSubnetIn(const Dict& mainRecords, const std::string& zone) {
    if (!mainRecords.is_array()) return false;
    for (const Dict& record : mainRecords) {
        if (base::isTrue(base::get(record, "explicit_association")) && zoneLetter(text(record, "az")) == zone)
            return true;
    }
    return false;
}

// The heading of a key; false when the key has nothing to move.
bool logKeyHeading(KeyKind kind, const MapKey& key, bool isMain, const std::string& targetId,
                   const Dict& associations, const Dict& mainRecords) {
    // These two cases share a heading because both move the main association itself.
    if (kind == KeyKind::MainUnmanaged || (kind == KeyKind::Whole && isMain)) {
        logger().info(fmt::format("- Switch Main route table from {} to {}", key.origin, targetId));
    } else if (kind == KeyKind::Zone && associations.empty()) {
        // A zone key with an empty list ends here. The other kinds still return true and simply
        // find nothing to loop over.
        logger().warning("  **Alert** no subnets associated with " + key.origin);
        return false;
    } else if (kind == KeyKind::Zone && isMain) {
        // Without such a subnet just the heading is left out; the key still returns true, and its
        // associations are checked one by one against what EC2 reports now.
        if (hasExplicitMainSubnetIn(mainRecords, *key.zone)) {
            logger().info(fmt::format("- Switch subnet(s) in AZ {} associated with Main {} to {}", *key.zone,
                                      key.origin, targetId));
        }
    } else if (kind == KeyKind::Zone) {
        logger().info(
            fmt::format("- Switch subnet(s) in AZ {} from {} to {}", *key.zone, key.origin, targetId));
    } else {
        logger().info(fmt::format("- Switch subnet(s) from {} to {}", key.origin, targetId));
    }
    return true;
}

// Whether the key moves this association. Zone keys ask EC2 for each subnet's zone; a subnet
// whose zone cannot be learned stays where it is.
bool selects(KeyKind kind, bool isMain, const MapKey& key, const Dict& association,
             cloud::aws::resources::Vpc& vpc) {
    const bool isSubnet = association.contains("SubnetId");
    switch (kind) {
        // An unmanaged main table gives up its explicit subnets along with the main association.
        case KeyKind::MainUnmanaged: return true;
        // For a managed main table the whole key moves the main association alone and leaves
        // explicit subnets to the zone keys. For another table it moves the full list.
        case KeyKind::Whole: return !isMain || !isSubnet;
        case KeyKind::Zone: {
            // The main association covers the VPC and lies in no zone, so a zone key cannot claim
            // it.
            if (!isSubnet) return false;
            const auto record = Aws::discoverSubnetAzRecord(vpc, text(association, "SubnetId"));
            // The empty optional must be tested before az is read. With one subnet in zone a and
            // one in zone b, key rtb-1_a takes the first and leaves the second to rtb-1_b.
            return record && zoneLetter(record->az) == *key.zone;
        }
    }
    return false;
}

// Undoes the switch of one association: it deletes the association of a formerly implicit subnet
// and points any other one at targetId. The log line comes before the DryRun test, so a dry run
// shows the same plan. Exceptions go up to moveBack, which wraps the call.
void revertAssociation(cloud::aws::Client& ec2, const std::string& targetId, const Dict& association,
                       const std::vector<std::string>& formerlyImplicit) {
    const std::string associationId = text(association, "RouteTableAssociationId");
    if (association.contains("SubnetId")) {
        const std::string subnetId = text(association, "SubnetId");
        if (std::find(formerlyImplicit.begin(), formerlyImplicit.end(), subnetId) != formerlyImplicit.end()) {
            // It used the main table implicitly before: without its association it does again.
            logger().info(fmt::format("  delete {} to {}", associationId, subnetId));
            // EC2 routes a subnet without an association through the VPC's current main table. The
            // old routing therefore returns only once the main association is back on its origin
            // table too.
            if (!Aws::DryRun) ec2.call("DisassociateRouteTable", {{"AssociationId", associationId}});
            return;
        }
        logger().info(fmt::format("  update {} to {}", associationId, subnetId));
    } else {
        logger().info(fmt::format("  update {} Main", associationId));
    }
    if (!Aws::DryRun) replaceAssociation(ec2, targetId, association);
}

}  // namespace

// Switches or reverts whole tables: the map key is looked up as it stands, with no zone split off.
// For a switch with import_resources the Terraform record is handed over before the EC2 call, so a
// refused call leaves the record in place. A revert hands over none.
void Aws::updateSubnetAssociation(bool revert, cloud::aws::Client& ec2_client, const std::string& region,
                                  const std::string& regionAlias, const std::string& vpcId,
                                  const Dict& rtb_target_rtb_map, const Dict& rtb_assocs_map,
                                  const Dict& YAML) {
    if (rtb_target_rtb_map.empty()) logNothingToSwitch("- Switch subnet(s)", "subnet", vpcId);
    const auto names = subnetResourceNamesWhenImporting(YAML, vpcId);
    if (!names) return;
    for (const auto& [source, target] : rtb_target_rtb_map.items()) {
        const std::string targetId = target.get<std::string>();
        logger().info(fmt::format("- Switch subnet(s) from {} to {}", source, targetId));
        if (!rtb_assocs_map.contains(source)) {
            logger().warning(fmt::format("  **Alert** {} not found", source));
            // A source table without an entry is passed over, and the remaining keys are still
            // handled.
            continue;
        }
        const Dict& associations = rtb_assocs_map.at(source);
        if (associations.empty()) logger().warning("  **Alert** no subnets associated with " + source);
        for (const Dict& association : associations) {
            const std::string associationId = text(association, "RouteTableAssociationId");
            if (importResources(YAML)) {
                const TfContext tf{region, regionAlias, vpcId, base::at(YAML, "import_resources")};
                if (association.contains("SubnetId")) {
                    const std::string subnetId = text(association, "SubnetId");
                    logger().info(fmt::format("  {} {}", associationId, subnetId));
                    if (!revert) {
                        const std::string resourceName = resourceNameOf(*names, subnetId);
                        if (resourceName.empty()) continue;
                        handSubnetAssociation(tf, subnetId, resourceName, targetId, source);
                    }
                } else {
                    logger().info(fmt::format("  {} Main", associationId));
                    if (!revert) handMainAssociation(tf, targetId, source);
                }
            }
            // The test stands below the Terraform step, so a dry run still produces the records
            // and stops short of EC2.
            if (DryRun) continue;
            if (revert) {
                // A refusal weighs differently by direction: here it is an error, because the
                // revert still owes the move, while a refused switch below is an alert.
                moveBack(vpcId, association, targetId, [&] { replaceAssociation(ec2_client, targetId, association); });
                continue;
            }
            try {
                replaceAssociation(ec2_client, targetId, association);
            } catch (const std::exception& e) {
                logAlert(e);
            }
        }
    }
}

// Compares the EC2 error code, which stays the same whatever table id the message mentions.
// moveBack picks its error line by this result.
bool Aws::routeTableGone(const cloud::aws::ClientError& e) { return e.code() == "InvalidRouteTableID.NotFound"; }

// The request names both the VPC and the subnet, so a subnet of another VPC gives an empty list.
// An empty list and a failed call both end in nullopt, and callers cannot tell them apart; the
// failure alone is logged.
std::optional<res::SubnetAzRecord> Aws::discoverSubnetAzRecord(cloud::aws::resources::Vpc& vpc,
                                                               const std::string& sid) {
    try {
        const Dict reply = vpc.client().call(
            "DescribeSubnets",
            {{"Filters", Dict::array({{{"Name", "vpc-id"}, {"Values", Dict::array({vpc.id()})}}})},
             {"SubnetIds", Dict::array({sid})}});
        const Dict subnets = base::get(reply, "Subnets", Dict::array());
        if (subnets.empty()) return std::nullopt;
        // One subnet id was asked for, so the first entry is the whole answer.
        return res::SubnetAzRecord(sid, text(subnets.front(), "AvailabilityZone"));
    } catch (const std::exception& e) {
        logger().error(fmt::format("**Error** {}", e.what()));
        std::cerr << "discoverSubnetAzRecord(" << sid << "): " << e.what() << std::endl;
        return std::nullopt;
    }
}

// Gives the subnets of one zone group an association of their own with rtb. Refusals are not
// caught here: the exception ends the loop and reaches the caller, with the earlier subnets
// already associated.
void Aws::updateMainRtbAssociation(cloud::aws::Client& ec2_client, const std::string& rtb,
                                   const res::RoutingTableAzGroup& azInfo) {
    for (const std::string& subnetId : azInfo.subnetIds) {
        logger().info(fmt::format("  associate {} to {}", subnetId, rtb));
        if (DryRun) continue;
        ec2_client.call("AssociateRouteTable", {{"RouteTableId", rtb}, {"SubnetId", subnetId}});
    }
}

// Here several keys can share one origin table, and each goes through the same association list
// for its own part: with rtb-1_a to rtb-7 and rtb-1_b to rtb-8, the subnets of rtb-1 are split by
// zone. The direction of the move lies in the maps; revert just leaves out the Terraform records.
void Aws::updateSubnetAssociationWithAz(bool revert, cloud::aws::Client& ec2_client,
                                        const std::string& region, const std::string& regionAlias,
                                        cloud::aws::resources::Vpc& vpc, const Dict& rtb_target_rtb_map,
                                        const Dict& rtb_assocs_map, const Dict& YAML, const Dict& mainRtb) {
    const std::string& vpcId = vpc.id();
    if (rtb_target_rtb_map.empty()) logNothingToSwitch("- Switch subnet(s)", "subnet", vpcId);
    const auto names = subnetResourceNamesWhenImporting(YAML, vpcId);
    if (!names) return;
    const Dict mainRecords = mainRtbSubnetAzRecords(vpcId);
    const std::string mainId = text(mainRtb, "id");
    for (const auto& [mapKey, target] : rtb_target_rtb_map.items()) {
        const MapKey key = splitKey(mapKey);
        const std::string targetId = target.get<std::string>();
        // Associations are stored per table, so the lookup needs the bare origin id; the full key
        // rtb-1_a would not be found.
        if (!rtb_assocs_map.contains(key.origin)) {
            logger().warning(fmt::format("  **Alert** {} not found", mapKey));
            continue;
        }
        const Dict& associations = rtb_assocs_map.at(key.origin);
        const KeyKind kind = kindOf(key, mainRtb);
        const bool isMain = key.origin == mainId;
        if (!logKeyHeading(kind, key, isMain, targetId, associations, mainRecords)) continue;
        for (const Dict& association : associations) {
            // The choice comes before the Terraform step, so that records are written for
            // associations this key moves and not for those of other zones.
            if (!selects(kind, isMain, key, association, vpc)) continue;
            if (importResources(YAML) && !revert) {
                const TfContext tf{region, regionAlias, vpcId, base::at(YAML, "import_resources")};
                if (association.contains("SubnetId")) {
                    const std::string subnetId = text(association, "SubnetId");
                    const std::string resourceName = resourceNameOf(*names, subnetId);
                    if (resourceName.empty()) continue;
                    // The full map key is passed, not the origin id, because the reference must
                    // name the copy made for this zone.
                    handSubnetAssociation(tf, subnetId, resourceName, targetId, mapKey);
                } else {
                    handMainAssociation(tf, targetId, mapKey);
                }
            }
            // The try block sits inside the loop, so a refused association costs one alert and the
            // next one is still attempted.
            try {
                const std::string associationId = text(association, "RouteTableAssociationId");
                logger().info(fmt::format(
                    "  update {} to {}", associationId,
                    association.contains("SubnetId") ? text(association, "SubnetId") : std::string("Main")));
                if (DryRun) continue;
                replaceAssociation(ec2_client, targetId, association);
            } catch (const std::exception& e) {
                logAlert(e);
            }
        }
    }
}

// Sends associations back without asking for zones: the key is cut to its table id, and the whole
// list of that table goes to the one target. Which subnets lose their association instead is
// decided by the discovery records, read before the first change.
void Aws::revertSubnetAssociationWithAz(cloud::aws::Client& ec2_client, const cloud::aws::resources::Vpc& vpc,
                                        const Dict& rtb_target_rtb_map, const Dict& rtb_assocs_map) {
    const std::string& vpcId = vpc.id();
    if (rtb_target_rtb_map.empty()) logNothingToSwitch("- Revert subnet(s) association", "subnet", vpcId);
    const Dict mainRecords = mainRtbSubnetAzRecords(vpcId);
    // Without the records every formerly implicit subnet would be tied to a table for good.
    if (mainRecords.is_null()) {
        logMissingMainRecords(vpcId);
        return;
    }
    std::vector<std::string> formerlyImplicit;
    // Gathers the subnets that discovery saw without an association of their own. If subnet-1 is
    // recorded as not explicit and subnet-2 as explicit, the revert deletes the association of
    // subnet-1 and moves that of subnet-2.
    for (const Dict& record : mainRecords) {
        const std::string subnetId = text(record, "subnetId");
        if (base::equalsFalse(base::at(record, "explicit_association"))) formerlyImplicit.push_back(subnetId);
    }
    for (const auto& [mapKey, target] : rtb_target_rtb_map.items()) {
        const std::string source = splitKey(mapKey).origin;
        const std::string targetId = target.get<std::string>();
        if (!rtb_assocs_map.contains(source)) {
            logger().warning(fmt::format("  **Alert** {} not found", mapKey));
            continue;
        }
        logger().info(fmt::format("- Switch subnet(s) from route table {} to {}", source, targetId));
        const Dict& associations = rtb_assocs_map.at(source);
        if (associations.empty()) logger().warning("  **Alert** no subnets associated with " + mapKey);
        // moveBack runs the lambda before it returns, so capturing the loop variables by reference
        // holds.
        for (const Dict& association : associations)
            moveBack(vpcId, association, targetId,
                     [&] { revertAssociation(ec2_client, targetId, association, formerlyImplicit); });
    }
}

// Changes nothing and just warns: it looks for subnets known to discovery that now sit on a table
// outside the expected set, which the revert does not reach because it works from the tables in
// its map.
void Aws::alertSubnetsOffTheCopies(const std::string& vpcId, std::vector<cloud::aws::resources::Ec2Object>& routeTables,
                                   const Dict& rtb_target_rtb_map, const Dict& vpcYaml) {
    const Dict recorded = base::get(base::get(Terraform::readDiscoveryInfo(), "subnetResourceNames"), vpcId);
    // With no map there is no revert to compare with, and with no recorded names there is no
    // subnet to look for, so both cases end without a line.
    if (rtb_target_rtb_map.empty() || !recorded.is_object()) return;
    std::set<std::string> known;  // the tables a revert expects a recorded subnet on
    // Keys go in whole, without splitKey, so they have to be plain table ids to match table.id()
    // below.
    for (const auto& [copy, origin] : rtb_target_rtb_map.items()) {
        known.insert(copy);
        known.insert(origin.get<std::string>());
    }
    // Tables listed in skip_rts count as expected places, so subnets on them raise no alert.
    // Entries that are not text are passed over, since get would throw on them.
    for (const Dict& skipped : base::get(vpcYaml, "skip_rts", Dict::array())) {
        if (skipped.is_string()) known.insert(skipped.get<std::string>());
    }
    for (auto& table : routeTables) {
        if (known.contains(table.id())) continue;
        for (const Dict& association : base::get(table.data(), "Associations", Dict::array())) {
            const Dict subnetId = base::get(association, "SubnetId");
            // The main association has no SubnetId and drops out at the type test, which has to
            // precede get. Subnets that discovery did not record drop out as well.
            if (!subnetId.is_string() || !recorded.contains(subnetId.get<std::string>())) continue;
            logger().warning(fmt::format(
                "  **Alert** {} is on {}, which is neither a route-table copy nor the origin of one: the "
                "revert leaves it there",
                subnetId.get<std::string>(), table.id()));
        }
    }
}

// Covers the subnets that updateSubnetAssociationWithAz cannot find: with no association of their
// own they appear in no association list. They are taken from the discovery records and given a
// new association, as there is none to replace.
void Aws::updateImplicitSubnetAssociation(bool revert, cloud::aws::Client& ec2_client,
                                          const std::string& region, const std::string& regionAlias,
                                          const cloud::aws::resources::Vpc& vpc,
                                          const Dict& rtb_target_rtb_map, const Dict& YAML,
                                          const Dict& mainRtb) {
    // The way back is in revertSubnetAssociationWithAz, which deletes the associations created
    // here.
    if (revert) return;
    const std::string& vpcId = vpc.id();
    logger().info("- Switch implicit association subnet(s)");
    if (rtb_target_rtb_map.empty()) {
        logger().warning("  **Alert** no implicit association subnet needs to be switched in " + vpcId);
    }
    const Dict mainRecords = mainRtbSubnetAzRecords(vpcId);
    const auto names = subnetResourceNamesWhenImporting(YAML, vpcId);
    if (!names) return;
    if (mainRecords.is_null()) {
        logMissingMainRecords(vpcId);
        return;
    }
    // Filtered once up front, since the loop below goes through these records again for each
    // main-table zone key.
    std::vector<Dict> implicitRecords;
    for (const Dict& record : mainRecords)
        if (base::equalsFalse(base::get(record, "explicit_association"))) implicitRecords.push_back(record);

    const std::string mainId = text(mainRtb, "id");
    for (const auto& [mapKey, target] : rtb_target_rtb_map.items()) {
        const MapKey key = splitKey(mapKey);
        // With main table rtb-0, the key rtb-0_a passes, while rtb-0 has no zone and rtb-1_a
        // belongs to another table; subnets without an association use the main table alone.
        if (key.origin != mainId || !key.zone) continue;
        const std::string targetId = target.get<std::string>();
        for (const Dict& record : implicitRecords) {
            if (zoneLetter(text(record, "az")) != *key.zone) continue;
            const std::string subnetId = text(record, "subnetId");
            if (importResources(YAML)) {
                const std::string resourceName = resourceNameOf(*names, subnetId);
                if (resourceName.empty()) continue;
                handSubnetAssociation({region, regionAlias, vpcId, base::at(YAML, "import_resources")},
                                      subnetId, resourceName, targetId, mapKey);
            }
            logger().info(
                fmt::format("  {} in AZ {} from Main {} to {}", subnetId, *key.zone, mainId, targetId));
            // As in the other switches, the Terraform record and the log line are already out when
            // a dry run stops here.
            if (DryRun) continue;
            // EC2 refuses to associate a subnet that already has an association with a different
            // table. Such a subnet ends in an alert, and the loop goes on with the next record.
            try {
                ec2_client.call("AssociateRouteTable", {{"RouteTableId", targetId}, {"SubnetId", subnetId}});
            } catch (const std::exception& e) {
                logAlert(e);
            }
        }
    }
}

}  // namespace kelvo
