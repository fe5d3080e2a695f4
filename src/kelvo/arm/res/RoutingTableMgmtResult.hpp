// Whether a route table took a route, with a message and the reason code of a refusal.
#pragma once

#include <string>
#include <utility>

namespace kelvo::arm::res {

class RoutingTableMgmtResult {
public:
    static constexpr bool REJECT = false;
    static constexpr bool ACCEPT = true;
    // Reason codes; 0 is none, the code of an accepted route.
    static constexpr int DUPLICATE_ROUTE = 10;
    static constexpr int REJECT_ROUTE_QUAD_ZERO_2_VIRTUAL_APP = 20;
    static constexpr int REJECT_ROUTE_QUAD_ZERO_2_INTERNET = 25;

    explicit RoutingTableMgmtResult(bool status, std::string message = "", int error_code = 0)
        : status_(status), message_(std::move(message)), error_code_(error_code) {}

    bool getStatus() const { return status_; }
    const std::string& getMessage() const { return message_; }
    int getErrorCode() const { return error_code_; }

private:
    bool status_;
    std::string message_;
    int error_code_;
};

}  // namespace kelvo::arm::res
