// Deploying, through the controller, a spoke gateway that is not the VPC's primary one and
// that takes over a NAT gateway's Elastic IP; removing it on undo.
//
// The controller actions (form requests to https://<Globals::controller_ip>/v1/api with
// Globals::CID):
//   create_spoke_gw   CID, account_name, cloud_type "1", region, vpc_id, public_subnet (the
//                     gateway's range), gw_name, gw_size, allocate_new_eip "off", eip (the
//                     address to keep), primary "false", primary_gw_name (the VPC's primary
//                     spoke gateway, which the new one stands beside)
//   list_primary_and_ha_spoke_gateways   CID: the gateways, each with its name
//   delete_spoke_gw   CID, gw_name
// An answer whose "return" is false is the controller's refusal, its "reason" the text.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/value.hpp"
#include "ferrox/core/MementoHistory.hpp"

namespace ferrox::commands {

// Undoes a deployment: the gateway removed, when the controller still lists it. Attributes:
// the gateway's record {"gw_name", "vpc_id", "region", "nrvs_cidr", "eip", "gw_size"}.
class HsSpokeMemento : public core::Memento {
public:
    static inline const std::string CLASS_NAME = "HsSpokeMemento";
    explicit HsSpokeMemento(base::Dict record);

    std::string className() const override { return CLASS_NAME; }
    base::Dict toDict() const override { return record_; }
    // std::runtime_error when the controller gives no list of its gateways, or refuses the
    // removal with a reason that does not say the gateway is gone. Dry run: lists, logs only.
    void restore() override;
    const base::Dict& getSpokeRecord() const { return record_; }

private:
    base::Dict record_;
};

class HsSpokeCmd {
public:
    HsSpokeCmd(std::string aws_account_name, base::Dict spoke_gw_name, base::Dict gw_size, std::string vpc_id,
               std::string region, bool primary = false);

    // Called with the undo before the request is sent, so the gateway is on record whatever
    // the controller does with it.
    using Record = std::function<void(const HsSpokeMemento&)>;

    // Deploys the gateway named gw_name in a subnet of nrvs_cidr with the Elastic IP eip and
    // the size gw_size (the command's own size when null).
    // NorvalisRollbackException when the controller refuses it (nothing deployed); the
    // request's own failures (no answer after its attempts) pass out as they are. Dry run:
    // logs and records, sends nothing.
    std::unique_ptr<HsSpokeMemento> create(const base::Dict& nrvs_cidr, const base::Dict& eip,
                                           const base::Dict& gw_size, const std::string& gw_name,
                                           const Record& record = {});

private:
    std::string account_;
    base::Dict spoke_gw_name_;
    base::Dict gw_size_;
    std::string vpc_id_;
    std::string region_;
    bool primary_;
};

}  // namespace ferrox::commands
