// Credentials and clients of the common library: role ARNs, AssumeRole, the client factories
// and the transit-gateway look-ups, on the scripted backend.
#include <tuple>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "kelvo/commonkit.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_server.hpp"

namespace {

using base::Dict;
using cloud::aws::Credentials;
using kelvo::Common;
using Lines = std::vector<std::pair<int, std::string>>;

// The record in the shape an AssumeRole reply carries it. Expiration is no key, but the
// pass-through test compares whole records, so a copy that kept just the three keys would fail
// there.
const Dict kAssumed = {{"AccessKeyId", "ASIAASSUMED00001"},
                       {"SecretAccessKey", "assumed-secret"},
                       {"SessionToken", "assumed-token"},
                       {"Expiration", "2030-01-01T00:00:00Z"}};
// Has all three key fields, so look-ups by name succeed; the tests below expect a client or call
// given this record to carry no explicit credentials.
const Dict kNoKeys = {{"AccessKeyId", ""}, {"SecretAccessKey", ""}, {"SessionToken", ""}};

using Keys = std::tuple<std::string, std::string, std::string>;
// A tuple lets one EXPECT_EQ compare the three fields in order.
Keys keysOf(const Credentials& c) { return {c.accessKeyId, c.secretAccessKey, c.sessionToken}; }

// Each AssumeRole gets keys named after the role it assumed.
Dict keysFor(const std::string& roleArn) {
    // The part after the last slash: "arn:aws:iam::111:role/global-role" gives "global-role" and
    // so the secret "SK-global-role". Without a slash, npos + 1 wraps to 0 and the whole text is
    // used.
    const std::string role = roleArn.substr(roleArn.rfind('/') + 1);
    return {{"AccessKeyId", "ASIA0000000000" + role},
            {"SecretAccessKey", "SK-" + role},
            {"SessionToken", "ST-" + role},
            {"Expiration", "2030-01-01T00:00:00Z"}};
}

// Expected values come from the same function as the fake's replies, so a test can tell from a
// client's keys which role was assumed last.
Credentials credentialsFor(const std::string& roleArn) {
    const Dict k = keysFor(roleArn);
    return {k["AccessKeyId"], k["SecretAccessKey"], k["SessionToken"]};
}

class CommonClients : public ::testing::Test {
protected:
    // The default reply derives its keys from the RoleArn sent. Tests that need a fixed reply or a
    // refusal register theirs afterwards and expect it to take over.
    void SetUp() override {
        backend->on("AssumeRole").reply([](const fakes::aws::Call& call) {
            return Dict{{"Credentials", keysFor(call.params["RoleArn"].get<std::string>())}};
        });
    }
    std::shared_ptr<fakes::aws::ScriptedBackend> backend = std::make_shared<fakes::aws::ScriptedBackend>();
    // Must stay below backend: members are initialised in the order they are declared, and this
    // one is built from that pointer.
    fakes::aws::ScopedBackend scoped{backend};
};

// A textual id keeps its leading zero, which a number could not hold; a numeric id is written as
// plain digits, without quotes or exponent.
TEST(CommonRoleArn, AccountIdAndRoleWrittenAsText) {
    EXPECT_EQ(Common::get_role_arn({{"account_id", "012345670123"}, {"role_name", "migrate"}}),
              "arn:aws:iam::012345670123:role/migrate");
    EXPECT_EQ(Common::get_role_arn({{"account_id", 210987654321}, {"role_name", "migrate"}}),
              "arn:aws:iam::210987654321:role/migrate");
    // The default role takes the bare account id instead of an account record.
    EXPECT_EQ(Common::get_default_role_arn(Dict(111122223333)),
              "arn:aws:iam::111122223333:role/norvalis-role-app");
    // An account without role_name is an error; the default role is not put in its place.
    EXPECT_THROW(Common::get_role_arn({{"account_id", "1"}}), base::KeyError);
}

TEST_F(CommonClients, AssumeRoleSendsTheArnAndSessionNameAndHandsTheRecordOnUnchanged) {
    // Replaces the derived reply of SetUp, so the result can be compared with a record whose
    // Expiration is known as well.
    backend->on("AssumeRole").reply(Dict{{"Credentials", kAssumed}});
    testsupport::LogCapture log("kelvo.commonkit");
    EXPECT_EQ(Common::get_temp_creds_for_account("arn:aws:iam::111122223333:role/r"), kAssumed);

    const auto calls = backend->callsTo("AssumeRole");
    ASSERT_EQ(calls.size(), 1u);
    // No region or keys were passed, so these checks pin the defaults of the call.
    EXPECT_EQ(calls[0].service, "sts");
    EXPECT_EQ(calls[0].region, "us-east-1");
    EXPECT_TRUE(calls[0].credentials.empty());  // the default chain
    EXPECT_EQ(calls[0].params, (Dict{{"RoleArn", "arn:aws:iam::111122223333:role/r"},
                                     {"RoleSessionName", "NorvalisMigration"}}));
    EXPECT_EQ(log.lines(), Lines{});
}

TEST_F(CommonClients, AssumeRoleChainsFromGivenKeysInTheGivenRegion) {
    // The keys passed in sign the AssumeRole call itself, which is how one role leads to the next;
    // the second call shows that a record of blank keys falls back to the default chain.
    Common::get_temp_creds_for_account("arn:aws:iam::1:role/next", "eu-west-1", kAssumed);
    Common::get_temp_creds_for_account("arn:aws:iam::1:role/own", "us-east-1", kNoKeys);
    const auto calls = backend->callsTo("AssumeRole");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].region, "eu-west-1");
    EXPECT_EQ(keysOf(calls[0].credentials), (Keys{"ASIAASSUMED00001", "assumed-secret", "assumed-token"}));
    EXPECT_TRUE(calls[1].credentials.empty());
}

