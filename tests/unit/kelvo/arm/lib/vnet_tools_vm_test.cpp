// The gateway image name, role instance status and connectivity checks of the legacy VNet tools.
#include <gmock/gmock.h>

#include "base/error.hpp"
#include "support/logcapture.hpp"
#include "unit/kelvo/arm/lib/vnet_tools_fixture.hpp"

namespace kelvo::arm::lib::testing {
namespace {

using base::Dict;
using base::log::ERROR;
using base::log::INFO;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr const char* kLogger = "kelvo.test.vnet_tools_vm";

TEST(VnetToolsImage, BuiltInAddressGivesTheFileBaseName) {
    const std::string_view address = kGatewayImageAddress;
    EXPECT_EQ(address.substr(0, 8), "https://");
    EXPECT_NE(address.find("/vhds/"), std::string_view::npos);
    EXPECT_EQ(address.substr(address.size() - 4), ".vhd");

    // Each call writes its own line, so asking twice gives the same name and two equal lines.
    testsupport::LogCapture log(kLogger);
    auto& logger = base::log::getLogger(kLogger);
    const std::string name = get_image_name(logger);
    EXPECT_EQ(name, "quorrel-gateway-hvm-6-8");
    EXPECT_EQ(get_image_name(logger), name);
    EXPECT_THAT(log.lines(), ElementsAre(Pair(INFO, "image name " + name), Pair(INFO, "image name " + name)));
}

// The rows fit one rule: in the first line take the text between the last two dots, or from the
// start if there is one dot, then keep what follows its last slash. So image-6.8.vhd gives 8, and
// in vhds/dir.v1/image the last dot stands in the folder, which leaves dir.
TEST(VnetToolsImage, AddressesParseByTheirFirstLineAndLastTwoDots) {
    struct Case {
        const char* label;
        std::string address;
        std::string name;  // "": a parsing error
    };
    // A Unicode line separator has to end the line as CR LF does. Otherwise the last dot would be
    // the one in x.y and the name would start with vhd. An empty first line is an error even
    // though the second holds an address.
    for (const Case& c : std::vector<Case>{
             {"plain", "https://acct.blob.core.windows.net/vhds/gw/image-1.vhd", "image-1"},
             {"several lines", "https://a.b/vhds/gw/first.vhd\nhttps://c.d/vhds/gw/second.vhd", "first"},
             {"CR LF", "https://a.b/vhds/gw/first.vhd\r\nsecond", "first"},
             {"Unicode line separator", "https://a.b/vhds/gw/first.vhd\u2028x.y", "first"},
             {"a further dot in the file name", "https://a.b/vhds/gw/image-6.8.vhd", "8"},
             {"a dot in the folder only", "https://host/vhds/dir.v1/image", "dir"},
             {"no slash", "image.vhd", "image"},
             {"no dot", "https://host/vhds/gw/image", ""},
             {"empty", "", ""},
             {"first line empty", "\nhttps://a.b/vhds/gw/image.vhd", ""},
         }) {
        SCOPED_TRACE(c.label);
        testsupport::LogCapture log(kLogger);
        EXPECT_EQ(image_name_of(base::log::getLogger(kLogger), c.address), c.name);
        // A refused address gives an empty name and one ERROR line, not an exception, so a caller
        // has to test for the empty string.
        if (c.name.empty()) {
            EXPECT_THAT(log.lines(), ElementsAre(Pair(ERROR, "quorrel azure image file parsing error, exiting...")));
        } else {
            EXPECT_THAT(log.lines(), ElementsAre(Pair(INFO, "image name " + c.name)));
        }
    }
}

Dict instance(const char* name, const char* status) { return {{"instance_name", name}, {"instance_status", status}}; }

// Names are compared whole and with letter case, so neither VM-1 nor vm-10 counts as vm-1. No
// match gives nullopt and no exception; with duplicates the first in list order decides.
TEST(VnetToolsRoleStatus, FirstInstanceOfExactlyThatName) {
    struct Case {
        const char* label;
        Dict instances;
        std::optional<std::string> status;  // of "vm-1"
    };
    for (const Case& c : std::vector<Case>{
             {"empty list", Dict::array(), std::nullopt},
             {"one match", Dict::array({instance("web-1", "x"), instance("vm-1", "ReadyRole")}), "ReadyRole"},
             {"two of one name: the first",
              Dict::array({instance("db", "x"), instance("vm-1", "Provisioning"), instance("vm-1", "ReadyRole")}),
              "Provisioning"},
             {"letter case differs", Dict::array({instance("VM-1", "ReadyRole")}), std::nullopt},
             {"a longer name is another", Dict::array({instance("vm-10", "ReadyRole")}), std::nullopt},
             // Instances before the match are read by their name only.
             {"a status-less instance before the match",
              Dict::array({Dict{{"instance_name", "other"}}, instance("vm-1", "StoppedVM")}), "StoppedVM"},
         }) {
        SCOPED_TRACE(c.label);
        // The record's own status is Running, a value no row expects, so a result taken from there
        // instead of from the instance would be noticed.
        EXPECT_EQ(get_role_instance_status({{"status", "Running"}, {"role_instance_list", c.instances}}, "vm-1"),
                  c.status);
    }
}

// A missing list, name or status raises KeyError. The second record fails on its absent name, the
// third on its absent status after the name has matched. Text in place of the list raises
// TypeError.
TEST(VnetToolsRoleStatus, MalformedRecordsFail) {
    EXPECT_THROW(get_role_instance_status({{"status", "Running"}}, "vm-1"), base::KeyError);
    EXPECT_THROW(get_role_instance_status({{"role_instance_list", Dict::array({{{"instance_status", "ReadyRole"}}})}},
                                          "vm-1"),
                 base::KeyError);
    EXPECT_THROW(get_role_instance_status({{"role_instance_list", Dict::array({{{"instance_name", "vm-1"}}})}}, "vm-1"),
                 base::KeyError);
    EXPECT_THROW(get_role_instance_status({{"role_instance_list", "vm-1"}}, "vm-1"), base::TypeError);
}

// ---- connectivity checks

// A harness whose SSH helpers record what they were given and answer as the test sets them.
class SshRecorder {
public:
    // The helpers hold this object's address and read its fields at each call, so a test can set
    // loginRefused, pingResult or failAt after construction. For the same reason the object can't
    // be copied and must stay alive while it is registered.
    SshRecorder() {
        SshHelpers ssh;
        ssh.launch_ssh_client = [this](base::log::Logger&, const std::string& address, const std::string& user,
                                       const std::optional<std::string>& password,
                                       const std::optional<std::string>& keyFile) -> std::shared_ptr<SshClient> {
            // The call is recorded before it can throw, so a failed step still shows up in calls.
            // An absent password or key file gets a marker, which keeps it apart from an empty
            // one.
            calls.push_back("launch " + address + " " + user + " pwd=" + password.value_or("<none>") +
                            " key=" + keyFile.value_or("<none>"));
            if (failAt == "launch") throw std::runtime_error("ssh: connection refused");
            // A refused login is a null client, not an exception. A failure set for "launch" is
            // tested first and wins if both are set.
            return loginRefused ? nullptr : std::make_shared<SshClient>();
        };
        ssh.ping_aws_user_instance = [this](base::log::Logger&, SshClient&, const std::string& target,
                                            const std::string& vnet, std::optional<int> retry) {
            calls.push_back("ping " + target + " " + vnet + " retry=" + (retry ? std::to_string(*retry) : "<none>"));
            if (failAt == "ping") throw std::runtime_error("ping: broken pipe");
            return pingResult;
        };
        ssh.close_ssh_client = [this](base::log::Logger&, SshClient&) {
            calls.push_back("close");
            if (failAt == "close") throw std::runtime_error("close: broken pipe");
        };
        registerTestHarness({nullptr, ssh});
    }
    // The body runs before the members are destroyed, so the helpers are unregistered while the
    // fields they use still exist.
    ~SshRecorder() { unregisterTestHarness(); }
    SshRecorder(const SshRecorder&) = delete;
    SshRecorder& operator=(const SshRecorder&) = delete;

