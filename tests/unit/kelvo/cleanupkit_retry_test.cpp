// Retry policies of the clean-up library: how many calls, which waits, which warning lines and
// which error a caller sees; and the subnet deletion that AWS refuses while something still
// depends on a subnet.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "cleanupkit_fixture.hpp"
#include "cloud/http/http.hpp"
#include "fakes/aws/scripted_backend.hpp"

namespace kelvo::cleanup_testing {
namespace {

using base::Dict;
using cloud::aws::ClientError;

struct RetryCase {
    const char* name;
    // Runs the body under one policy of the library and its error kind.
    std::function<void(const std::function<void()>&)> under;
    // Throws on the calls that fail (1-based); returns on the others.
    std::function<void(int call)> body;
    int calls;
    std::vector<double> sleeps;
    Texts warnings;
    std::string error;  // what() of the error the caller gets; empty: none
};

void subnetPolicy(const std::function<void()>& fn) {
    base::retry::run<ClientError>(CleanUp::kSubnetRetry, fn);
}
void vpnPolicy(const std::function<void()>& fn) { base::retry::run<ClientError>(CleanUp::kVpnRetry, fn); }
void reportedPolicy(const std::function<void()>& fn) {
    base::retry::run<std::exception>(CleanUp::kVpnRetryReported, fn);
}

ClientError refused(int call) { return ClientError("DependencyViolation", "try " + std::to_string(call), "Op"); }
auto failFirst(int n) {
    return [n](int call) {
        if (call <= n) throw refused(call);
    };
}
std::vector<double> waits(int n, double d) { return std::vector<double>(n, d); }

class CleanUpRetry : public CleanUpFixture<::testing::Test> {};

TEST_F(CleanUpRetry, CallsWaitsWarningsAndTheErrorThatReachesTheCaller) {
    const std::string last10 = refused(10).what();
    const std::string last15 = refused(15).what();
    const std::vector<RetryCase> cases = {
        {"subnet policy, first call succeeds", subnetPolicy, failFirst(0), 1, {}, {}, ""},
        {"subnet policy, three refusals then success", subnetPolicy, failFirst(3), 4, waits(3, 30), {}, ""},
        {"subnet policy, refused every time", subnetPolicy, failFirst(99), 10, waits(9, 30), {}, last10},
        {"subnet policy, no answer at all", subnetPolicy,
         [](int) { throw cloud::http::ConnectionError("connection refused"); }, 1, {}, {}, "connection refused"},
        {"subnet policy, a bad value", subnetPolicy, [](int) { throw base::ValueError("bad"); }, 1, {}, {}, "bad"},
        {"15-call policy, two refusals", vpnPolicy, failFirst(2), 3, waits(2, 60), {}, ""},
        {"15-call policy, refused every time", vpnPolicy, failFirst(99), 15, waits(14, 60), {}, last15},
        {"reported policy, any error every time", reportedPolicy, failFirst(99), 15, waits(14, 60),
         [] {
             Texts w;
             for (int call = 1; call < 15; ++call)
                 w.push_back(refused(call).what() + std::string(", retrying in 60 seconds..."));
             return w;
         }(),
         last15},
        {"reported policy, a connection failure once", reportedPolicy,
         [](int call) {
             if (call == 1) throw cloud::http::ConnectionError("reset");
         },
         2, waits(1, 60), {"reset, retrying in 60 seconds..."}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::clock::FakeClock fake;
        library.clear();
        int calls = 0;
        std::string error;
        try {
            c.under([&] { c.body(++calls); });
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(fake.sleeps(), c.sleeps);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(textsAt(kWarning), c.warnings);
        EXPECT_EQ(lines().size(), c.warnings.size());
    }
}

// The error of the last call reaches the caller as it was raised, not a copy of another kind.
TEST_F(CleanUpRetry, TheLastErrorKeepsItsKindAndCode) {
    try {
        subnetPolicy([] { throw ClientError("DependencyViolation", "in use", "DeleteSubnet", 400); });
        FAIL() << "no error";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "DependencyViolation");
        EXPECT_EQ(e.operation(), "DeleteSubnet");
    }
    // base::Exit is no std::exception: even the any-error policy lets it through at once.
    int calls = 0;
    EXPECT_THROW(reportedPolicy([&] {
                     ++calls;
                     throw base::Exit{1};
                 }),
                 base::Exit);
    EXPECT_EQ(calls, 1);
}

class CleanUpSubnets : public CleanUpFixture<::testing::Test> {
protected:
    Texts deleteCalls() const {
        Texts out;
        for (const auto& c : backend->callsTo("DeleteSubnet")) out.push_back(c.params["SubnetId"]);
        return out;
    }

    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    fakes::aws::ScopedBackend scoped{backend};
    cloud::aws::Client ec2{"ec2", "us-east-1"};
    const std::vector<std::string> three{"subnet-a", "subnet-b", "subnet-c"};
};

// The second subnet still has a dependant on the first try: the first stays deleted, the try
// ends, and 30 s later a new one starts from the first subnet, which AWS no longer knows.
TEST_F(CleanUpSubnets, DependencyViolationEndsTheTryAndTheNextStartsOverAfter30Seconds) {
    backend->on("DeleteSubnet").reply(Dict::object());
    backend->on("DeleteSubnet").where({{"SubnetId", "subnet-b"}}).onCall(1).fail("DependencyViolation");
    backend->on("DeleteSubnet").where({{"SubnetId", "subnet-a"}}).fromCall(2).fail("InvalidSubnetID.NotFound");
    CleanUp::deleteSubnet(ec2, three);
    EXPECT_EQ(texts(), (Texts{"- Delete subnets associated with TGW", "  Delete subnet subnet-a",
                              "  Delete subnet subnet-b", "  **Retrying** in next 30 sec..",
                              "- Delete subnets associated with TGW", "  Delete subnet subnet-a",
                              "  subnet-a is already deleted", "  Delete subnet subnet-b",
                              "  Delete subnet subnet-c"}));
    EXPECT_TRUE(textsAt(kError).empty());
    EXPECT_EQ(records(), (Texts{"  deleted subnet: subnet-a", "  deleted subnet: subnet-b",
                                "  deleted subnet: subnet-c"}));
    EXPECT_EQ(deleteCalls(), (Texts{"subnet-a", "subnet-b", "subnet-a", "subnet-b", "subnet-c"}));
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{30}));
}

TEST_F(CleanUpSubnets, TenRefusedTriesHandTheClientErrorToTheCaller) {
    backend->on("DeleteSubnet").fail("DependencyViolation", "has dependencies");
    EXPECT_THROW(CleanUp::deleteSubnet(ec2, three), ClientError);
    const Texts all = texts();
    EXPECT_EQ(std::count(all.begin(), all.end(), "  **Retrying** in next 30 sec.."), 10);
    EXPECT_EQ(clock.sleeps(), waits(9, 30));
    EXPECT_EQ(deleteCalls(), Texts(10, "subnet-a"));
    EXPECT_TRUE(records().empty());
}

// Other refusals are error lines within the try and an answer without a code is passed over;
// a subnet AWS does not know (gone since an earlier run) counts as deleted.
TEST_F(CleanUpSubnets, OtherRefusalsAreErrorLinesAndTheNextSubnetFollows) {
    const std::vector<std::string> four{"subnet-a", "subnet-b", "subnet-c", "subnet-d"};
    backend->on("DeleteSubnet").reply(Dict::object());
    backend->on("DeleteSubnet").where({{"SubnetId", "subnet-a"}}).fail("AccessDenied", "not yours");
    backend->on("DeleteSubnet").where({{"SubnetId", "subnet-b"}}).fail("", "no code");
    backend->on("DeleteSubnet").where({{"SubnetId", "subnet-c"}}).fail("InvalidSubnetID.NotFound", "gone");
    CleanUp::deleteSubnet(ec2, four);
    EXPECT_EQ(textsAt(kError),
              (Texts{"  **Error** An error occurred (AccessDenied) when calling the DeleteSubnet operation: not yours"}));
    const Texts info = textsAt(kInfo);
    EXPECT_EQ(std::vector(info.end() - 3, info.end()),
              (Texts{"  Delete subnet subnet-c", "  subnet-c is already deleted", "  Delete subnet subnet-d"}));
    EXPECT_EQ(records(), (Texts{"  deleted subnet: subnet-d"}));
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(CleanUpSubnets, AnEmptyListLogsNothing) {
    CleanUp::deleteSubnet(ec2, {});
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(backend->calls().empty());
}

}  // namespace
}  // namespace kelvo::cleanup_testing