// The error is logged and then passed on unchanged, so a caller can still branch on its code and
// need not log it again.
TEST_F(CommonClients, RefusedAssumeRoleLogsOneErrorLineAndRethrows) {
    backend->on("AssumeRole").fail("AccessDenied", "not authorized to assume arn:aws:iam::1:role/r", 403);
    testsupport::LogCapture log("kelvo.commonkit");
    try {
        Common::get_temp_creds_for_account("arn:aws:iam::1:role/r", "us-east-1", kAssumed);
        // Without this, a call that returned normally would skip the catch block and its check of
        // the code.
        FAIL() << "no error";
    } catch (const cloud::aws::ClientError& e) {
        EXPECT_EQ(e.code(), "AccessDenied");
    }
    const Lines expected{{base::log::ERROR,
                          "**Error** An error occurred (AccessDenied) when calling the AssumeRole operation: "
                          "not authorized to assume arn:aws:iam::1:role/r"}};
    EXPECT_EQ(log.lines(), expected);
}

// A malformed reply is told apart from a refusal: the missing field surfaces as a KeyError, and
// the error line kept for service errors is not written.
TEST_F(CommonClients, AReplyWithoutCredentialsIsAKeyErrorWithoutALine) {
    backend->on("AssumeRole").reply(Dict::object());
    testsupport::LogCapture log("kelvo.commonkit");
    EXPECT_THROW(Common::get_temp_creds_for_account("arn:aws:iam::1:role/r"), base::KeyError);
    EXPECT_EQ(log.lines(), Lines{});
}

