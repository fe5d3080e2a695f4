// The replacing side of the NAT-gateway migration.
#include "kelvo/natgw_migration/natgw_replace.hpp"

#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "ferrox/commands/HsSpokeCmd.hpp"
#include "ferrox/commands/NatGwCmd.hpp"
#include "ferrox/commands/S3BackupCmdV2.hpp"
#include "ferrox/commands/SnapshotRTCmd.hpp"
#include "ferrox/core/AwsClientManager.hpp"
#include "ferrox/core/CommandHistory.hpp"
#include "ferrox/core/Globals.hpp"
#include "ferrox/core/MementoHistory.hpp"
#include "ferrox/core/NorvalisRollbackException.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/natgw_migration/natgw_survey.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/terraform.hpp"

namespace kelvo::natgw_migration {
namespace {

using base::Dict;
using ferrox::core::CommandHistory;
using ferrox::core::Globals;
using ferrox::core::MementoHistory;
namespace kelvo_globals = kelvo::res;
using tf = kelvo::Terraform;
using common = kelvo::Common;

// Swaps a VPC's second NAT gateway for a spoke gateway and can take the steps back. An operation
// builds a Setup, which fills the package's process-wide globals, and then opens the VPC's
// MementoHistory stack; the intended order is snapshot_routes, replace_natgw, revert. Steps push
// mementos onto that stack, and an undo restores and pops them from the top. replace_natgw and
// snapshot_routes turn failures of the steps themselves into log lines, while revert and the two
// backup transfers let them through. Globals, history and stack are shared by the process, so
// operations for two VPCs must not be interleaved.
const char* const kClass = "NatGwMigration";

base::log::Logger& logger() { return base::log::getLogger("kelvo.natgw_migration.natgw_replace"); }

// The package prepared for one operation: its globals set, the view of the configuration,
// its clients and the VPC backup folder.
struct Setup {
    ferrox::core::ConfigAdaptor ca;
    std::shared_ptr<ferrox::core::AwsClientManager> clients;
    std::string folder;

