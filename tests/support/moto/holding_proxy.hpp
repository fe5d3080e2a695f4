// A loopback proxy in front of moto that holds back one changing EC2 request, or its answer:
// a held request never reaches moto, so a command killed as it waits has not made that change
// (a request lost on the way); a held answer comes from a change moto has carried out (an
// answer lost on the way back). Everything else passes through unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "support/loopback_server.hpp"

namespace testsupport::moto {

// The EC2 operation of a request (query protocol: Action in the form body, signed for ec2);
// empty for any other request.
std::string ec2Operation(const httplib::Request& request);
// Sends the request on to target as it came (its own path, query, headers and body) and puts
// the answer into response; status 502 when target cannot be reached.
void forwardRequest(const std::string& target, const httplib::Request& request, httplib::Response& response);

class HoldingProxy {
public:
    // Decides on each changing EC2 request (not Describe, Get, Search or List) whether to hold
    // it: its operation and the number of changing EC2 requests before it. One is held at most.
    using HoldWhen = std::function<bool(const std::string& operation, int changesBefore)>;
    enum class Hold { Request, Answer };

    // Forwards to target ("http://127.0.0.1:<port>", moto's endpoint).
    HoldingProxy(std::string target, HoldWhen holdWhen, Hold hold = Hold::Request);
    // Releases a held request first.
    ~HoldingProxy();
    HoldingProxy(const HoldingProxy&) = delete;
    HoldingProxy& operator=(const HoldingProxy&) = delete;

    std::string url() const { return server_.url(); }
    // The operation held, once one is; empty when limit passes first.
    std::string waitUntilHolding(std::chrono::seconds limit);
    // Lets the held request go unanswered (its connection cut); a held request is never
    // forwarded.
    void release();

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    bool holds(const httplib::Request& request);

    std::string target_;
    HoldWhen holdWhen_;
    Hold hold_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int changes_ = 0;
    bool chosen_ = false;
    std::string held_;
    bool released_ = false;
    LoopbackServer server_;
};

}  // namespace testsupport::moto
