// Deleting a NAT gateway whose Elastic IP a spoke gateway is to take over, and re-creating it
// on undo. The Elastic IP itself is never released.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"
#include "ferrox/core/MementoHistory.hpp"

namespace ferrox::commands {

// Undoes a deletion: a NAT gateway in the subnet with the saved allocation and tags, waited
// for until available. Nothing is made when one stands there with that allocation already:
// an available one is the undo done, a pending one is waited for. A refusal, a lost answer
// or a failed wait raises, and the undo stays to be done.
// Attributes: {"vpc_id", "subnet_id", "nat_gw_id" (the deleted one), "allocation_id",
// "public_ip", "tags" (as EC2 listed them)}.
class NatGwMemento : public core::Memento {
public:
    static inline const std::string CLASS_NAME = "NatGwMemento";
    explicit NatGwMemento(base::Dict attributes);

    std::string className() const override { return CLASS_NAME; }
    base::Dict toDict() const override { return attributes_; }
    // Uses the EC2 client of Globals::aws_client_manager. Dry run: logs only.
    void restore() override;

private:
    // std::runtime_error naming the NAT gateway when the wait fails.
    static void waitUntilAvailable(cloud::aws::Client& ec2, const std::string& id);

    base::Dict attributes_;
};

class NatGwCmd {
public:
    NatGwCmd(cloud::aws::Client ec2_client, std::string vpc_id, std::string folder, std::string version = "v2");

    // Called with the undo of a deletion before anything is deleted, so that the undo is on
    // record whatever happens next.
    using Record = std::function<void(const NatGwMemento&)>;

    // `delete` in the package's own words (a C++ keyword). Deletes the NAT gateway that
    // stands in the subnet of natgw_info ({subnet_id, ...}) now: saves its Elastic IP in
    // "natgw_<subnet id>.json" of the folder, hands the undo to record, deletes it and waits
    // until it is gone (the model's waiter). NorvalisRollbackException when EC2 refuses the
    // deletion (the gateway stands as before); std::runtime_error when the subnet holds no NAT
    // gateway with an Elastic IP (before any change) or the gateway does not go away in time.
    // Dry run: logs and records, writes and deletes nothing.
    std::unique_ptr<NatGwMemento> delete_(const base::Dict& natgw_info, const Record& record = {});

private:
    cloud::aws::Client ec2_;
    std::string vpc_id_;
    std::string folder_;
    std::string version_;
};

}  // namespace ferrox::commands
