// The compute management client: the virtual machine actions of Microsoft.Compute under the
// SDK's names.
#pragma once

#include <string>

#include "cloud/azure/lro.hpp"
#include "cloud/azure/network.hpp"

namespace cloud::azure {

inline constexpr const char* kComputeApiVersion = "2022-08-01";

class VirtualMachinesOperations {
public:
    explicit VirtualMachinesOperations(Scope scope) : s_(std::move(scope)) {}
    LROPoller<void> begin_start(const std::string& resourceGroup, const std::string& vm) const;
    // A power-off keeps the VM allocated (and billed); skip_shutdown cuts the guest's shutdown short.
    LROPoller<void> begin_power_off(const std::string& resourceGroup, const std::string& vm,
                                    bool skip_shutdown = false) const;

private:
    Scope s_;
};

class ComputeManagementClient {
public:
    // Sends nothing until an operation is called.
    ComputeManagementClient(ClientSecretCredential credential, std::string subscriptionId);

    VirtualMachinesOperations virtual_machines() const { return VirtualMachinesOperations(scope_); }

private:
    Scope scope_;
};

}  // namespace cloud::azure