    Setup(const Dict& config, const std::string* CID) : ca(config) {
        Globals::dry_run = kelvo_globals::Globals::getDryRun();
        clients = std::make_shared<ferrox::core::AwsClientManager>(config);
        // The same manager is published in the package's globals, so package code that reads it
        // there works with the clients of this configuration.
        Globals::aws_client_manager = clients;
        // The backup transfers pass null, which leaves the session and controller address of an
        // earlier operation in place. snapshot_routes relies on this when it calls upload_backup
        // while its own Setup is still in use.
        if (CID) {
            Globals::CID = *CID;
            Globals::controller_ip = ca.controller_ip;
        }
        folder = ca.backup_descriptor.getAbsolutePath();
    }
    std::string stackFolder() const { return folder + "/switch_traffic"; }
};

void logStack(const Setup& s) {
    logger().detail(fmt::format("- {}: {}/switch_traffic/memento.json", kClass, s.folder));
    logger().detail(base::jsonIndented(MementoHistory::history()));
}

// Undoes the top entry; it leaves the stack only once its restore succeeded, so a failed or
// killed undo is found again by the next revert.
bool undoTop() {
    // Read while the entry is still on top; after the pop the answer would concern the entry
    // beneath it.
    const bool begin = MementoHistory::isCmdBegin();
    MementoHistory::top()->restore();
    MementoHistory::pop();
    return begin;
}

// Undoes entries down to and including the one appended with true, which opens a group. With route
// snapshot (true), NAT gateway deletion (true) and spoke (false) on the stack, the spoke is undone
// first, then the deletion, and the loop stops there with the snapshot still in place. An empty
// stack is left as it is.
void unwindOneGroup() {
    while (!MementoHistory::isEmpty())
        if (undoTop()) break;
}

// A roll-back undoes what the failing call pushed, never what lay on the stack before it.
void unwindTo(std::size_t depth) {
    while (MementoHistory::history().size() > depth) undoTop();
}

// The callers go on normally after this: replace_natgw then returns no name, while snapshot_routes
// has just these two lines to tell of the failure.
void reportFailure(const std::string& operation, const std::exception& e) {
    logger().error("  **Error** " + std::string(e.what()));
    std::cerr << fmt::format("{}.{} failed: {}\n", kClass, operation, e.what());
}

bool historyReady(const Setup& s) {
    // Has to run before get_natgw_infos, which takes its NAT gateways from the CommandHistory
    // opened here.
    CommandHistory::init(s.folder, s.ca.vpc_id, "v2");
    if (CommandHistory::is_command_i_done(0)) return true;
    logger().error("**Error** Missing history.json in " + s.folder);
    return false;
}

bool holdsReplacement() {
    // Any entry other than a route snapshot counts, so a stack of snapshot and deletion gives true
    // even though no spoke was deployed; a lone snapshot or an empty stack gives false.
    for (const Dict& entry : MementoHistory::history())
        if (entry["classname"] != ferrox::commands::SnapshotRTMemento::CLASS_NAME) return true;
    return false;
}

// Two of each and a name for the new gateway, or nothing is deleted: a replacement that
// stops after the deletion leaves the VPC's egress through that NAT gateway cut.
void requireTwoOfEach(const Setup& s, const Dict& natgws, const Dict& spokes) {
    if (!s.ca.spoke_gw_name.is_string())
        throw base::ValueError(s.ca.vpc_id + ": no spoke_gw_name to name the new spoke gateway after");
    // The replacement takes index 1 of both lists, hence two entries each. The array test comes
    // before the size test so that a null or other non-list value is refused as well.
    if (natgws.size() >= 2 && spokes.is_array() && spokes.size() >= 2) return;
    throw base::ValueError(fmt::format(
        "{}: a replacement needs two NAT gateways in the history and two spoke gateway infos, found {} and {}",
        s.ca.vpc_id, natgws.size(), spokes.is_array() ? spokes.size() : 0));
}

// The deletion comes first because an Elastic IP stays bound to its NAT gateway until that is
// gone. Both commands push their mementos through callbacks, the deletion's opening the group and
// the spoke's joining it, so one revert takes back both.
std::string deployedName(const Setup& s, const Dict& natgw, const Dict& spoke) {
    const std::size_t depth = MementoHistory::history().size();
    try {
        ferrox::commands::NatGwCmd natgwCmd(s.clients->getEc2Client(), s.ca.vpc_id, s.folder, "v2");
        natgwCmd.delete_(natgw, [](const auto& m) { MementoHistory::append(m, true); });
        ferrox::commands::HsSpokeCmd spokeCmd(s.ca.aws_account_name, s.ca.spoke_gw_name,
                                              base::at(spoke, "nrvs_gw_size"), s.ca.vpc_id, s.ca.region, false);
        const auto spokeMemento =
            spokeCmd.create(base::at(spoke, "nrvs_cidr"), base::at(spoke, "eip"), base::at(spoke, "nrvs_gw_size"),
                            s.ca.spoke_gw_name.get<std::string>() + "-1",
                            [](const auto& m) { MementoHistory::append(m, false); });
        const std::string name = base::at(spokeMemento->getSpokeRecord(), "gw_name").get<std::string>();
        // The memento that create returned takes the place of the one its callback pushed, so the
        // undo uses the final record and the gateway does not appear twice.
        MementoHistory::replaceTop(*spokeMemento);
        tf::createImportSpokeTf(s.ca.vpc_id, "ha1[0]", name);
        return name;
    } catch (const ferrox::core::NorvalisRollbackException&) {
        // With just the snapshot below, depth is 1 and entries are undone until one is left. Other
        // exceptions skip this: what they pushed stays on the stack, where revert can undo it and
        // holdsReplacement blocks a second attempt.
        unwindTo(depth);
        throw;
    }
}

}  // namespace

std::optional<std::string> NatGwMigration::get_natgw_id_by_subnet(cloud::aws::Client& ec2_client,
                                                                  const std::string& subnet_id,
                                                                  const std::string& vpc_id) {
    return natgwIdBySubnet(logger(), ec2_client, subnet_id, vpc_id);
}

Dict& NatGwMigration::get_natgw_infos(cloud::aws::Client& ec2_client, const ferrox::core::ConfigAdaptor& ca) {
    return refreshedNatgwInfos(logger(), ec2_client, ca);
}

std::optional<std::string> NatGwMigration::replace_natgw(const Dict& config, const std::string& CID,
                                                         const Dict& hs_spoke_gw_infos) {
    const Setup s(config, &CID);
    cloud::aws::Client ec2 = s.clients->getEc2Client();
    if (!historyReady(s)) return std::nullopt;
    const Dict natgws = get_natgw_infos(ec2, s.ca);
    // Opened before the check below, since that check, the depth taken in deployedName and the
    // pushes all work on the current stack.
    MementoHistory::init(s.stackFolder());
    if (holdsReplacement()) {
        logger().error(fmt::format("**Error** {}: a NAT-gateway replacement is already recorded, revert it first",
                                   s.ca.vpc_id));
        return std::nullopt;
    }
    std::optional<std::string> name;
    try {
        requireTwoOfEach(s, natgws, hs_spoke_gw_infos);
        name = deployedName(s, natgws[1], hs_spoke_gw_infos[1]);
        // A dry run deploys nothing, so there is no gateway to configure or to import.
        if (Globals::dry_run) name.reset();
    } catch (const ferrox::core::NorvalisRollbackException&) {
        // undone already: the signal needs no line
    } catch (const std::exception& e) {
        reportFailure("replace_natgw", e);
    }
    // Also reached after a failure or a roll-back, so the log shows the stack as the next revert
    // will find it.
    logStack(s);
    return name;
}

void NatGwMigration::snapshot_routes(const Dict& config, const std::string& CID) {
    const Setup s(config, &CID);
    cloud::aws::Client ec2 = s.clients->getEc2Client();
    MementoHistory::init(s.stackFolder());
    // Any entry at all ends the call, so repeating it, even after a replacement, neither takes a
    // second snapshot nor needs the history.
    if (!MementoHistory::isEmpty()) return;
    if (!historyReady(s)) return;
    const Dict natgws = get_natgw_infos(ec2, s.ca);
    try {
        ferrox::commands::SnapshotRTCmd snapshot(ec2, s.folder, s.ca.vpc_id, natgws, s.ca.s3_bucket, "s1", "v2");
        snapshot.deleteSnapshot();
        MementoHistory::append(*snapshot.execute(), true);
        // Comes after the append because the stack's folder lies inside the uploaded one. If the
        // upload fails, the snapshot entry stays on the stack and the failure is reported below.
        upload_backup(config);
    } catch (const ferrox::core::NorvalisRollbackException&) {
        // The stack was empty on entry, so unwinding to 0 removes just what this call pushed.
        unwindTo(0);
    } catch (const std::exception& e) {
        reportFailure("snapshot_routes", e);
    }
    logStack(s);
}

void NatGwMigration::revert(const Dict& config, const std::string& CID) {
    const Setup s(config, &CID);
    MementoHistory::init(s.stackFolder());
    logStack(s);
    // Nothing is caught here: when a restore throws, the caller gets the exception. Once the
    // replacement group is gone, a further call undoes the route snapshot itself.
    unwindOneGroup();
}

void NatGwMigration::download_backup(const Dict& config) {
    const Setup s(config, nullptr);
    cloud::aws::Client s3 = s.clients->getS3Client();
    common::logOperation(std::string(kClass) + " download");
    ferrox::commands::S3BackupCmdV2(s3, s.ca.backup_descriptor).download();
}

void NatGwMigration::upload_backup(const Dict& config) {
    const Setup s(config, nullptr);
    cloud::aws::Client s3 = s.clients->getS3Client();
    common::logOperation(std::string(kClass) + " upload");
    ferrox::commands::S3BackupCmdV2(s3, s.ca.backup_descriptor).upload();
}

namespace {

// Builds no Setup, so the queries leave dry run, session and clients alone, yet they do switch the
// process's stack to this VPC. The path must stay equal to Setup::stackFolder(), or the queries
// would look at a different stack from the one the operations write.
void openStack(const Dict& config) {
    const ferrox::core::ConfigAdaptor ca(config);
    MementoHistory::init(ca.backup_descriptor.getAbsolutePath() + "/switch_traffic");
}

}  // namespace

bool NatGwMigration::isReplacementRecorded(const Dict& config) {
    openStack(config);
    return holdsReplacement();
}

bool NatGwMigration::isUndoRecorded(const Dict& config) {
    openStack(config);
    return !MementoHistory::isEmpty();
}

}  // namespace kelvo::natgw_migration
