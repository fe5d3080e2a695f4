// Long-running operations, as the SDK's ARM poller runs them.
#include "cloud/azure/lro.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cloud/azure/errors.hpp"
#include "cloud/azure/retry.hpp"

namespace cloud::azure {
namespace {

// Starts an Azure operation and follows it to its end. The constructor picks a mode from the first
// answer's headers, method and status; result() then runs poll(), which alternates between
// fetching the mode's URL and readStatus() until status_ is terminal. A failed end raises an
// error, while a good one may need one more read from finalUrl(). last_ always holds the latest
// answer, and the status, the errors and the final document are all read from it. Status words are
// compared without regard to case.
bool terminal(const std::string& status) {
    const auto s = base::text::lower(status);
    return s == "succeeded" || s == "failed" || s == "canceled";
}

// Asked only once the status is terminal, so whatever is not failed or canceled by then is a
// success.
bool failed(const std::string& status) {
    const auto s = base::text::lower(status);
    return s == "failed" || s == "canceled";
}

// The answers a poll may get; anything else ends the operation with its error.
void expectPollStatus(const Exchange& e) { e.expect({200, 201, 202, 204}); }

// nullopt stands for any body without a usable state, and each caller chooses what that means.
std::optional<std::string> provisioningState(const Exchange& e) {
    if (e.response.body.empty()) return std::nullopt;
    const auto doc = e.json();
    if (!doc.is_object() || !doc.contains("properties") || !doc["properties"].is_object()) return std::nullopt;
    const auto state = base::get(doc["properties"], "provisioningState");
    if (!state.is_string() || state.get<std::string>().empty()) return std::nullopt;
    return state.get<std::string>();
}

// The text is used only when the body is no error document of its own; the exception class still
// follows the HTTP status.
[[noreturn]] void badResponse(const Exchange& e, const std::string& text) {
    raiseFor(e.response, e.method, e.url, text);
}

}  // namespace

// initial_ is copied before last_ takes the parameter by move; this relies on initial_ being
// declared first. The deadline runs from here, not from the call of result().
Poller::Poller(ArmClient client, Exchange initial, FinalState finalState)
    : client_(std::move(client)),
      initial_(initial),
      last_(std::move(initial)),
      finalState_(finalState),
      deadline_(base::clock::now() + kOperationDeadline) {
    const auto& r = initial_.response;
    locationUrl_ = r.header("Location");
    // This header wins over Location when both are sent, but locationUrl_ is kept because finalUrl
    // may need it.
    if (const auto async = r.header("Azure-AsyncOperation"); !async.empty()) {
        mode_ = Mode::AsyncOperation;
        asyncUrl_ = async;
        status_ = "InProgress";
    } else if (!locationUrl_.empty()) {
        mode_ = Mode::Location;
        status_ = "InProgress";
    } else if (initial_.method == "PUT" || initial_.method == "PATCH") {
        // No header to follow, so the resource itself is polled. Without a provisioningState a 201
        // counts as still running and a 200 as finished.
        mode_ = Mode::Body;
        if (r.status == 202) {
            status_ = "InProgress";
        } else if (r.status == 201) {
            status_ = provisioningState(initial_).value_or("InProgress");
        } else if (r.status == 200) {
            status_ = provisioningState(initial_).value_or("Succeeded");
        } else {
            status_ = "Succeeded";
        }
    } else {
        // The mode stays None: a DELETE answered 204 without these headers is finished, and poll()
        // sends nothing.
        status_ = "Succeeded";
    }
}

Poller Poller::begin(const ArmClient& client, const std::string& method, const std::string& path,
                     const std::string& apiVersion, const std::optional<base::Dict>& body,
                     std::initializer_list<long> accepted, FinalState finalState, const Query& extraQuery) {
    auto initial = client.send(method, path, apiVersion, body, extraQuery);
    initial.expect(accepted);
    // The caller's list may be wider than what the poller can work with, so the status has to pass
    // both checks.
    expectPollStatus(initial);
    return Poller(client, std::move(initial), finalState);
}

bool Poller::done() const { return finished_; }

std::string Poller::text() const {
    return fmt::format("<LROPoller {} {} {}>", initial_.method, http::redactedUrl(initial_.url), initial_.response.status);
}

void Poller::readStatus() {
    expectPollStatus(last_);
    switch (mode_) {
        case Mode::AsyncOperation: {
            if (last_.response.body.empty())
                badResponse(last_, "The response from long running operation does not contain a body.");
            const auto doc = last_.json();
            const auto status = doc.is_object() ? base::get(doc, "status") : base::Dict();
            if (!base::truthy(status)) badResponse(last_, "No status found in body");
            status_ = status.is_string() ? status.get<std::string>() : status.dump();
            break;
        }
        case Mode::Location:
            // The service may move the status URL between polls; without a new header the old one
            // stays in use.
            if (const auto moved = last_.response.header("Location"); !moved.empty()) locationUrl_ = moved;
            status_ = last_.response.status == 202 ? "InProgress" : "Succeeded";
            break;
        case Mode::Body:
            if (last_.response.body.empty())
                badResponse(last_, "The response from long running operation does not contain a body.");
            // Unlike after a first 201 answer, a polled resource that shows no state counts as
            // finished.
            status_ = provisioningState(last_).value_or("Succeeded");
            break;
        case Mode::None:
            status_ = "Succeeded";
            break;
    }
}

void Poller::poll() {
    const auto pollUrl = [this] {
        return mode_ == Mode::AsyncOperation ? asyncUrl_ : mode_ == Mode::Location ? locationUrl_ : initial_.url;
    };
    // The first poll goes out at once; only the later ones wait.
    if (!terminal(status_)) {
        last_ = client_.follow(pollUrl());
        readStatus();
    }
    while (!terminal(status_)) {
        const auto wait = retryAfter(last_.response).value_or(kDefaultPollWait);
        // Checked before sleeping: with 20 seconds left and a wait of 30, it gives up now instead
        // of sleeping past the deadline.
        if (base::clock::now() + std::chrono::duration_cast<base::clock::TimePoint::duration>(wait) > deadline_)
            throw OperationTimeoutError(fmt::format("{} {}: not finished after {} minutes", initial_.method,
                                                    http::redactedUrl(initial_.url), kOperationDeadline.count()));
        base::clock::sleep(wait);
        last_ = client_.follow(pollUrl());
        readStatus();
    }
    // Also reached without any poll when the first answer already reports a failure; last_ is then
    // that first answer.
    if (failed(status_)) raiseFor(last_.response, last_.method, last_.url);
    if (const auto url = finalUrl()) {
        last_ = client_.follow(*url);
        expectPollStatus(last_);
    }
}

std::optional<std::string> Poller::finalUrl() const {
    // In the other modes the last answer already is the result.
    if (mode_ != Mode::AsyncOperation) return std::nullopt;
    if (finalState_ == FinalState::Location && !locationUrl_.empty()) return locationUrl_;
    // Here the status document itself is the result of the POST.
    if (finalState_ == FinalState::AzureAsyncOperation && initial_.method == "POST") return std::nullopt;
    if (!last_.response.body.empty()) {
        const auto doc = last_.json();
        const auto where = doc.is_object() ? base::get(doc, "resourceLocation") : base::Dict();
        if (where.is_string() && !where.get<std::string>().empty()) return where.get<std::string>();
    }
    // The status document named no resource, so a PUT or PATCH reads back the URL it wrote to.
    if (initial_.method == "PUT" || initial_.method == "PATCH") return initial_.url;
    if (initial_.method == "POST" && !locationUrl_.empty()) return locationUrl_;
    return std::nullopt;
}

base::Dict Poller::result() {
    if (!finished_) {
        poll();
        // Set only when poll() returned. After a failed operation a further call raises the same
        // error again from last_ without a new request; after a success it gives the same
        // document.
        finished_ = true;
    }
    return last_.response.body.empty() ? base::Dict() : last_.json();
}

}  // namespace cloud::azure
