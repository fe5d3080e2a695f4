// A loopback proxy in front of moto for commands run as processes, where no pass-through
// backend can make up for what moto does unlike AWS: every request passes through unchanged,
// and a NAT gateway that moto deleted frees its Elastic IP, as AWS frees it (moto keeps it
// associated, so no NAT gateway could be created again with that address).
#pragma once

#include <string>

#include "support/loopback_server.hpp"

namespace testsupport::moto {

class AwsLikeProxy {
public:
    // Forwards to target ("http://127.0.0.1:<port>", moto's endpoint).
    explicit AwsLikeProxy(std::string target);
    AwsLikeProxy(const AwsLikeProxy&) = delete;
    AwsLikeProxy& operator=(const AwsLikeProxy&) = delete;

    std::string url() const { return server_.url(); }

private:
    void handle(const httplib::Request& request, httplib::Response& response) const;
    void releaseAddressesOf(const httplib::Request& deletion, const std::string& natGatewayId) const;

    std::string target_;
    LoopbackServer server_;
};

}  // namespace testsupport::moto
