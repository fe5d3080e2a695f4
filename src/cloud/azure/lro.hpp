// Long-running operations: the first request's answer tells how to learn the outcome
// (Azure-AsyncOperation, Location or the resource's provisioningState), as the SDK's ARM
// poller reads it.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/clock.hpp"
#include "base/value.hpp"
#include "cloud/azure/arm.hpp"

namespace cloud::azure {

// Where the final resource is read from once an Azure-AsyncOperation reports success.
enum class FinalState { AzureAsyncOperation, Location };

// Waits between polls when the answer names none, and the most one operation may take.
inline constexpr base::clock::Seconds kDefaultPollWait{30};
inline constexpr auto kOperationDeadline = std::chrono::minutes(60);

// The operation did not end within kOperationDeadline.
class OperationTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Poller {
public:
    // Sends the first request. An answer outside `accepted` raises its error (the caller's
    // "started and not waited for" still learns of a refusal). Polling starts with result().
    static Poller begin(const ArmClient& client, const std::string& method, const std::string& path,
                        const std::string& apiVersion, const std::optional<base::Dict>& body,
                        std::initializer_list<long> accepted, FinalState finalState,
                        const Query& extraQuery = {});

    // Polls until the operation ends; gives the final resource document (null when the last
    // answer had no body). Failed or Canceled raises HttpResponseError from the status body.
    base::Dict result();
    // "InProgress", "Succeeded", "Failed", "Canceled" (as Azure spells it).
    const std::string& status() const { return status_; }
    bool done() const;
    // "<LROPoller METHOD url status>": the first request's URL without query and the status it
    // got; no header, so nothing Azure hands back travels into a log line.
    std::string text() const;

private:
    enum class Mode { AsyncOperation, Location, Body, None };
    Poller(ArmClient client, Exchange initial, FinalState finalState);
    void poll();
    void readStatus();
    std::optional<std::string> finalUrl() const;

    ArmClient client_;
    Exchange initial_, last_;
    FinalState finalState_;
    Mode mode_ = Mode::None;
    std::string asyncUrl_, locationUrl_;
    std::string status_;
    base::clock::TimePoint deadline_;
    bool finished_ = false;
};

// A poller whose result is a view of type T (void: no result).
template <typename T>
class LROPoller {
public:
    explicit LROPoller(Poller poller) : poller_(std::move(poller)) {}
    T result() {
        if constexpr (std::is_void_v<T>) {
            poller_.result();
        } else {
            return T(poller_.result());
        }
    }
    const std::string& status() const { return poller_.status(); }
    bool done() const { return poller_.done(); }
    std::string text() const { return poller_.text(); }

private:
    Poller poller_;
};

}  // namespace cloud::azure
