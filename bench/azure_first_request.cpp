// Starts, makes a credential and a network client, gets a token and hands its first ARM
// request to the transport, and exits: what an Azure command pays before its first call goes
// out. The transport answers from memory, so no network time is counted.
#include <memory>

#include "cloud/azure/network.hpp"

namespace {

class Answering : public cloud::azure::Transport {
public:
    cloud::http::Response send(const cloud::http::Request& request, const cloud::http::Options&) override {
        if (request.method == "POST")
            return {200, {}, R"({"token_type": "Bearer", "expires_in": 3599, "access_token": "bench-token"})"};
        return {200, {}, R"({"name": "v", "location": "westeurope"})"};
    }
};

}  // namespace

int main() {
    const cloud::azure::Cloud cloud{"public", "https://management.azure.com", "https://login.microsoftonline.com",
                                    "https://management.azure.com/.default", ""};
    const cloud::azure::ClientSecretCredential credential("tenant-1", "app-1", "bench-secret", cloud,
                                                          std::make_shared<Answering>());
    const cloud::azure::NetworkManagementClient network(credential, "sub-1");
    return network.virtual_networks().get("rg", "v").name() == "v" ? 0 : 1;
}
