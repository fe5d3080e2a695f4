// The controller client's connections: each changing action takes one of its own, and that one
// resumes the TLS session of the connection the client keeps, as the controller counts them.
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "unit/kelvo/arm/norvalis_fixture.hpp"

namespace fakes {

void PrintTo(const FakeController::Handshakes& h, std::ostream* out) {
    *out << "{" << h.all << " handshakes, " << h.resumed << " resumed}";
}

}  // namespace fakes

namespace kelvo::arm::testing {
namespace {

using Handshakes = fakes::FakeController::Handshakes;

class NorvalisConnectionsTest : public NorvalisTest {
protected:
    // The handshakes the controller saw for each step, the steps sent one after another on a
    // thread of their own, whose connections and TLS sessions start from none.
    std::vector<Handshakes> handshakesOfSteps(const std::vector<std::function<void()>>& steps) {
        std::vector<Handshakes> seen;
        std::exception_ptr failure;
        std::thread([&] {
            try {
                for (const auto& step : steps) {
                    const Handshakes before = controller().handshakes();
                    step();
                    seen.push_back(controller().handshakes().since(before));
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
        return seen;
    }
};

TEST_F(NorvalisConnectionsTest, EachChangingActionTakesANewConnectionThatResumesTheKeptSession) {
    for (const char* action : {"list_primary_and_ha_spoke_gateways", "attach_spoke_to_transit_gw",
                               "detach_spoke_from_transit_gw"})
        controller().script(action, {accepted({{"results", base::Dict::array()}})});
    const auto query = [&] { Norvalis::list_spoke_gateways(url(), kCid); };
    const auto attach = [&] { Norvalis::attach_spoke_to_transit_gw(url(), kCid, "spoke-1", "transit-1"); };
    const auto detach = [&] { Norvalis::detach_spoke_from_transit_gw(url(), kCid, "spoke-1", "transit-1"); };

    // The first query makes the session; each action after it opens a connection that resumes it.
    EXPECT_EQ(handshakesOfSteps({query, attach, detach, attach}),
              (std::vector<Handshakes>{{1, 0}, {1, 1}, {1, 1}, {1, 1}}));
    EXPECT_EQ(controller().requests().size(), 4u);
}

}  // namespace
}  // namespace kelvo::arm::testing
