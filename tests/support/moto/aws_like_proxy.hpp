// A loopback proxy in front of moto for commands run as processes, where no pass-through
// backend can make up for what moto does unlike AWS: every request passes through unchanged,
// and
// - a NAT gateway that moto deleted frees its Elastic IP, as AWS frees it (moto keeps it
//   associated, so no NAT gateway could be created again with that address);
// - a subnet that moto deleted leaves its route tables, as AWS drops its associations (moto
//   keeps them, naming a subnet no call can describe any more);
// - a transit-gateway route search answers with each static route's attachment and applies the
//   attachment filter, as AWS does (moto loses the attachment and ignores the filter, so a
//   search for one attachment's routes would give every route of the table). The attachments
//   are those of the routes created through the proxy.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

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
    void handle(const httplib::Request& request, httplib::Response& response);
    std::string callLike(const httplib::Request& like, const std::string& body) const;
    void releaseAddressesOf(const httplib::Request& deletion, const std::string& natGatewayId) const;
    void dropAssociationsOf(const httplib::Request& deletion, const std::string& subnetId) const;
    void keepRouteAttachment(const std::string& operation, const httplib::Params& form);
    void withAttachments(const httplib::Params& form, httplib::Response& response);

    std::string target_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> attachments_;  // (table, CIDR) -> attachment
    LoopbackServer server_;
};

}  // namespace testsupport::moto