// The test reads each client's settings and sends no operation, so it needs neither the scripted
// backend nor a server.
TEST(CommonClientFactories, ServiceRegionAndKeysOfEachClient) {
    const Credentials assumed{"ASIAASSUMED00001", "assumed-secret", "assumed-token"};
    struct Case {
        cloud::aws::Client client;
        std::string service, region;
        Credentials credentials;
    };
    // The ec2 and s3 handlers are resources, whose client is taken out first; the others are
    // clients already. IAM takes no region argument and is expected to have an empty one.
    const std::vector<Case> cases{
        {Common::get_ec2_resource_handler("eu-west-1", kAssumed).client(), "ec2", "eu-west-1", assumed},
        {Common::get_s3_resource_handler("us-west-2", kAssumed).client(), "s3", "us-west-2", assumed},
        {Common::get_ec2_resource_handler("eu-west-1", kNoKeys).client(), "ec2", "eu-west-1", Credentials{}},
        {Common::get_dc_client_handler("eu-west-1", kAssumed), "directconnect", "eu-west-1", assumed},
        {Common::get_sq_client_handler("eu-west-1", kAssumed), "service-quotas", "eu-west-1", assumed},
        {Common::get_elbv2_client("ap-south-1", kAssumed), "elbv2", "ap-south-1", assumed},
        {Common::get_iam_client(kAssumed), "iam", "", assumed},
        {Common::get_elbv2_client("us-east-2", kNoKeys), "elbv2", "us-east-2", Credentials{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.client.service(), c.service);
        EXPECT_EQ(c.client.region(), c.region) << c.service;
        EXPECT_EQ(keysOf(c.client.credentials()), keysOf(c.credentials)) << c.service;
    }
    // Blank keys are accepted just when all three fields exist; a record with the first alone is
    // an error, not a request for the default chain.
    EXPECT_THROW(Common::get_iam_client({{"AccessKeyId", ""}}), base::KeyError);
}

// What counts is whether the region entry has diy_tgw_id, not what it holds: with the key present
// and null, the result is null although the mapping has tgw-map for us-east-1.
TEST(CommonTransitGateway, RegionEntryOverridesTheTgwSection) {
    const Dict byRegion = {{"tgw", {{"tgw_by_region", {{"us-east-1", "tgw-map"}}}}}};
    struct Case {
        std::string name;
        Dict data, regionObj, result;
    };
    const std::vector<Case> cases{
        {"mapping", byRegion, {{"region", "us-east-1"}}, "tgw-map"},
        {"region entry wins", byRegion, {{"region", "us-east-1"}, {"diy_tgw_id", "tgw-own"}}, "tgw-own"},
        {"region entry null wins too", byRegion, {{"region", "us-east-1"}, {"diy_tgw_id", nullptr}}, nullptr},
        {"other region", byRegion, {{"region", "eu-west-1"}}, nullptr},
        {"no tgw section", Dict::object(), {{"region", "us-east-1"}}, nullptr},
        {"null mapping", {{"tgw", {{"tgw_by_region", nullptr}}}}, {{"region", "us-east-1"}}, nullptr},
        {"null section", {{"tgw", nullptr}}, {{"region", "us-east-1"}}, nullptr},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log("kelvo.commonkit");
        EXPECT_EQ(Common::getTgwInGivenRegion(c.regionObj, c.data, Dict(210987654321)), c.result) << c.name;
        // The warning goes with a null result whatever led to it, even an explicit null in the
        // region entry. The numeric account id must appear as plain digits.
        const Lines alert{{base::log::WARNING, "**Alert** missing tgw info for 210987654321 in " +
                                                   c.regionObj["region"].get<std::string>()}};
        EXPECT_EQ(log.lines(), c.result.is_null() ? alert : Lines{}) << c.name;
    }
    // A null mapping reads as an empty one, so callers can look regions up without a null check.
    EXPECT_EQ(Common::getTgwByRegion({{"tgw", {{"tgw_by_region", nullptr}}}}), Dict::object());
    // The region name itself is required; its absence is not treated as a missing gateway.
    EXPECT_THROW(Common::getTgwInGivenRegion(Dict::object(), byRegion, "1"), base::KeyError);
}

TEST_F(CommonClients, TransitGatewayOwnerClientAssumesTheConfiguredRoles) {
    // Keys unlike those keysFor makes, so a client that kept its own credentials can be told from
    // one that assumed a role.
    const cloud::aws::Client own("ec2", "eu-west-1", {"AKOWN", "SKOWN", "STOWN"});
    const Dict globalPair = {{"tgw", {{"tgw_account", "111"}, {"tgw_role", "global-role"}}}};
    // The account is a number here and text in globalPair; both must end up as digits in the role
    // ARN.
    const Dict regionPair = {
        {"region", "eu-west-1"}, {"diy_tgw_account", 222}, {"diy_tgw_role", "region-role"}};
    struct Case {
        std::string name;
        Dict data, regionObj;
        std::vector<std::string> assumed;
        Credentials credentials;
    };
    // A pair with a null half counts as not configured and causes no AssumeRole call. With both
    // pairs, both roles are assumed in turn and the second result replaces the first: 111 is
    // asked, then 222, and the client carries region-role's keys.
    const std::vector<Case> cases{
        {"nothing configured", Dict::object(), {{"region", "eu-west-1"}}, {}, own.credentials()},
        {"global role null",
         {{"tgw", {{"tgw_account", "111"}, {"tgw_role", nullptr}}}},
         {{"region", "eu-west-1"}},
         {},
         own.credentials()},
        {"region pair half null",
         Dict::object(),
         {{"region", "eu-west-1"}, {"diy_tgw_account", 222}, {"diy_tgw_role", nullptr}},
         {},
         own.credentials()},
        {"global pair",
         globalPair,
         {{"region", "eu-west-1"}},
         {"arn:aws:iam::111:role/global-role"},
         credentialsFor("arn:aws:iam::111:role/global-role")},
        {"both pairs, global first, region pair wins",
         globalPair,
         regionPair,
         {"arn:aws:iam::111:role/global-role", "arn:aws:iam::222:role/region-role"},
         credentialsFor("arn:aws:iam::222:role/region-role")},
    };
    for (const auto& c : cases) {
        // The backend outlives the cases. Without clearing, the last case would count three calls:
        // one left by "global pair" and its own two.
        backend->clearCalls();
        const cloud::aws::Client client = Common::getDiyEc2Client(own, c.regionObj, c.data);
        std::vector<std::string> assumed;
        for (const auto& call : backend->callsTo("AssumeRole")) {
            assumed.push_back(call.params["RoleArn"]);
            // The roles are assumed in the default region although the client is for eu-west-1,
            // and from the default chain: neither own's keys nor those of the first role sign the
            // second call.
            EXPECT_EQ(call.region, "us-east-1") << c.name;
            EXPECT_TRUE(call.credentials.empty()) << c.name;
        }
        EXPECT_EQ(assumed, c.assumed) << c.name;
        EXPECT_EQ(client.service(), "ec2") << c.name;
        EXPECT_EQ(client.region(), "eu-west-1") << c.name;
        EXPECT_EQ(keysOf(client.credentials()), keysOf(c.credentials)) << c.name;
    }
}

TEST_F(CommonClients, TransitGatewayOwnerRefusalReachesTheCaller) {
    backend->on("AssumeRole").fail("AccessDenied", "denied", 403);
    testsupport::LogCapture log("kelvo.commonkit");
    const cloud::aws::Client own("ec2", "eu-west-1");
    EXPECT_THROW(
        Common::getDiyEc2Client(own, {{"region", "eu-west-1"}, {"diy_tgw_account", 2}, {"diy_tgw_role", "r"}},
                                Dict::object()),
        cloud::aws::ClientError);
    // One refusal leaves one line: the look-up lets the error through without logging it a second
    // time.
    EXPECT_EQ(log.lines().size(), 1u);
}

class CommonOnMoto : public testsupport::moto::MotoTest {};

// Compares the CIDR as text with each VPC's CidrBlock in the reply.
bool hasVpcWithCidr(cloud::aws::Client& ec2, const std::string& cidr) {
    const Dict reply = ec2.call("DescribeVpcs");
    for (const Dict& vpc : reply["Vpcs"])
        if (vpc["CidrBlock"] == cidr) return true;
    return false;
}

// Goes through moto because a scripted reply cannot show that the assumed keys really act in
// another account.
TEST_F(CommonOnMoto, AssumedRoleActsInTheSecondAccount) {
    const Dict account = {{"account_id", 210987654321}, {"role_name", "migrate"}};
    const Dict creds = Common::get_temp_creds_for_account(Common::get_role_arn(account));
    cloud::aws::Client sts("sts", "us-east-1",
                           {creds["AccessKeyId"], creds["SecretAccessKey"], creds["SessionToken"]});
    const Dict identity = sts.call("GetCallerIdentity");
    EXPECT_EQ(identity["Account"], "210987654321");
    // The last part is the session name sent with AssumeRole, so it shows up in the identity of
    // whoever uses these keys.
    EXPECT_EQ(identity["Arn"], "arn:aws:sts::210987654321:assumed-role/migrate/NorvalisMigration");

    // The owner of the region's transit gateway is reached through its own role.
    cloud::aws::Client own("ec2", "us-east-1");
    // The data is empty, so the region's own pair alone decides the role.
    cloud::aws::Client owner = Common::getDiyEc2Client(
        own, {{"region", "us-east-1"}, {"diy_tgw_account", "210987654321"}, {"diy_tgw_role", "migrate"}},
        Dict::object());
    owner.call("CreateVpc", {{"CidrBlock", "10.77.0.0/16"}});
    EXPECT_TRUE(hasVpcWithCidr(owner, "10.77.0.0/16"));
    // The same CIDR looked up with both clients: found by the owner and absent for own, which
    // proves that the two work in different accounts.
    EXPECT_FALSE(hasVpcWithCidr(own, "10.77.0.0/16"));
}

}  // namespace
