// The switch-traffic stage of an AWS switch-traffic run for one VPC, and its memento.
#include "kelvo/commands/TrafficSwitchCmd.hpp"

#include "base/error.hpp"
#include "kelvo/core/ErrorFlagHandler.hpp"

namespace kelvo::commands {

// Runs the stage on inputs pulled from EXT_STATE and snapshots INT_STATE afterwards, so that a
// restore can put the snapshot back and repeat the stage. The args in EXT_STATE at that time, not
// the memento, decide whether the repeat undoes it.
TrafficSwitchCmd::TrafficSwitchCmd(TrafficSwitchInputs dataDict, StageContext& context)
    : data_(std::move(dataDict)), context_(context) {}

std::unique_ptr<Memento> TrafficSwitchCmd::switch_traffic() {
    _common(data_);
    return _saveMemento();
}

std::unique_ptr<Memento> TrafficSwitchCmd::_saveMemento() const {
    return std::make_unique<SwitchTrafficMemento>(context_.INT_STATE());
}

TrafficSwitchInputs TrafficSwitchCmd::getInputs(StageContext& context) {
    const ExtState& ext = context.EXT_STATE();
    TrafficSwitchInputs in;
    in.vpc = ext.get<cloud::aws::resources::Vpc>("vpc");
    in.accounts_data = ext.get<base::Dict>("accounts_data");
    in.CID = *ext.get<std::string>("CID");
    in.args = ext.get<base::Dict>("args");
    in.target_location = *ext.get<std::string>("target_location");
    in.regionObj = ext.get<base::Dict>("regionObj");
    in.revertInfo = ext.get<base::Dict>("revertInfo");
    in.vpcsInRegionObj = ext.get<base::Dict>("vpcsInRegionObj");
    in.ec2_client = ext.get<cloud::aws::Client>("ec2_client");
    in.regionAlias = *ext.get<std::string>("regionAlias");
    in.api_ep_url = *ext.get<std::string>("api_ep_url");
    in.spoke_gw_adv_cidr = ext.get<base::Dict>("spoke_gw_adv_cidr");
    in.account = ext.get<base::Dict>("account");
    // Copied out of its entry, unlike the maps held by pointer; a null value passes, a missing key
    // does not.
    in.tgwInRegion = *ext.get<base::Dict>("tgwInRegion");
    in.managedTgw = *ext.get<base::Dict>("managedTgw");
    in.YAML = ext.get<base::Dict>("YAML");
    in.vpcYaml = ext.get<base::Dict>("vpcYaml");
    return in;
}

SwitchTrafficMemento::SwitchTrafficMemento(base::Dict state) : state_(std::move(state)) {
    // Tests state_ because state has been moved from by now.
    if (!state_.is_object()) throw base::TypeError("the state of SwitchTrafficMemento is no map: " + state_.dump());
}

void SwitchTrafficMemento::restore(StageContext& context) {
    // Comes before the run, which writes gw_name into INT_STATE; passing a copy leaves state_
    // intact for another restore. If an input then proves missing, the context keeps the replaced
    // map.
    context.assignINT_STATE(state_);
    TrafficSwitchCmd command(TrafficSwitchCmd::getInputs(context), context);
    const core::ErrorLines refusals;
    command.switch_traffic();
    // Not reached when the run throws, so the flag keeps its earlier value.
    leftOwed_ = refusals.count() != 0;
}

}  // namespace kelvo::commands
