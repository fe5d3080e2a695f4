// The two NAT-gateway stages of an AWS switch-traffic run for one VPC, and their mementos:
// the route snapshot before the switch-traffic stage, the NAT-gateway replacement (with
// custom SNAT on the new gateway) after it, and the replacement's undo in a revert run.
// Both act only for a VPC whose natgw_replace_eip is the boolean true; the undo also for one
// whose undo stack holds anything, whatever that option says now.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/commands/StageContext.hpp"

namespace kelvo::commands {

// Each read from EXT_STATE under the member's name; maps and objects are the ones EXT_STATE
// holds, texts are copies. Both stages also read aindex, rindex and vindex (std::size_t): the
// positions of the VPC's account, region and VPC in the YAML.
struct NatGwSnapshotInputs {
    std::shared_ptr<base::Dict> vpcYaml;
    std::shared_ptr<base::Dict> accounts_data;
    std::shared_ptr<base::Dict> args;  // revert, dry_run
    std::string CID;
};

struct NatGwMigrateInputs {
    std::shared_ptr<base::Dict> vpcYaml;
    std::shared_ptr<base::Dict> accounts_data;
    std::shared_ptr<base::Dict> args;
    std::string api_ep_url;
    std::shared_ptr<cloud::aws::resources::Vpc> vpc;
    std::string CID;
    // From INT_STATE: the gateway the switch-traffic stage used; the replacement needs it
    // (a KeyError without it), the undo does not.
    std::optional<std::string> gw_name;
};

// The NAT-gateway undo of a revert stopped at an entry it could not undo (a refusal, a lost
// answer, a failed wait), after the stage's error line: the entry and those beneath it stay
// on the VPC's undo stack, so the stage's slot stays filled for the next revert, and the
// command goes on with the next VPC.
class NatGwUndoStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the stages call of the NAT-gateway migration, the SNAT library and the Terraform
// writer: the real operations, which tests replace to see what a stage hands on.
struct NatGwStageCalls {
    std::function<void(const base::Dict& config, const std::string& CID)> snapshot_routes;
    std::function<std::optional<std::string>(const base::Dict& config, const std::string& CID,
                                             const base::Dict& hs_spoke_gw_infos)>
        replace_natgw;
    std::function<void(const base::Dict& config, const std::string& CID)> revert;
    std::function<void(const base::Dict& config)> upload_backup;
    std::function<base::Dict()> readDiscoveryInfo;
    std::function<void(cloud::aws::resources::Vpc& vpc, const base::Dict& vpcYaml, const std::string& api_ep_url,
                       const std::string& CID, const std::string& gw_name)>
        configureCustomSnatOnAGateway;
    std::function<void(const std::string& vpcId, const std::string& gwName, int index)> updateImportTfWithSnat;

    static NatGwStageCalls real();
};
NatGwStageCalls& natGwStageCalls();

// A deep copy of INT_STATE as the stage left it; its one attribute is "state".
template <class Cmd>
class NatGwStageMemento : public Memento {
public:
    // TypeError when state is no map.
    explicit NatGwStageMemento(base::Dict state);

    std::string className() const override { return Cmd::MEMENTO_CLASS_NAME; }
    base::Dict toDict() const override { return base::Dict{{"state", state_}}; }
    base::Dict getState() const override { return state_; }
    // INT_STATE replaced by the saved state, then the stage run again from the inputs
    // EXT_STATE holds now (in a revert run: its undo); that run's memento is dropped.
    void restore(StageContext& context) override;

private:
    base::Dict state_;
};

class NatGwSnapshotCmd : public StageCommand {
public:
    using Inputs = NatGwSnapshotInputs;
    static inline const std::string CLASS_NAME = "NatGwSnapshotCmd";
    static inline const std::string MEMENTO_CLASS_NAME = "NatGwSnapshotMemento";

    NatGwSnapshotCmd(NatGwSnapshotInputs dataDict, StageContext& context);
    // KeyError naming the first missing key.
    static NatGwSnapshotInputs getInputs(StageContext& context);
    // The route snapshot, unless in a revert run; then the memento of INT_STATE.
    std::unique_ptr<Memento> switch_traffic() override;

private:
    void _common(const NatGwSnapshotInputs& in);

    NatGwSnapshotInputs data_;
    StageContext& context_;
};

class NatGwMigrateCmd : public StageCommand {
public:
    using Inputs = NatGwMigrateInputs;
    static inline const std::string CLASS_NAME = "NatGwMigrateCmd";
    static inline const std::string MEMENTO_CLASS_NAME = "NatGwMigrationMemento";

    NatGwMigrateCmd(NatGwMigrateInputs dataDict, StageContext& context);
    // Copies vpc_cidr_for_snat of INT_STATE (null when it holds none) into the VPC options
    // EXT_STATE holds, then reads the inputs; KeyError naming the first missing key of
    // EXT_STATE, before any change.
    static NatGwMigrateInputs getInputs(StageContext& context);
    // The replacement with SNAT on the new gateway (forward) or the undo of the NAT-gateway
    // work (revert, not in dry run), then the backup upload; then the memento of INT_STATE.
    // A discovery record without the VPC's spoke gateway infos fails the stage after its
    // error line, so the next forward run tries again. An undo that stops raises
    // NatGwUndoStopped after the upload.
    std::unique_ptr<Memento> switch_traffic() override;
    // Whether a revert of this stage from context as it is now may change anything: this run
    // replaces NAT gateways, or the VPC's undo stack holds something. True as well when
    // EXT_STATE lacks what tells.
    static bool revertMayChange(StageContext& context);

private:
    void _common(NatGwMigrateInputs& in);
    void forward(NatGwMigrateInputs& in, base::Dict& natgw_config);
    std::optional<std::string> undo(const NatGwMigrateInputs& in, const base::Dict& natgw_config);

    NatGwMigrateInputs data_;
    StageContext& context_;
};

using NatGwSnapshotMemento = NatGwStageMemento<NatGwSnapshotCmd>;
using NatGwMigrationMemento = NatGwStageMemento<NatGwMigrateCmd>;

template <class Cmd>
NatGwStageMemento<Cmd>::NatGwStageMemento(base::Dict state) : state_(std::move(state)) {
    if (!state_.is_object())
        throw base::TypeError("the state of " + Cmd::MEMENTO_CLASS_NAME + " is no map: " + state_.dump());
}

template <class Cmd>
void NatGwStageMemento<Cmd>::restore(StageContext& context) {
    context.assignINT_STATE(state_);
    Cmd command(Cmd::getInputs(context), context);
    command.switch_traffic();
}

}  // namespace kelvo::commands
