// The Resource Manager operations of the legacy VNet tools against the fake Azure: what each
// sends, what it leaves in the cloud, and that it neither waits nor lets the secret out.
#include <gmock/gmock.h>

#include "cloud/azure/credentials.hpp"
#include "cloud/azure/errors.hpp"
#include "fakes/azure/fake_azure.hpp"
#include "kelvo/arm/lib/vnet_tools.hpp"
#include "support/azure_world.hpp"
#include "support/env.hpp"
#include "support/logcapture.hpp"

namespace kelvo::arm::lib {
namespace {

using base::Dict;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Runs the real client code of start_vm, stop_vm and del_azure_route_table against one fake server
// and looks at each call from three sides: the requests the server recorded, the state of its
// world, and the captured log lines. SetUp reseeds the world from worldSpec() and points the
// environment at the server, so ids have to be looked up through world_ after that. The world
// holds a change as pending until settle(), which lets a test see both the state during an
// operation and the state after it.
constexpr const char* kLogger = "kelvo.test.vnet_tools_arm";

// Every line of every logger, the client's debug lines included.
class AllLines {
public:
    // The lines at INFO and above: what an operation itself writes.
    std::vector<std::pair<int, std::string>> written() const {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& line : capture_.lines()) {
            if (line.first >= base::log::INFO) out.push_back(line);
        }
        return out;
    }
    // Searches the debug messages too, so a secret that shows up in nothing but a client debug
    // line is still found.
    bool anyHolds(const std::string& text) const {
        for (const auto& line : capture_.lines()) {
            if (line.second.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // When written() is empty, a count above zero can come only from lines below INFO. That proves
    // the capture was working, so a secret not found was really not logged.
    std::size_t count() const { return capture_.lines().size(); }

private:
    testsupport::LogCapture capture_{""};
};

// The starting state the tests compare with: a route table of two routes, a VM seeded as stopped
// and a VM without settings, which the stop case takes as running. The app "tester" is tied to the
// same subscription, and its tenant, client id and secret are what the calls sign in with.
const Dict& worldSpec() {
    static const Dict spec = {
        {"subscriptions",
         {{"lab",
           {{"resourceGroups",
             {{"rg-lab",
               {{"routeTables",
                 {{"rt-1",
                   {{"routes",
                     {{"to-hub", {{"prefix", "10.50.0.0/16"}, {"nextHop", "VirtualAppliance"}, {"ip", "10.0.0.4"}}},
                      {"default", {{"prefix", "0.0.0.0/0"}, {"nextHop", "Internet"}}}}}}}}},
                {"virtualMachines", {{"vm-stopped", {{"powerState", "stopped"}}}, {"vm-running", Dict::object()}}}}}}}}}}},
        {"tenants", {{"lab-tenant", {{"apps", {{"tester", {{"subscriptions", {"lab"}}}}}}}}}}};
    return spec;
}

// The server is started once for the suite; its world, its request list and the token cache are
// renewed for each test, so no test depends on what another left behind.
class VnetToolsArmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new fakes::azure::FakeAzure(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    // The order matters: the world is emptied before it is seeded, app_ is read from the seeded
    // world, and the request list is cleared last so that setup adds nothing to the counts. A
    // token cached by an earlier test could let a call skip its login.
    void SetUp() override {
        cloud::azure::resetTokenCacheForTest();
        fake_->reset();
        world_ = testsupport::azure_world::seed(fake_->world(), worldSpec());
        app_ = world_.app("tester");
        // The login service and Resource Manager share one URL here, which is why armRequests()
        // has to tell them apart by path.
        env_.set("AZURE_AUTHORITY_HOST", fake_->url()).set("KELVO_ARM_ENDPOINT", fake_->url());
        env_.set("KELVO_AZURE_CA_BUNDLE", fake_->caBundle()).unset("ARM_ENVIRONMENT");
        fake_->clearRequests();
    }
    // The token cache outlives the fixture, so tokens issued by the fake are dropped before other
    // tests in the process can meet them.
    void TearDown() override { cloud::azure::resetTokenCacheForTest(); }

    const std::string& sub() const { return world_.id("subscription", "lab"); }
    // The Resource Manager requests, without the login service's.
    std::vector<fakes::azure::LoggedRequest> armRequests() const {
        std::vector<fakes::azure::LoggedRequest> out;
        for (const auto& r : fake_->requests()) {
            // With a start position of 0, rfind can match at index 0 alone, which makes this a
            // prefix test.
            if (r.path.rfind("/subscriptions/", 0) == 0) out.push_back(r);
        }
        return out;
    }
    // Joins the parameters in the order the request holds them, so the expected strings fix that
    // order as well: skipShutdown comes before api-version in the powerOff case.
    static std::string query(const fakes::azure::LoggedRequest& r) {
        std::string out;
        for (const auto& [k, v] : r.query) out += (out.empty() ? "" : "&") + k + "=" + v;
        return out;
    }
    // Reads the table afresh from the world and keeps its order. The seeded table gives "default",
    // "to-hub", which is not the order worldSpec() lists them in.
    std::vector<std::string> routesOf(const std::string& table) const {
        std::vector<std::string> names;
        const Dict doc = fake_->world().get(world_.id("routeTable", table));
        for (const auto& route : doc["properties"]["routes"]) {
            names.push_back(route["name"].get<std::string>());
        }
        return names;
    }

    static inline fakes::azure::FakeAzure* fake_ = nullptr;
    testsupport::azure_world::AzureWorld world_;
    fakes::azure::App app_;
    testsupport::ScopedEnv env_;
};

// Each case follows one VM through three states: stopped, starting, running for the start, and
// running, stopping, stopped for the stop. Finding the middle state after the call returns shows
// that the call did not wait for the end.
TEST_F(VnetToolsArmTest, StartAndStopSendOneActionAndDoNotWait) {
    struct Case {
        const char* vm;
        // Both operations take six strings in the order subscription, group, VM, tenant, client
        // id, secret. Swapped arguments would still compile.
        void (*operation)(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&);
        const char* action;
        const char* query;
        const char* during;
        const char* after;
    };
    for (const Case& c : std::vector<Case>{
             {"vm-stopped", start_vm, "start", "api-version=2022-08-01", "starting", "running"},
             {"vm-running", stop_vm, "powerOff", "skipShutdown=false&api-version=2022-08-01", "stopping", "stopped"},
         }) {
        SCOPED_TRACE(c.action);
        fake_->clearRequests();
        AllLines log;
        c.operation(sub(), "rg-lab", c.vm, app_.tenant, app_.clientId, app_.secret);
        const auto requests = armRequests();
        ASSERT_EQ(requests.size(), 1u);  // no poll: the outcome is not awaited
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, world_.id("vm", c.vm) + "/" + c.action);
        EXPECT_EQ(query(requests[0]), c.query);
        EXPECT_EQ(requests[0].app, app_.clientId);
        EXPECT_THAT(log.written(), IsEmpty());
        EXPECT_GT(log.count(), 0u);  // the capture does see the client's lines
        EXPECT_FALSE(log.anyHolds(app_.secret));
        const std::string vm = world_.id("vm", c.vm);
        EXPECT_EQ(fake_->world().powerState(vm), c.during);
        // Completes the pending change; before this line the VM still reports the state in
        // between.
        fake_->world().settle();
        EXPECT_EQ(fake_->world().powerState(vm), c.after);
    }
}

TEST_F(VnetToolsArmTest, RouteDeletionLogsTheRequestAndTheRouteGoes) {
    AllLines log;
    del_azure_route_table(base::log::getLogger(kLogger), sub(), "rg-lab", "rt-1", "to-hub", app_.tenant, app_.clientId,
                          app_.secret);
    const auto requests = armRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].path, world_.id("route", "rt-1/to-hub"));
    EXPECT_EQ(query(requests[0]), "api-version=2021-02-01");
    // The URL without its query, the status, and none of the operation headers the answer had.
    EXPECT_THAT(log.written(), ElementsAre(Pair(base::log::INFO, "response<LROPoller DELETE " + fake_->url() +
                                                                     world_.id("route", "rt-1/to-hub") + " 202>")));
    EXPECT_FALSE(log.anyHolds(app_.secret));
    // A 202 means the deletion was accepted, not finished, so the routes are read after settling.
    // The route left over shows that the table and its other route stay.
    fake_->world().settle();
    EXPECT_THAT(routesOf("rt-1"), ElementsAre("default"));
}

// The refusals come at two points. A wrong secret fails at the login, before Resource Manager is
// asked; a missing resource passes the login and fails on its one request.
TEST_F(VnetToolsArmTest, RefusalsReachTheCallerAndNothingIsLogged) {
    auto& logger = base::log::getLogger(kLogger);
    // Searched for as well as the right secret, since an error text could quote the value that was
    // sent.
    const std::string wrongSecret = "not-the-secret-7c1e";
    struct Case {
        const char* label;
        std::function<void()> call;
        bool refusedLogin;  // else Resource Manager refused
    };
    for (const Case& c : std::vector<Case>{
             {"start, refused secret", [&] { start_vm(sub(), "rg-lab", "vm-stopped", app_.tenant, app_.clientId, wrongSecret); }, true},
             {"stop, refused secret", [&] { stop_vm(sub(), "rg-lab", "vm-running", app_.tenant, app_.clientId, wrongSecret); }, true},
             {"delete, refused secret",
              [&] { del_azure_route_table(logger, sub(), "rg-lab", "rt-1", "to-hub", app_.tenant, app_.clientId, wrongSecret); },
              true},
             {"start, missing VM", [&] { start_vm(sub(), "rg-lab", "vm-gone", app_.tenant, app_.clientId, app_.secret); }, false},
             {"stop, missing VM", [&] { stop_vm(sub(), "rg-lab", "vm-gone", app_.tenant, app_.clientId, app_.secret); }, false},
             {"delete, missing route table",
              [&] { del_azure_route_table(logger, sub(), "rg-lab", "rt-gone", "to-hub", app_.tenant, app_.clientId, app_.secret); },
              false},
         }) {
        SCOPED_TRACE(c.label);
        // Each case has to sign in anew; a token left by one case could hide a refused login in
        // another.
        cloud::azure::resetTokenCacheForTest();
        fake_->clearRequests();
        AllLines log;
        std::string text;
        // Each branch catches the one type it expects. An exception of another type leaves the
        // test body, and GoogleTest reports it as a failure.
        if (c.refusedLogin) {
            try {
                c.call();
                ADD_FAILURE() << "no failure";
            } catch (const cloud::azure::ClientAuthenticationError& e) {
                text = e.what();
            }
            EXPECT_THAT(armRequests(), IsEmpty());
        } else {
            try {
                c.call();
                ADD_FAILURE() << "no failure";
            } catch (const cloud::azure::ResourceNotFoundError& e) {
                text = e.what();
            }
            // Exactly one request: the refusal is neither retried nor followed by a poll.
            EXPECT_EQ(armRequests().size(), 1u);
        }
        EXPECT_THAT(log.written(), IsEmpty());
        EXPECT_FALSE(log.anyHolds(wrongSecret));
        EXPECT_FALSE(log.anyHolds(app_.secret));
        // If nothing was thrown, text is empty and these two checks pass, but ADD_FAILURE has
        // already failed the case.
        EXPECT_EQ(text.find(wrongSecret), std::string::npos);
        EXPECT_EQ(text.find(app_.secret), std::string::npos);
    }
    // Read without settling, so a start that had been accepted would show here as "starting".
    EXPECT_EQ(fake_->world().powerState(world_.id("vm", "vm-stopped")), "stopped");
    EXPECT_THAT(routesOf("rt-1"), ElementsAre("default", "to-hub"));
}

}  // namespace
}  // namespace kelvo::arm::lib
