// kelvo.arm.switch_traffic: the revert record's rules: the guard on it in either direction, its
// reading and the undo of the association imports, what it holds of which VNets, its saves, and
// what a revert leaves of it.
#include "kelvo/arm/_cutover_run_detail.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "cloud/azure/models.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/res/CaseBlindHelper.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/switchkit.hpp"
#include "kelvo/arm/terraform.hpp"
#include "kelvo/aws.hpp"

namespace kelvo::arm::_cutover_run::detail {

using base::Dict;
using res::Globals;

namespace {

const char* const kAssociationScript = "terraform-import-associations.sh";
constexpr const char* kRemoved = "removed";

// The VNet's name in a key of the record: "<subscription>:<vnet>" or the VNet's id.
std::string vnetNameOf(const std::string& key) {
    const auto cut = key.find_last_of(key.starts_with('/') ? '/' : ':');
    return cut == std::string::npos ? key : key.substr(cut + 1);
}

// The note, under "removed", that the undo lines of a section all ran.
std::string importsNote(const std::string& section) { return "state of the association imports of " + section; }

// Whether a VNet id is of a VNet of the subscription; an id too short to name one is taken as
// the subscription's own.
bool isOfSubscription(const std::string& vnetId, const std::string& subscriptionId) {
    try {
        return res::case_insensitive_equal(cloud::azure::ResourceId(vnetId).subscription(), subscriptionId);
    } catch (const base::ValueError&) {
        return true;
    }
}

// The VNets the YAML names for the account.
std::set<std::string> namedVnets(const Dict& account) {
    std::set<std::string> names;
    for (const Dict& entry : base::at(account, "vnets")) names.insert(base::textForm(base::at(entry, "vnet_name")));
    return names;
}

// What the record holds something of, each VNet once by name: the subscription's own VNets,
// each named for its revert (their files' sizes, peering and hub-connection lists, tables'
// propagation, lifted locks), and apart the VNets of which it holds only lifted locks and that
// the YAML does not name (a transit VNet, a peer, of this subscription or another): any revert
// of the subscription puts those back.
struct RecordedVnets {
    std::vector<std::string> own;
    std::vector<std::string> locksOnly;

