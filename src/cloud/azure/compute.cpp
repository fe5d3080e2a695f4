// The compute management client: the virtual machine actions of Microsoft.Compute.
#include "cloud/azure/compute.hpp"

namespace cloud::azure {
namespace {

// Turns virtual machine actions into POST requests whose progress is followed by a poller. Each
// operation builds its path with vmActionPath and passes it to act, which begins the request with
// the client and API version of the shared scope.
std::string vmActionPath(const Scope& s, const std::string& rg, const std::string& vm, const char* action) {
    return armPath("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Compute/virtualMachines/{}/",
                   {s.subscription, rg, vm}) +
           action;
}

LROPoller<void> act(const Scope& s, const std::string& path, const Query& query = {}) {
    // No body is sent; 200 and 202 are the statuses passed as accepted.
    return LROPoller<void>(Poller::begin(s.client, "POST", path, s.apiVersion, std::nullopt, {200, 202},
                                         FinalState::Location, query));
}

}  // namespace

ComputeManagementClient::ComputeManagementClient(ClientSecretCredential credential, std::string subscriptionId)
    : scope_{ArmClient(std::move(credential)), std::move(subscriptionId), kComputeApiVersion} {}

LROPoller<void> VirtualMachinesOperations::begin_start(const std::string& rg, const std::string& vm) const {
    return act(s_, vmActionPath(s_, rg, vm, "start"));
}

LROPoller<void> VirtualMachinesOperations::begin_power_off(const std::string& rg, const std::string& vm,
                                                           bool skip_shutdown) const {
    // The flag is sent in both cases, so the request never relies on the service's default.
    return act(s_, vmActionPath(s_, rg, vm, "powerOff"), {{"skipShutdown", skip_shutdown ? "true" : "false"}});
}

}  // namespace cloud::azure