    std::vector<std::string> calls;
    bool loginRefused = false;
    Dict pingResult = true;
    std::string failAt;  // "launch", "ping" or "close"
};

// The position counts: the address is read from the third record, and the other two fill the
// places before it.
Dict instanceInfo(Dict address) {
    return Dict::array({{{"service_name", "vm-7"}}, {{"rsv_ip_addr", "52.1.1.1"}}, {{"vnet_subnet_ip", address}}});
}

const std::string kMissing = "Can't find a user instance in VNet demo";
const std::string kNoLogin = "Failed to ssh into the instance";

TEST(VnetToolsPing, ChecksLogInPingAndLogOut) {
    struct Case {
        const char* label;
        std::function<Dict(base::log::Logger&)> check;
        bool loginRefused;
        Dict pingResult;
        Dict result;
        std::vector<std::string> calls;
        std::vector<std::string> errorLines;
    };
    const std::string launch4 = "launch 10.0.0.4 azureuser pwd=pw key=<none>";
    const auto vpn = [](Dict address) {
        return [address](base::log::Logger& l) {
            return vpn_ping_user_instance(l, "demo", "10.0.0.4", "azureuser", "pw", instanceInfo(address));
        };
    };
    // Neither true nor false, so a check that turned the ping result into a boolean would be
    // noticed.
    const Dict opaque = {{"loss", "0%"}, {"sent", 3}};
    // An empty or null target is found before the login, so no call is recorded. A refused login
    // leaves just the launch, as there is no client to ping with or to close. The VPN check passes
    // no retry count, while the other passes 10 unless told otherwise.
    for (const Case& c : std::vector<Case>{
             {"vpn: ping true", vpn("10.1.0.5"), false, true, true,
              {launch4, "ping 10.1.0.5 demo retry=<none>", "close"}, {}},
             {"vpn: a false ping is passed back and the client still closed", vpn("10.1.0.5"), false, false, false,
              {launch4, "ping 10.1.0.5 demo retry=<none>", "close"}, {}},
             {"vpn: an opaque result is passed back unchanged", vpn("10.1.0.5"), false, opaque, opaque,
              {launch4, "ping 10.1.0.5 demo retry=<none>", "close"}, {}},
             {"vpn: empty address", vpn(""), false, true, false, {}, {kMissing}},
             {"vpn: null address", vpn(nullptr), false, true, false, {}, {kMissing}},
             {"vpn: login refused", vpn("10.1.0.5"), true, true, false, {launch4}, {kNoLogin}},
             {"between: required arguments only",
              [](base::log::Logger& l) { return ping_between_vm(l, "demo", "10.0.0.4", "azureuser"); }, false, true,
              false, {}, {kMissing}},
             {"between: empty target",
              [](base::log::Logger& l) { return ping_between_vm(l, "demo", "10.0.0.4", "azureuser", "pw", ""); },
              false, true, false, {}, {kMissing}},
             {"between: defaults pass no password, no key file and retry 10",
              [](base::log::Logger& l) {
                  return ping_between_vm(l, "demo", "10.0.0.4", "azureuser", std::nullopt, "10.2.0.9");
              },
              false, opaque, opaque,
              {"launch 10.0.0.4 azureuser pwd=<none> key=<none>", "ping 10.2.0.9 demo retry=10", "close"}, {}},
             {"between: retry and key file passed on",
              [](base::log::Logger& l) {
                  return ping_between_vm(l, "demo", "10.0.0.4", "azureuser", "pw", "10.2.0.9", 3, "/keys/id_rsa");
              },
              false, false, false,
              {"launch 10.0.0.4 azureuser pwd=pw key=/keys/id_rsa", "ping 10.2.0.9 demo retry=3", "close"}, {}},
             {"between: login refused",
              [](base::log::Logger& l) {
                  return ping_between_vm(l, "demo", "10.0.0.4", "azureuser", "pw", "10.2.0.9", 3, "/keys/id_rsa");
              },
              true, true, false, {"launch 10.0.0.4 azureuser pwd=pw key=/keys/id_rsa"}, {kNoLogin}},
         }) {
        SCOPED_TRACE(c.label);
        SshRecorder ssh;
        ssh.loginRefused = c.loginRefused;
        ssh.pingResult = c.pingResult;
        testsupport::LogCapture log(kLogger);
        const Dict result = c.check(base::log::getLogger(kLogger));
        EXPECT_EQ(result, c.result);
        // The type is compared as well, so a false result must come back as the same kind of value
        // and not merely as one that compares equal.
        EXPECT_EQ(result.type(), c.result.type());
        EXPECT_EQ(ssh.calls, c.calls);
        // The whole capture is compared, so a row without error lines also demands that no line of
        // another level was captured.
        std::vector<std::pair<int, std::string>> expected;
        for (const auto& line : c.errorLines) expected.emplace_back(ERROR, line);
        EXPECT_EQ(log.lines(), expected);
    }
}

// An exception from a helper must pass through without a log line, unlike a refused login, which
// is logged and returned as false.
TEST(VnetToolsPing, FailuresReachTheCallerWithoutALine) {
    auto& logger = base::log::getLogger(kLogger);
    const auto between = [&] { return ping_between_vm(logger, "demo", "10.0.0.4", "azureuser", "pw", "10.2.0.9"); };
    struct Case {
        const char* failAt;
        std::vector<std::string> calls;
    };
    // In the close row the ping has already answered true, yet the caller gets the exception and
    // not that answer.
    for (const Case& c : std::vector<Case>{
             {"launch", {"launch 10.0.0.4 azureuser pwd=pw key=<none>"}},
             // A failed ping leaves the client unclosed, as a raised ping ends the check.
             {"ping", {"launch 10.0.0.4 azureuser pwd=pw key=<none>", "ping 10.2.0.9 demo retry=10"}},
             {"close", {"launch 10.0.0.4 azureuser pwd=pw key=<none>", "ping 10.2.0.9 demo retry=10", "close"}},
         }) {
        SCOPED_TRACE(c.failAt);
        SshRecorder ssh;
        ssh.failAt = c.failAt;
        testsupport::LogCapture log(kLogger);
        EXPECT_THROW(between(), std::runtime_error);
        EXPECT_EQ(ssh.calls, c.calls);
        EXPECT_THAT(log.lines(), IsEmpty());
    }

    SshRecorder ssh;
    testsupport::LogCapture log(kLogger);
    // With two records there is no third to read the address from, which raises out_of_range.
    // Replacing the third record further down keeps its place but loses the key, which raises
    // KeyError.
    const auto two = Dict::array({{{"service_name", "vm-7"}}, {{"rsv_ip_addr", "52.1.1.1"}}});
    EXPECT_THROW(vpn_ping_user_instance(logger, "demo", "10.0.0.4", "u", "pw", two), std::out_of_range);
    auto wrongKey = instanceInfo("10.1.0.5");
    wrongKey[2] = {{"vnet_ip", "10.1.0.5"}};
    EXPECT_THROW(vpn_ping_user_instance(logger, "demo", "10.0.0.4", "u", "pw", wrongKey), base::KeyError);
    // Both failures come from reading the address, which happens before the launch, so no client
    // is opened.
    EXPECT_THAT(ssh.calls, IsEmpty());
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(VnetToolsPing, WithoutTheHarnessBothFailFirst) {
    auto& logger = base::log::getLogger(kLogger);
    testsupport::LogCapture log(kLogger);
    // Arguments that would give the missing-target line, and an instance list that would fail.
    EXPECT_THROW(ping_between_vm(logger, "demo", "10.0.0.4", "u"), HarnessUnavailable);
    // An empty list would raise out_of_range if it were read, so HarnessUnavailable shows that the
    // harness is looked up before the instance list.
    EXPECT_THROW(vpn_ping_user_instance(logger, "demo", "10.0.0.4", "u", "pw", Dict::array()), HarnessUnavailable);
    EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace kelvo::arm::lib::testing
