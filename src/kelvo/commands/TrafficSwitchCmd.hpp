// The switch-traffic stage of an AWS switch-traffic run for one VPC, and its memento.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/aws/resources.hpp"
#include "kelvo/commands/StageContext.hpp"

namespace kelvo::commands {

// The run's 17 inputs, each read from EXT_STATE under the member's own name, in this order.
// Maps and objects are the very ones EXT_STATE holds, so what the run adds to vpcYaml (or to
// revertInfo, YAML, accounts_data) every later reader of EXT_STATE sees; texts are copies.
struct TrafficSwitchInputs {
    std::shared_ptr<cloud::aws::resources::Vpc> vpc;
    std::shared_ptr<base::Dict> accounts_data;  // the loaded YAML file
    std::string CID;
    std::shared_ptr<base::Dict> args;  // revert, dry_run, az_affinity, rm_static_route, rm_propagated_route
    std::string target_location;       // the account folder
    std::shared_ptr<base::Dict> regionObj;
    std::shared_ptr<base::Dict> revertInfo;
    std::shared_ptr<base::Dict> vpcsInRegionObj;  // the region's VPC entries by VPC id
    std::shared_ptr<cloud::aws::Client> ec2_client;
    std::string regionAlias;
    std::string api_ep_url;
    // Gateway name -> advertised CIDRs; null when the controller gave no list, which only a
    // revert goes on with.
    std::shared_ptr<base::Dict> spoke_gw_adv_cidr;
    std::shared_ptr<base::Dict> account;
    base::Dict tgwInRegion;  // the transit gateway id, or null
    base::Dict managedTgw;   // as given: only the boolean true marks a managed transit gateway
    std::shared_ptr<base::Dict> YAML;
    std::shared_ptr<base::Dict> vpcYaml;
};

// The guard refused a forward run of a VPC whose file says it is switched already (after its
// error line): the VPC's stages end there, with no memento stored, so neither a later stage nor
// a revert takes the refused run for a switch.
class SwitchRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The stage: made by the director (or by its memento's restore) for one run.
class TrafficSwitchCmd : public StageCommand {
public:
    using Inputs = TrafficSwitchInputs;
    static inline const std::string CLASS_NAME = "TrafficSwitchCmd";
    // The note of a VPC's revert mark (revert.json) that says a revert undid this stage whole.
    static inline const std::string UNDONE_NOTE = CLASS_NAME;

    // Keeps both, nothing else.
    TrafficSwitchCmd(TrafficSwitchInputs dataDict, StageContext& context);

    // Runs the stage (forward, or with the revert option of args its undoing), then returns
    // the memento of INT_STATE as the run left it. A failed run raises and returns none; a
    // refused one raises SwitchRefused.
    std::unique_ptr<Memento> switch_traffic() override;

    // The inputs from context.EXT_STATE, key by key in the order of TrafficSwitchInputs: the
    // first missing key is a KeyError naming it, and nothing is changed.
    static TrafficSwitchInputs getInputs(StageContext& context);

    const TrafficSwitchInputs& data() const { return data_; }
    StageContext& context() const { return context_; }

protected:
    // The run itself; it writes gw_name and vpc_cidr_for_snat into context().INT_STATE() for
    // the NAT-gateway replacement. The switch-traffic run defines it; tests stand in for it.
    virtual void _common(TrafficSwitchInputs& inputs);

private:
    std::unique_ptr<Memento> _saveMemento() const;

    TrafficSwitchInputs data_;
    StageContext& context_;
};

// A deep copy of INT_STATE as a switch-traffic run left it. Its one attribute is "state".
class SwitchTrafficMemento : public Memento {
public:
    // TypeError when state is no map.
    explicit SwitchTrafficMemento(base::Dict state);

    std::string className() const override { return "SwitchTrafficMemento"; }
    base::Dict toDict() const override { return base::Dict{{"state", state_}}; }
    base::Dict getState() const override { return state_; }
    // Replaces context's INT_STATE by the saved state, then runs the stage again from the
    // inputs EXT_STATE holds now; the memento that run makes is dropped.
    void restore(StageContext& context) override;
    // A revert that logged an error line left the stage owed, as its mark in revert.json says.
    bool leftOwed() const override { return leftOwed_; }

private:
    base::Dict state_;
    bool leftOwed_ = false;
};

}  // namespace kelvo::commands
