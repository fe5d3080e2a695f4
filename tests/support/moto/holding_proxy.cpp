// The proxy that holds back one changing EC2 request on its way to moto, or its answer.
#include "support/moto/holding_proxy.hpp"

#include <utility>

#include "support/moto/moto_pass_through.hpp"

namespace testsupport::moto {

// Recognises EC2 by the credential scope in the signature's Authorization header, which ends in
// the service name and "aws4_request", so a form POST signed for another service gives the empty
// string. So does an EC2 body without an Action field.
std::string ec2Operation(const httplib::Request& request) {
    if (request.method != "POST" || request.get_header_value("Authorization").find("/ec2/aws4_request") == std::string::npos)
        return "";
    httplib::Params form;
    httplib::detail::parse_query_text(request.body, form);
    const auto action = form.find("Action");
    return action == form.end() ? "" : action->second;
}

HoldingProxy::HoldingProxy(std::string target, HoldWhen holdWhen, Hold hold)
    : target_(std::move(target)), holdWhen_(std::move(holdWhen)), hold_(hold) {
    // The handler runs on the server's threads and uses this object's members, so start() comes
    // last, once every route is registered.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    // httplib sends HEAD requests to the Get handlers, so HEAD needs no registration of its own.
    server_.server().Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
    server_.server().Options(".*", handler).Patch(".*", handler);
    server_.start();
}

// handle() waits without a time limit; unless released here, its thread would still be blocked on
// members that are being destroyed.
HoldingProxy::~HoldingProxy() { release(); }

std::string HoldingProxy::waitUntilHolding(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a request held before this call, and held_ is not cleared on
    // release, so a later call returns at once.
    changed_.wait_for(lock, limit, [this] { return !held_.empty(); });
    return held_;
}

void HoldingProxy::release() {
    {
        // Set under the mutex so that a handler between testing released_ and going to sleep
        // cannot miss the wake-up. It stays true: a request chosen later does not wait, but its
        // answer is still dropped.
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

bool HoldingProxy::holds(const httplib::Request& request) {
    const std::string operation = ec2Operation(request);
    if (operation.empty() || isRead(operation)) return false;
    // holdWhen_ runs with the mutex held, so it must not call release() or waitUntilHolding() on
    // this proxy.
    std::lock_guard lock(mutex_);
    // The count excludes the current request: a holdWhen that tests for 2 picks the third changing
    // request. Counting goes on after one is chosen.
    const int before = changes_++;
    if (chosen_ || !holdWhen_(operation, before)) return false;
    chosen_ = true;
    return true;
}

void HoldingProxy::handle(const httplib::Request& request, httplib::Response& response) {
    if (!holds(request)) {
        forwardRequest(target_, request, response);
        return;
    }
    // Published only once moto has answered, so a kill then finds the change made.
    if (hold_ == Hold::Answer) forwardRequest(target_, request, response);
    // Taken only after forwarding, so other requests can pass through holds() while moto works.
    std::unique_lock lock(mutex_);
    held_ = ec2Operation(request);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    dropAnswer(response);
}

void forwardRequest(const std::string& target, const httplib::Request& request, httplib::Response& response) {
    httplib::Client client(target);
    httplib::Headers headers = request.headers;
    // The server's own bookkeeping, not the caller's headers.
    for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT", "Content-Length"})
        headers.erase(name);
    const std::string& path = request.target;  // as sent, query included
    const std::string type = request.get_header_value("Content-Type");
    httplib::Result result = request.method == "GET"      ? client.Get(path, headers)
                             : request.method == "DELETE" ? client.Delete(path, headers, request.body, type)
                             : request.method == "PUT"    ? client.Put(path, headers, request.body, type)
                             : request.method == "HEAD"   ? client.Head(path, headers)
                             : request.method == "PATCH"  ? client.Patch(path, headers, request.body, type)
                                                          : client.Post(path, headers, request.body, type);
    if (!result) {
        response.status = 502;
        return;
    }
    response.status = result->status;
    // These three describe the connection to target; the server frames the copied body for its own
    // caller.
    for (const auto& [name, value] : result->headers)
        if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection")
            response.set_header(name, value);
    response.body = result->body;
}

}  // namespace testsupport::moto