    bool empty() const { return own.empty() && locksOnly.empty(); }
    bool holds(const std::string& vnet) const { return std::find(own.begin(), own.end(), vnet) != own.end(); }
    // "vnet-a, vnet-v and the lifted locks of vnet-transit, which the revert puts back".
    std::string text() const {
        std::string out = fmt::to_string(fmt::join(own, ", "));
        if (locksOnly.empty()) return out;
        if (!out.empty()) out += " and ";
        return out + "the lifted locks of " + fmt::to_string(fmt::join(locksOnly, ", ")) +
               ", which the revert puts back";
    }
};

RecordedVnets vnetsInRecord(const Dict& record, const Subscription& sub) {
    RecordedVnets vnets;
    const auto add = [](std::vector<std::string>& names, const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    const auto keysOf = [&](const char* section) {
        std::vector<std::string> keys;
        const Dict& entries = base::get(record, section, Dict::object());
        if (entries.is_object())
            for (const auto& [key, entry] : entries.items()) keys.push_back(key);
        return keys;
    };
    for (const std::string& file : Terraform::recordedFileNames(record))
        add(vnets.own, std::filesystem::path(file).stem().string());
    // Keyed "<subscription>:<vnet>" or by the id of a VNet the subscription's run switched.
    for (const char* section : {"peering_prop", "peerings", "vhc_list", "rtb_prop"})
        for (const std::string& key : keysOf(section)) add(vnets.own, vnetNameOf(key));
    const std::set<std::string> named = namedVnets(sub.account);
    for (const std::string& vnetId : keysOf("vnet_locks")) {
        const std::string name = vnetNameOf(vnetId);
        const bool own = isOfSubscription(vnetId, sub.subscriptionId) && (named.contains(name) || vnets.holds(name));
        add(own ? vnets.own : vnets.locksOnly, name);
    }
    return vnets;
}

// What the account's record (or that copy of the bucket's) holds something of; nothing for a
// record that cannot be read.
RecordedVnets vnetsInStoredRecord(const std::optional<std::string>& copy, const Subscription& sub) {
    try {
        return vnetsInRecord(
            copy ? Terraform::readRevertRecordAt(*copy, true).record : Terraform::readRevertRecord(true).record, sub);
    } catch (const std::exception&) {
        return {};
    }
}

// With the undo-import script missing: an alert for each of the VNets whose undo lines are not
// noted as run, as their imports may still be in the Terraform state.
void alertImportsMaybeLeft(const std::vector<std::string>& names, const RecordedRemovals& removals) {
    for (const std::string& name : names) {
        if (removals.state(importsNote(name)) == Norvalis::RemovalLog::State::Done) continue;
        logger().warning(fmt::format("  **Alert** the association imports of {} may still be in the Terraform state, "
                                     "and a later terraform apply would plan to destroy them: check with terraform "
                                     "state list in {}",
                                     name, Terraform::getBase()));
    }
}

}  // namespace

RecordedRemovals::State RecordedRemovals::state(const std::string& removal) const {
    const Dict value = base::get(base::get(sink_.record, kRemoved, Dict::object()), removal);
    if (value == Dict("done")) return State::Done;
    return value == Dict("sent") ? State::Sent : State::Unsent;
}

void RecordedRemovals::set(const std::string& removal, State state) {
    Dict& removed = sink_.record[kRemoved];
    if (!removed.is_object()) removed = Dict::object();
    if (state == State::Unsent) {
        removed.erase(removal);
    } else {
        removed[removal] = state == State::Done ? "done" : "sent";
    }
    sink_.save(sink_.record);
}

bool CutoverRun::passesRevertGuard(const Subscription& sub) {
    const bool recorded = Terraform::isRevertInfoExist() || sub.bucketRecord;
    const std::string id = base::textForm(base::at(sub.account, "subscription_id"));
    if (!revert() && recorded) {
        logger().warning("**Alert** revert.json found for account " + id +
                         ". Please revert first (switch_traffic --revert) before rerunning switch_traffic for this "
                         "account.");
        // A revert of some VNets keeps the record for the others: name them.
        if (const RecordedVnets owed = vnetsInStoredRecord(sub.bucketRecord, sub); !owed.empty())
            logger().warning("**Alert** revert.json of account " + id + " still holds " + owed.text() +
                             ": revert them first");
        return false;
    }
    if (revert() && !recorded) {
        logger().warning("**Alert** revert.json NOT found for account " + id + ", nothing to revert for this account.");
        return false;
    }
    return true;
}

bool CutoverRun::prepareRevertRecord(Subscription& sub, const std::vector<VnetTurn>& turns) {
    sub.revertInfo = Terraform::defaultRevertInfo();
    if (revert()) {
        // Read before the scripts are touched: a record that does not parse leaves the account,
        // its scripts and the bucket's copy as they are, for a later revert to finish.
        Terraform::RevertRecord stored =
            sub.bucketRecord ? Terraform::readRevertRecordAt(*sub.bucketRecord) : Terraform::readRevertRecord();
        if (stored.file == Terraform::RecordFile::Corrupt) {
            logger().error("**Error** revert.json of account " + sub.subscriptionId +
                           " cannot be read, nothing reverted for this account");
            return false;
        }
        sub.revertInfo = std::move(stored.record);
        undoImports(sub, turns);
        return true;
    }
    Terraform::deleteSubnetAssociationTf();
    Terraform::deleteUndoSubnetAssociationTf();
    return true;
}

void CutoverRun::undoImports(Subscription& sub, const std::vector<VnetTurn>& turns) {
    std::vector<std::string> names;
    for (const VnetTurn& turn : turns) names.push_back(turn.name);
    // Lines before the first head (scripts of earlier releases have no heads) may be any VNet's:
    // only the revert of every VNet the record holds takes them.
    const std::vector<std::string> recorded = vnetsInRecord(sub.revertInfo, sub).own;
    const bool takesAll = std::all_of(recorded.begin(), recorded.end(), [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    });
    std::vector<std::string> sections = names;
    if (takesAll) sections.insert(sections.begin(), "");
    if (!base::truthy(base::get(sub.accYaml, "manage_terraform_import"))) {
        // The undo lines are the operator's to run: only the import lines go.
        Terraform::removeImportSections(sections, false);
        return;
    }
    RevertSink sink = recordSink(sub);
    RecordedRemovals removals(sink);
    // The note of earlier releases, which ran the whole script at once.
    if (removals.state("state of the association imports") == Norvalis::RemovalLog::State::Done) {
        logger().info("- Undo of the association imports already run -- skipped");
        Terraform::removeImportSections(sections, true);
        return;
    }
    switch (Terraform::openUndoImportAssociationScript()) {
        case Terraform::UndoScript::DryRun:
            return;
        case Terraform::UndoScript::Missing:
            alertImportsMaybeLeft(names, removals);
            Terraform::removeImportSections(sections, true);
            return;
        case Terraform::UndoScript::Refused:
            sub.undoOwed.insert(names.begin(), names.end());
            sub.restoredAll = false;
            return;
        case Terraform::UndoScript::Ready:
            Terraform::removeImportSections(runUndoSections(sub, sections, names), true);
            return;
    }
}

std::vector<std::string> CutoverRun::runUndoSections(Subscription& sub, const std::vector<std::string>& sections,
                                                     const std::vector<std::string>& names) {
    RevertSink sink = recordSink(sub);
    RecordedRemovals removals(sink);
    using State = Norvalis::RemovalLog::State;
    const Terraform::UndoNotes notes{[&](const std::string& line) { return removals.state(line) == State::Done; },
                                     [&](const std::string& line) { removals.set(line, State::Done); }};
    const std::vector<std::string> inScript = Terraform::undoImportSections();
    std::vector<std::string> undone;
    const auto inTheScript = [&](const std::string& section) {
        return std::find(inScript.begin(), inScript.end(), section) != inScript.end();
    };
    const std::string accountNote = importsNote("the account");
    for (const std::string& section : sections) {
        const std::string note = section.empty() ? accountNote : importsNote(section);
        if (removals.state(note) == State::Done) {
            undone.push_back(section);
            continue;
        }
        if (!inTheScript(section)) {
            // Nothing of it to undo. Noted, as the script goes once empty and a later revert
            // would take its imports for possibly left; not while the lines before the first
            // head, which may be of any VNet, are still to run.
            if (!inTheScript("") || removals.state(accountNote) == State::Done) removals.set(note, State::Done);
            undone.push_back(section);
            continue;
        }
        if (!Terraform::runUndoImportSection(section, notes)) {
            // What is not undone stays owed, with the record of each VNet it may be of.
            sub.restoredAll = false;
            if (section.empty()) {
                sub.undoOwed.insert(names.begin(), names.end());
            } else {
                for (auto rest = std::find(sections.begin(), sections.end(), section); rest != sections.end(); ++rest)
                    sub.undoOwed.insert(*rest);
            }
            break;
        }
        removals.set(note, State::Done);
        undone.push_back(section);
    }
    return undone;
}

RevertSink CutoverRun::recordSink(Subscription& sub) const {
    return RevertSink{sub.revertInfo, [this, &sub](const Dict&) { saveRecord(sub); }};
}

bool CutoverRun::isBackAlready(const Subscription& sub, const VnetTurn& turn) const {
    if (isSwitched(sub, turn.name)) return false;
    if (vnetsInRecord(sub.revertInfo, sub).holds(turn.name)) return false;
    const Dict cidrs = base::get(sub.revertInfo, "gw_adv_cidr", Dict::object());
    if (cidrs.is_object() && cidrs.contains(turn.gw_name)) return false;
    logger().info("- " + turn.name + " is not switched and revert.json holds nothing of it -- skipped");
    return true;
}

void CutoverRun::saveRecord(Subscription& sub) const {
    if (!sub.saved.is_null() && sub.saved == sub.revertInfo) return;
    Terraform::saveRevertInfo(sub.revertInfo);
    sub.saved = sub.revertInfo;
}

void CutoverRun::putBackLiftedLocks(Subscription& sub) {
    if (sub.locksRestored) return;
    const std::size_t errorsBefore = errorLines_->count();
    RevertSink sink = recordSink(sub);
    SwitchTraffic::restoreVnetLocks(sink);
    if (errorLines_->count() != errorsBefore) sub.restoredAll = false;
}

void CutoverRun::finishRevert(Subscription& sub) {
    putBackLiftedLocks(sub);
    forgetReverted(sub);
    const RecordedVnets owed = vnetsInRecord(sub.revertInfo, sub);
    if (sub.restoredAll && owed.empty()) {
        Terraform::deleteRevertInfo();
        if (flag("s3backup")) Aws::uploadAllFiles("switch", accounts_data_, sub.target_location);
        Aws::deleteBucketObj(accounts_data_, sub.target_location, kAssociationScript);
        Aws::deleteBucketObj(accounts_data_, sub.target_location, Globals::getRelativeTmpPath() + "/revert.json");
        return;
    }
    // What is not back yet is only in this record: it stays, without what this run put back,
    // here and in the bucket.
    Terraform::storeRevertInfo(sub.revertInfo);
    if (!sub.restoredAll) {
        logger().error("**Error** revert of account " + sub.subscriptionId +
                       " is not complete, revert.json kept for the next revert");
    } else {
        logger().warning("**Alert** revert.json of account " + sub.subscriptionId + " kept for " + owed.text() +
                         ": their revert is still to come");
    }
    if (flag("s3backup")) Aws::uploadAllFiles("switch", accounts_data_, sub.target_location);
}

void CutoverRun::forgetReverted(Subscription& sub) {
    Dict& record = sub.revertInfo;
    const auto erase = [&](const char* section, const std::string& key) {
        if (record.contains(section) && record[section].is_object()) record[section].erase(key);
    };
    for (const RevertedVnet& vnet : sub.reverted) {
        Terraform::forgetFileSize(vnet.name + ".tf", record);
        erase("gw_adv_cidr", vnet.gw_name);
        for (const char* section : {"peering_prop", "peerings", "vhc_list"})
            erase(section, sub.subscriptionId + ":" + vnet.name);
        SwitchTraffic::forgetGivenBackPropagation(record, vnet.givenBack);
    }
}

}  // namespace kelvo::arm::_cutover_run::detail
