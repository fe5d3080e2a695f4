// The demo's tools as processes: the local test cloud (moto and the controller model), the
// world seeder that fills in the demo's migration file, and the simulated apply.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>
#include <thread>

#include <httplib.h>

#include "base/value.hpp"
#include "base/yaml.hpp"
#include "cloud/aws/client.hpp"
#include "cloud/azure/network.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "support/env.hpp"
#include "support/installation.hpp"
#include "support/moto/moto_server.hpp"
#include "support/process.hpp"
#include "support/random_text.hpp"
#include "support/tempdir.hpp"
#include "support/testcloud.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::Process;
using testsupport::runProcess;
using testsupport::StartedCloud;
using testsupport::waitFor;

using testsupport::kApplyTool;
using testsupport::kDemoConfig;
using testsupport::kDemoWorld;
using testsupport::kTestCloud;
using testsupport::kWorldTool;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a process started on the next line reads the full text.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Any HTTP response counts as an answer, whatever its status, because the client's result converts
// to true once a response arrived. The one-second connection timeout keeps each try short when
// this is polled through waitFor.
bool answers(const std::string& endpoint) {
    httplib::Client client(endpoint);
    client.set_connection_timeout(1);
    return static_cast<bool>(client.Get("/moto-api/"));
}

TEST(TestCloud, PointsTheCommandsAtMotoAndTheControllerAndNothingElse) {
    testsupport::ScopedEnv outer;
    // These two stand for settings a user already has in the shell. A service-specific endpoint
    // takes precedence over AWS_ENDPOINT_URL, so if it survived, EC2 calls would go past moto.
    // They are set before the cloud starts, so the checks on vars show that they were dropped.
    outer.set("AWS_PROFILE", "production").set("AWS_ENDPOINT_URL_EC2", "https://ec2.example.com");
    StartedCloud cloud(false);
    auto& vars = cloud.vars;
    EXPECT_EQ(vars.count("AWS_PROFILE"), 0u);
    EXPECT_EQ(vars.count("AWS_ENDPOINT_URL_EC2"), 0u);
    EXPECT_EQ(vars["AWS_ENDPOINT_URL"].rfind("http://127.0.0.1:", 0), 0u) << vars["AWS_ENDPOINT_URL"];
    EXPECT_EQ(vars["KELVO_CONTROLLER"].rfind("127.0.0.1:", 0), 0u) << vars["KELVO_CONTROLLER"];
    // Masking with perms::all keeps the nine read, write and execute bits, so the comparison
    // demands exactly 0600. The file carries the controller password and the cloud secrets, which
    // other users must not read.
    EXPECT_EQ(fs::status(cloud.envFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    testsupport::ScopedEnv env;
    // This copies the AWS variables and the CA bundle into the test's own process, because the
    // clients below run here and not in a child.
    for (const auto& [name, value] : vars)
        if (name.rfind("AWS_", 0) == 0 || name == "NORVALIS_CA_BUNDLE") env.set(name, value);
    // The loop sets what vars holds and so cannot clear a name that is absent from it. The outer
    // values still stand in this process and have to be unset by name.
    env.unset("AWS_PROFILE").unset("AWS_ENDPOINT_URL_EC2");
    const auto identity = cloud::aws::Client("sts", "us-east-1").call("GetCallerIdentity");
    EXPECT_EQ(identity["Account"], testsupport::moto::kDefaultAccountId);
    // The controller's certificate is trusted through NORVALIS_CA_BUNDLE alone.
    kelvo::arm::Norvalis::resetForTest();
    // A non-empty CID means the login went through, TLS check included.
    EXPECT_FALSE(kelvo::arm::Norvalis::getCid(vars["KELVO_CONTROLLER"], vars["norvalis_controller_user"],
                                              vars["norvalis_controller_password"])
                     .empty());
    // Resetting before and after the login keeps anything held for this controller away from the
    // next test, whose cloud starts a controller of its own.
    kelvo::arm::Norvalis::resetForTest();
}

// The route tables of the cloud the environment points at, each with the subnets associated
// with it (association ids are new after a round trip), a NAT gateway by its subnet (a revert
// creates a replaced one again).
base::Dict routeTables() {
    base::Dict out = base::Dict::object();
    cloud::aws::Client ec2("ec2", "us-east-1");
    // The gateway-to-subnet map has to be complete before the routes are rewritten. For example, a
    // route to nat-1 in subnet-a is recorded as subnet-a; if a revert creates nat-2 in subnet-a,
    // the route is again recorded as subnet-a and the two snapshots compare equal.
    std::map<std::string, std::string> natSubnets;
    for (const base::Dict& natgw : ec2.call("DescribeNatGateways")["NatGateways"])
        natSubnets[natgw["NatGatewayId"].get<std::string>()] = natgw["SubnetId"].get<std::string>();
    base::Dict reply = ec2.call("DescribeRouteTables");
    for (base::Dict& table : reply["RouteTables"]) {
        for (base::Dict& route : table["Routes"])
            if (route.contains("NatGatewayId")) route["NatGatewayId"] = natSubnets[route["NatGatewayId"].get<std::string>()];
        std::vector<std::string> subnets;
        // The association of a VPC's main route table carries no subnet id, so it is recorded as
        // "main" and a change of main table still shows.
        for (const base::Dict& association : table["Associations"])
            subnets.push_back(association.value("SubnetId", "main"));
        // Sorting makes the comparison independent of the order in which the associations are
        // listed.
        std::sort(subnets.begin(), subnets.end());
        // Keying by table id makes the order of the tables irrelevant, while a table that was
        // added or lost still shows as a difference. The routes keep the order of the reply.
        out[table["RouteTableId"].get<std::string>()] = {{"routes", table["Routes"]}, {"subnets", subnets}};
    }
    return out;
}

// The road of the README on the demo network, each command as a process against the test
// cloud: the world seeded, discovery, the simulated apply (whose gateways the test cloud's
// controller then holds), and switch traffic: the dry run, the by-stage road and its revert.
TEST(TestCloud, TheReadmeRoadOfTheDemoNetwork) {
    StartedCloud cloud(false);
    testsupport::ScopedEnv env;
    // Here the full set of variables goes into the environment, because the commands started below
    // inherit it and find the test cloud through it.
    for (const auto& [name, value] : cloud.vars) env.set(name, value);
    const std::string config = cloud.dir.file("kelvo.yaml"), output = cloud.dir.file("out");
    // The output folder and the controller address are not part of the world, so they are handed
    // over with --set. --config takes two paths: the demo's template and the file to write.
    const auto seeded = runProcess({kWorldTool, kDemoWorld, "--config", kDemoConfig, config, "--set", "out=" + output,
                                    "--set", "controller=" + cloud.vars["KELVO_CONTROLLER"]});
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    // This looks up the installed command, so the test runs what a user would run and not a
    // build-tree binary.
    const auto command = [](const std::string& name) { return testsupport::Installation::shared().command(name); };
    const auto discovery = runProcess({command("kelvo.discovery"), config});
    ASSERT_EQ(discovery.status, 0) << discovery.err;

    // Discovery writes into a folder per account below the output folder, and the apply tool is
    // given that account folder.
    const std::string folder = output + "/" + testsupport::moto::kDefaultAccountId;
    const auto applied = runProcess({kApplyTool, folder});
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    // The second gateway is the NAT-gateway replacement's: switch traffic deploys it.
    EXPECT_NE(applied.out.find(" 2 spoke subnets, gateways shop-spoke\n"), std::string::npos)
        << applied.out;

    kelvo::arm::Norvalis::resetForTest();
    const std::string api = "https://" + cloud.vars["KELVO_CONTROLLER"] + "/v1/api";
    // The test logs in to the controller itself, so that it can check the gateways without relying
    // on what the commands print.
    const std::string cid = kelvo::arm::Norvalis::getCid(
        cloud.vars["KELVO_CONTROLLER"], cloud.vars["norvalis_controller_user"], cloud.vars["norvalis_controller_password"]);
    // Each call asks the controller again, so comparing two results compares its state at two
    // moments.
    const auto advertised = [&] { return kelvo::arm::Norvalis::get_spoke_gw_adv_cidr(api, cid); };
    // This is the state right after the apply. It is compared twice below: after the refused
    // second apply and after the last revert.
    const base::Dict appliedGateways = advertised();
    // Planned gateways advertise all the VPC's CIDRs: none is named.
    EXPECT_EQ(appliedGateways["shop-spoke"], base::Dict::array()) << appliedGateways.dump();
    EXPECT_TRUE(appliedGateways.contains("data-spoke")) << appliedGateways.dump();

    // There is no Terraform state: a second apply is refused before it makes anything twice.
    const auto again = runProcess({kApplyTool, folder});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find(" has route-table copies (Org_RT) already: applied before\n"), std::string::npos)
        << again.err;
    // The exit status alone would not show that the refusal came early enough; the unchanged
    // gateways do.
    EXPECT_EQ(advertised(), appliedGateways);

    // The baseline is taken after the apply, not before it, so the revert is expected to lead back
    // to the applied state and not to the bare seeded network.
    const base::Dict before = routeTables();
    const auto switchTraffic = [&](std::vector<std::string> args) {
        // The command and the migration file go in front of the given options: {"--dry_run"}
        // becomes kelvo.switch_traffic, the config path, then --dry_run. The vector is taken by
        // value so that it can be extended here.
        args.insert(args.begin(), {command("kelvo.switch_traffic"), config});
        return runProcess(args);
    };
    // A dry run must succeed and leave the route tables as they were. It comes first, while the
    // baseline is still the current state.
    const auto dry = switchTraffic({"--dry_run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(routeTables(), before);
    // From here on each run starts from the state the one before it left, so the order cannot be
    // changed: by stage, then the plain run, then the two reverts in the opposite order.
    const auto byStage = switchTraffic({"--by_stage"});
    EXPECT_EQ(byStage.status, 0) << byStage.err;
    EXPECT_NE(routeTables(), before);
    EXPECT_EQ(switchTraffic({}).status, 0);
    EXPECT_EQ(switchTraffic({"--revert", "--by_stage"}).status, 0);
    // The plain revert undoes what is left after the by-stage one; just after it are the tables
    // expected to match the baseline again.
    const auto revert = switchTraffic({"--revert"});
    EXPECT_EQ(revert.status, 0) << revert.err;
    EXPECT_EQ(routeTables(), before);
    // Switching traffic may touch the controller as well as the cloud, so the advertised CIDRs
    // must be back too.
    EXPECT_EQ(advertised(), appliedGateways);
    kelvo::arm::Norvalis::resetForTest();
}

TEST(TestCloud, PointsTheAzureCommandsAtTheFakeAndNothingElse) {
    testsupport::ScopedEnv outer;
    // As in the AWS test, these play the user's own settings: the secret must be replaced and the
    // configuration folder must be gone from the resulting environment.
    outer.set("ARM_CLIENT_SECRET", "a-real-secret").set("AZURE_CONFIG_DIR", "/root/.azure");
    StartedCloud cloud(false);
    auto& vars = cloud.vars;
    EXPECT_EQ(vars.count("AZURE_CONFIG_DIR"), 0u);
    EXPECT_NE(vars["ARM_CLIENT_SECRET"], "a-real-secret");
    // One generated secret is handed out under three names, so tools that read different variables
    // log in with the same one.
    EXPECT_EQ(vars["KELVO_AZURE_SECRET_KELVO_DEMO"], vars["ARM_CLIENT_SECRET"]);
    EXPECT_EQ(vars["AZURE_CLIENT_SECRET"], vars["ARM_CLIENT_SECRET"]);
    EXPECT_EQ(vars["KELVO_ARM_ENDPOINT"].rfind("https://127.0.0.1:", 0), 0u) << vars["KELVO_ARM_ENDPOINT"];

    testsupport::ScopedEnv env;
    // Four variables are enough here: they steer where the client connects and which CA bundle it
    // uses. Tenant, client id, secret and subscription are passed to the credential and the client
    // directly.
    for (const char* name : {"ARM_ENVIRONMENT", "KELVO_ARM_ENDPOINT", "AZURE_AUTHORITY_HOST", "KELVO_AZURE_CA_BUNDLE"})
        env.set(name, vars[name]);
    // Cached tokens are dropped before and after, so that a token obtained from another test's
    // cloud cannot be used against this one, nor this one's later.
    cloud::azure::resetTokenCacheForTest();
    const cloud::azure::ClientSecretCredential credential(vars["ARM_TENANT_ID"], vars["ARM_CLIENT_ID"],
                                                          vars["ARM_CLIENT_SECRET"]);
    const cloud::azure::NetworkManagementClient network(credential, vars["ARM_SUBSCRIPTION_ID"]);
    // An empty list proves two things: the login was accepted, and a cloud started without a world
    // file holds no virtual networks.
    EXPECT_TRUE(network.virtual_networks().list_all().all().empty());
    cloud::azure::resetTokenCacheForTest();
}

TEST(TestCloud, HoldsTheAzureWorldItIsGiven) {
    testsupport::TempDir dir;
    // The world has two apps on the same subscription and a single virtual network, enough to
    // check that each app gets a secret and that the network is served.
    writeFile(dir.file("azure.yaml"),
              "tenants: {t: {apps: {migrator: {subscriptions: [prod]}, peer-app: {subscriptions: [prod]}}}}\n"
              "subscriptions: {prod: {resourceGroups: {rg: {vnets: {vnet-a: {addressSpace: [10.0.0.0/16]}}}}}}\n");
    StartedCloud cloud(false, dir.file("azure.yaml"));
    auto& vars = cloud.vars;
    // The variable name is derived from the app's name in upper case with the hyphen turned into
    // an underscore: peer-app becomes PEER_APP.
    EXPECT_FALSE(vars["KELVO_AZURE_SECRET_PEER_APP"].empty());
    // The ARM_ variables carry the migrator's secret, and the credential below logs in with it.
    EXPECT_EQ(vars["KELVO_AZURE_SECRET_MIGRATOR"], vars["ARM_CLIENT_SECRET"]);
    testsupport::ScopedEnv env;
    for (const char* name : {"ARM_ENVIRONMENT", "KELVO_ARM_ENDPOINT", "AZURE_AUTHORITY_HOST", "KELVO_AZURE_CA_BUNDLE"})
        env.set(name, vars[name]);
    cloud::azure::resetTokenCacheForTest();
    const cloud::azure::ClientSecretCredential credential(vars["ARM_TENANT_ID"], vars["ARM_CLIENT_ID"],
                                                          vars["ARM_CLIENT_SECRET"]);
    const auto vnets = cloud::azure::NetworkManagementClient(credential, vars["ARM_SUBSCRIPTION_ID"])
                           .virtual_networks()
                           .list_all()
                           .all();
    // The count is asserted before indexing, so a missing network ends the test here instead of
    // reading past the end.
    ASSERT_EQ(vnets.size(), 1u);
    EXPECT_EQ(vnets[0].name(), "vnet-a");
    cloud::azure::resetTokenCacheForTest();
}

// One world file with an AWS account and Azure sections: kelvo-world seeds the AWS part into
// moto and the Azure part into the running test cloud's fake, and the ids it hands back (ids
// file and filled template) are the ones the clouds answer with.
TEST(TestCloud, TheWorldToolSeedsAzureWorldsIntoIt) {
    StartedCloud cloud(false);
    testsupport::ScopedEnv env;
    for (const auto& [name, value] : cloud.vars) env.set(name, value);
    // The helper writes the text and returns the path, so a file can be created right inside an
    // argument list. Using a name again overwrites the earlier file, which the refusal cases below
    // rely on for their template.
    const auto file = [&](const std::string& name, const std::string& text) {
        writeFile(cloud.dir.file(name), text);
        return cloud.dir.file(name);
    };
    // The test cloud's own subscription by name (its id follows from the name), so its app reads it.
    const std::string world = file("world.yaml",
        "accounts: {main: {regions: {us-east-1: {vpcs: {shop: {cidr: 10.1.0.0/16, subnets: {a: {cidr: 10.1.1.0/24}}}}}}}}\n"
        "tenants: {partner: {apps: {partner-app: {subscriptions: [kelvo-demo]}}}}\n"
        "subscriptions:\n"
        "  kelvo-demo:\n"
        "    resourceGroups:\n"
        "      rg-net:\n"
        "        routeTables: {rt-1: {}}\n"
        "        vnets:\n"
        "          hub: {addressSpace: [10.10.0.0/16], subnets: {a: {prefix: 10.10.1.0/24, routeTable: rt-1}}}\n"
        "          spoke: {addressSpace: [10.20.0.0/16]}\n"
        "peerings: [{from: spoke, to: hub}]\n");
    const std::string config = cloud.dir.file("kelvo.yaml");
    // The template uses several kinds of placeholder. AWS names stand alone, Azure ones begin with
    // "azure.", and a nested resource is named through its parent, as in hub/a. The peering has no
    // name in the world file; it is addressed as spoke-to-hub, made from its two ends.
    const auto run = runProcess({kWorldTool, world, "--ids", cloud.dir.file("ids.json"), "--azure-env",
                                 cloud.dir.file("azure.env"), "--config",
                                 file("template.yaml",
                                      "vpc: @vpc.shop@\nsubnet: @subnet.a@\nvnet: @azure.vnet.hub@\n"
                                      "azure_subnet: @azure.subnet.hub/a@\nroute_table: @azure.routeTable.rt-1@\n"
                                      "peering: @azure.peering.spoke/spoke-to-hub@\nsub: @azure.subscription.kelvo-demo@\n"),
                                 config});
    ASSERT_EQ(run.status, 0) << run.err;
    // The id in the output is the one the cloud gave out at its start, which shows that the world
    // went into the existing subscription and not into a new one.
    EXPECT_NE(run.out.find("kelvo-world: subscription kelvo-demo (" + cloud.vars["ARM_SUBSCRIPTION_ID"] + ") seeded\n"),
              std::string::npos)
        << run.out;
    const auto ids = base::Dict::parse(cloud.dir.read("ids.json"));
    const auto filled = base::yaml::loadFile(config);
    // The ids file and the filled template are two separate outputs of one run, so they must agree
    // with each other before either is compared with the clouds.
    EXPECT_EQ(filled["vpc"], ids["main"]["vpc"]["shop"]);
    EXPECT_EQ(filled["subnet"], ids["main"]["subnet"]["a"]);
    EXPECT_EQ(filled["azure_subnet"], ids["azure"]["subnet"]["hub/a"]);
    EXPECT_EQ(filled["route_table"], ids["azure"]["routeTable"]["rt-1"]);
    EXPECT_EQ(filled["sub"], cloud.vars["ARM_SUBSCRIPTION_ID"]);

    // Read back from the fake: the ids are the ones it gives.
    cloud::azure::resetTokenCacheForTest();
    const cloud::azure::ClientSecretCredential credential(cloud.vars["ARM_TENANT_ID"], cloud.vars["ARM_CLIENT_ID"],
                                                          cloud.vars["ARM_CLIENT_SECRET"]);
    const cloud::azure::NetworkManagementClient network(credential, cloud.vars["ARM_SUBSCRIPTION_ID"]);
    EXPECT_EQ(network.virtual_networks().get("rg-net", "hub").id(), filled["vnet"].get<std::string>());
    // The hub network was given one subnet. Its route table id is checked as well, because the
    // world names that link by rt-1 and the tool has to turn it into an id.
    const auto subnets = network.subnets().list("rg-net", "hub").all();
    ASSERT_EQ(subnets.size(), 1u);
    EXPECT_EQ(subnets[0].id(), filled["azure_subnet"].get<std::string>());
    EXPECT_EQ(subnets[0].route_table_id(), filled["route_table"].get<std::string>());
    EXPECT_EQ(network.virtual_network_peerings().get("rg-net", "spoke", "spoke-to-hub").id(),
              filled["peering"].get<std::string>());
    // The seeded app logs in with the secret handed out for it.
    EXPECT_EQ(fs::status(cloud.dir.file("azure.env")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The partner app came with this world, so its secret is read from the environment file this
    // run wrote, not from the variables the cloud gave at its start. Its tenant and app id come
    // from the ids file.
    const cloud::azure::ClientSecretCredential partner(ids["azure"]["tenant"]["partner"].get<std::string>(),
                                                       ids["azure"]["app"]["partner-app"].get<std::string>(),
                                                       testsupport::sourcedEnvironment(cloud.dir.file("azure.env"))["KELVO_AZURE_SECRET_PARTNER_APP"]);
    // The two networks are hub and spoke. The app belongs to another tenant but was given the
    // kelvo-demo subscription, so it sees both.
    EXPECT_EQ(cloud::azure::NetworkManagementClient(partner, cloud.vars["ARM_SUBSCRIPTION_ID"])
                  .virtual_networks()
                  .list_all()
                  .all()
                  .size(),
              2u);
    cloud::azure::resetTokenCacheForTest();
    // The AWS half is checked against moto: asking for the filled-in VPC id must find that one
    // VPC.
    EXPECT_EQ(cloud::aws::Client("ec2", "us-east-1")
                  .call("DescribeVpcs", {{"VpcIds", {filled["vpc"]}}})["Vpcs"]
                  .size(),
              1u);

    // Refusals leave the template unfilled and say why; a mistyped placeholder and a world that
    // names what it lacks are refused before anything is seeded.
    struct Refusal {
        // The test name goes to the trace. In the other fields, an empty unset or set leaves the
        // environment alone; unset names a variable to remove, and set is a value that replaces
        // the seed key. The error is matched as a part of the output, so it may leave out text
        // that varies.
        const char* name;
        std::string world, unset, set, templateText, error;
    };
    // This world has no AWS accounts, so the first two cases turn on the Azure seeding alone.
    const std::string azureOnly = file("azure.yaml", "subscriptions: {kelvo-demo: {resourceGroups: {rg-2: {}}}}\n");
    const std::string plain = "sub: @azure.subscription.kelvo-demo@\n";
    for (const Refusal& c : std::vector<Refusal>{
             {"no test cloud in the environment", azureOnly, "KELVO_AZURE_SEED_KEY", "", plain,
              "kelvo-world: KELVO_ARM_ENDPOINT and KELVO_AZURE_SEED_KEY name no test cloud (read its environment file)\n"},
             {"a key that is not the cloud's", azureOnly, "", "wrong-key", plain, "(403): The X-Kelvo-Seed-Key header"},
             {"a world naming what it lacks",
              file("bad.yaml", "subscriptions: {s: {resourceGroups: {rg: {vnets: {v: {addressSpace: [10.0.0.0/16], "
                               "subnets: {a: {prefix: 10.0.0.0/24, routeTable: rt-x}}}}}}}}\n"),
              "", "", "x: 1\n", "kelvo-world: azure world: the world has no routeTable named rt-x\n"},
             {"a mistyped Azure placeholder", file("typo.yaml", "subscriptions: {kelvo-demo: {resourceGroups: {rg-3: {}}}}\n"),
              "", "", "vnet: @azure.vnet.hbu@\n", "kelvo-world: the world has no @azure.vnet.hbu@\n"},
         }) {
        SCOPED_TRACE(c.name);
        // The changes live for one case: the object is created anew in each round, so an unset or
        // wrong key does not carry over into the next.
        testsupport::ScopedEnv changed;
        if (!c.unset.empty()) changed.unset(c.unset);
        if (!c.set.empty()) changed.set("KELVO_AZURE_SEED_KEY", c.set);
        const std::string out = cloud.dir.file("out.yaml");
        const auto refused = runProcess({kWorldTool, c.world, "--config", file("refused-template.yaml", c.templateText), out});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
        // The four cases share this output path and none may create it, so a file written by one
        // of them would be noticed at once.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(TestCloud, StopsEverythingItStartedWhenToldOrWhenItsParentDies) {
    // Both ways to end are run on a fresh cloud. With parentDies set, the signal goes to the
    // parent, and SIGKILL cannot be caught, so the parent gets no chance to pass anything on: the
    // cloud has to notice the death by itself.
    for (bool parentDies : {false, true}) {
        SCOPED_TRACE(parentDies ? "parent killed" : "SIGTERM");
        StartedCloud cloud(parentDies);
        const std::string endpoint = cloud.vars["AWS_ENDPOINT_URL"];
        // The folders that hold the two CA bundles are temporary folders of the cloud, so they
        // have to disappear along with it.
        const fs::path tlsFolder = fs::path(cloud.vars["NORVALIS_CA_BUNDLE"]).parent_path();
        const fs::path azureTlsFolder = fs::path(cloud.vars["KELVO_AZURE_CA_BUNDLE"]).parent_path();
        // Without this check, an endpoint that was never up would pass the last check below.
        ASSERT_TRUE(answers(endpoint));
        cloud.process.signal(parentDies ? SIGKILL : SIGTERM);
        // The exit status is checked for SIGTERM alone; in the other case the signalled process
        // dies from SIGKILL and its status says nothing about the cloud's own stop.
        if (!parentDies) {
            EXPECT_EQ(cloud.process.wait(), 0) << cloud.process.err();
        }
        // The clean-up is polled for rather than checked once, because after the parent's death
        // the cloud ends in its own time and the test has no process of its own to wait for.
        EXPECT_TRUE(waitFor([&] { return !fs::exists(cloud.envFile()); }, std::chrono::seconds(10)));
        EXPECT_TRUE(waitFor([&] { return !fs::exists(tlsFolder); }, std::chrono::seconds(10)));
        EXPECT_TRUE(waitFor([&] { return !fs::exists(azureTlsFolder); }, std::chrono::seconds(10)));
        EXPECT_TRUE(waitFor([&] { return !answers(endpoint); }, std::chrono::seconds(10)));
    }
}

// Processes whose environment holds the marker: what a started tool left running.
std::vector<std::string> processesMarked(const std::string& marker) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Entries of /proc with a purely numeric name are processes; others, such as "self" or
        // "meminfo", are skipped.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that has ended meanwhile, or whose environment may not be read, gives an empty
        // text and is simply not counted.
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // The file separates its entries with zero bytes, which a std::string search passes over.
        // Children inherit the marker from the tool, so helpers it started are found as well, even
        // after their parent is gone.
        if (text.str().find(marker) != std::string::npos) found.push_back(pid);
    }
    return found;
}

// Ctrl-C (SIGINT) or the demo's stop (SIGTERM) at any moment of the start ends the cloud within
// seconds, with nothing left running, listening or in the temporary folder.
TEST(TestCloud, StopsPromptlyWhateverTheMomentOfTheSignal) {
    struct Case {
        int signal;
        int afterMs;  // -1: once the environment file is there
    };
    // The delays are spread over the start-up, from a signal sent at once to one sent when the
    // cloud has written its file, so that it meets the tool in different stages.
    for (const Case& c : std::vector<Case>{
             {SIGINT, 0}, {SIGINT, 30}, {SIGINT, 150}, {SIGINT, 400}, {SIGINT, 1200}, {SIGINT, -1},
             {SIGTERM, 30}, {SIGTERM, 400}, {SIGTERM, -1},
         }) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " after " + std::to_string(c.afterMs) + " ms");
        testsupport::TempDir dir;
        // The tool gets a temporary folder of its own through TMPDIR, so whatever it leaves behind
        // can be seen by looking into this one folder.
        const std::string tmp = dir.file("tmp");
        fs::create_directories(tmp);
        // A random marker per case keeps processes of another case, or of a test run going on at
        // the same time, from being counted.
        const std::string marker = "KELVO_TESTCLOUD_MARK=" + testsupport::randomText(16);
        // env execs the tool: the signals reach it, not a wrapper.
        Process cloud({"/usr/bin/env", "TMPDIR=" + tmp, marker, kTestCloud, dir.file("cloud.env")});
        if (c.afterMs < 0) {
            ASSERT_TRUE(waitFor([&] { return fs::exists(dir.file("cloud.env")); }, std::chrono::seconds(90)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));
        }
        // The address has to be read before the signal, since the file is removed when the cloud
        // stops. If the signal comes before the file was written, the address stays empty and the
        // check on it is left out.
        const std::string endpoint =
            fs::exists(dir.file("cloud.env"))
                ? testsupport::sourcedEnvironment(dir.file("cloud.env"))["AWS_ENDPOINT_URL"]
                : "";
        const auto start = std::chrono::steady_clock::now();
        cloud.signal(c.signal);
        const int status = cloud.wait(std::chrono::seconds(20));
        // The wait above allows 20 seconds, but the stop must take less than 8.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        // Depending on the stage it is caught in, the tool may end in order with 0 or report the
        // signal in the usual shell form: 130 for SIGINT (128 + 2), 143 for SIGTERM (128 + 15).
        EXPECT_TRUE(status == 0 || status == 128 + c.signal) << status << cloud.err();
        // Helpers may take a moment longer than the tool to vanish from /proc, hence the polling.
        // On failure the message lists the process ids left.
        EXPECT_TRUE(waitFor([&] { return processesMarked(marker).empty(); }, std::chrono::seconds(5)))
            << testing::PrintToString(processesMarked(marker));
        if (!endpoint.empty()) {
            EXPECT_FALSE(answers(endpoint));
        }
        EXPECT_FALSE(fs::exists(dir.file("cloud.env")));
        // The text after the check is evaluated just when the check fails, and then the folder has
        // at least one entry to name.
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    }
}

TEST(TestTools, HelpIsAnAnswerNotARun) {
    for (const std::string& tool : {kTestCloud, kWorldTool, kApplyTool, std::string(KELVO_TEST_TOOLS_DIR) + "/kelvo-aws"}) {
        for (const char* option : {"-h", "--help"}) {
            SCOPED_TRACE(tool + " " + option);
            testsupport::TempDir cwd;
            // Each tool is run in an empty folder, so a file made because the option was mistaken
            // for a name would show up there.
            const auto run = runProcess({tool, option}, cwd.path(), std::chrono::seconds(20));
            EXPECT_EQ(run.status, 0) << run.err;
            // The usage text must begin with the tool's own file name, for example "usage:
            // kelvo-aws " for a path ending in /kelvo-aws.
            EXPECT_TRUE(run.out.starts_with("usage: " + fs::path(tool).filename().string() + " ")) << run.out;
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(fs::is_empty(cwd.path()));
        }
    }
}

// The tool takes the path of the environment file as a plain argument, so a mistyped option could
// become a file name. It must exit with 2 and create nothing, which the empty working folder
// shows.
TEST(TestCloud, RefusesAnEnvironmentFileNamedLikeAnOption) {
    for (const char* name : {"-", "-x", "--env"}) {
        SCOPED_TRACE(name);
        testsupport::TempDir cwd;
        const auto run = runProcess({kTestCloud, name}, cwd.path(), std::chrono::seconds(20));
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("usage: kelvo-testcloud"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(cwd.path()));
    }
}

// The tool is given no endpoint on its command line in these tests; it finds moto through the
// environment it inherits, as do the clients used for checking.
class WorldTool : public testsupport::moto::MotoTest {
protected:
    testsupport::TempDir dir_;
};

TEST_F(WorldTool, SeedsTheDemoWorldAndFillsInItsMigrationFile) {
    const auto run =
        runProcess({kWorldTool, kDemoWorld, "--ids", dir_.file("ids.json"), "--config", kDemoConfig,
                    dir_.file("kelvo.yaml"), "--set", "out=/srv/out", "--set", "controller=127.0.0.1:8443"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The ids file serves as the reference for the filled-in migration file: it lists the ids by
    // account, kind and name, so demo, vpc, shop leads to one VPC id.
    const auto ids = base::Dict::parse(dir_.read("ids.json"));
    const auto config = base::yaml::loadFile(dir_.file("kelvo.yaml"));
    EXPECT_EQ(config["terraform"]["terraform_output"], "/srv/out");
    EXPECT_EQ(config["norvalis"]["controller_ip"], "127.0.0.1:8443");
    EXPECT_EQ(config["tgw"]["tgw_by_region"]["us-east-1"], ids["demo"]["transitGateway"]["hub"]);
    const auto& account = config["account_info"][0];
    EXPECT_EQ(account["account_id"], testsupport::moto::kDefaultAccountId);
    const auto& vpcs = account["regions"][0]["vpcs"];
    // The count is asserted before the two entries are read. They are expected in the order shop,
    // then data.
    ASSERT_EQ(vpcs.size(), 2u);
    EXPECT_EQ(vpcs[0]["vpc_id"], ids["demo"]["vpc"]["shop"]);
    EXPECT_EQ(vpcs[1]["vpc_id"], ids["demo"]["vpc"]["data"]);
    // The ids are the cloud's.
    const auto found = cloud::aws::Client("ec2", "us-east-1")
                           .call("DescribeVpcs", {{"VpcIds", {vpcs[0]["vpc_id"], vpcs[1]["vpc_id"]}}});
    EXPECT_EQ(found["Vpcs"].size(), 2u);
}

// A placeholder left in the migration file would reach a command as it stands: the tool names the
// first one it cannot fill and writes nothing, and seeds nothing either, so the run with the typo
// mended makes the one world.
TEST_F(WorldTool, RefusesAPlaceholderItCannotFill) {
    writeFile(dir_.file("world.yaml"),
              "accounts: {main: {regions: {us-east-1: {vpcs: {shop: {cidr: 10.1.0.0/16}}}}}}\n");
    // The VPCs are counted by the world's CIDR, so a VPC with another range that moto may hold
    // does not disturb the count.
    const auto shops = [] {
        const auto found = cloud::aws::Client("ec2", "us-east-1")
                               .call("DescribeVpcs", {{"Filters", {{{"Name", "cidr"}, {"Values", {"10.1.0.0/16"}}}}}});
        return found["Vpcs"].size();
    };
    struct Case {
        std::string line, error;  // no error: filled
    };
    // The order matters because the cases share one moto: the refused lines come first and must
    // leave the count at 0, the one that is filled comes last and brings it to 1. That last line
    // also has e-mail addresses, where "@example.com, cc net@" stands between two @ signs but is
    // not a placeholder and must be left alone.
    for (const Case& c : std::vector<Case>{
             {"vpc_id: @vpc.shpo@", "kelvo-world: the world has no @vpc.shpo@\n"},
             {"vpc_id: @vcp.shop@", "kelvo-world: the world has no @vcp.shop@\n"},
             {"vnet: @azure.vnet.hub@", "kelvo-world: the world has no @azure.vnet.hub@\n"},
             {"terraform_output: @out@", "kelvo-world: no value for @out@ (--set out=<value>)\n"},
             {"vpc_id: @vpc.shop@ # owner ops@example.com, cc net@example.com", ""},
         }) {
        SCOPED_TRACE(c.line);
        writeFile(dir_.file("template.yaml"), c.line + "\n");
        // An output file from an earlier round would falsify the existence check; removing a file
        // that is not there is no error.
        fs::remove(dir_.file("out.yaml"));
        const auto run = runProcess(
            {kWorldTool, dir_.file("world.yaml"), "--config", dir_.file("template.yaml"), dir_.file("out.yaml")});
        EXPECT_EQ(run.status, c.error.empty() ? 0 : 1);
        // The error output is compared in full, so a successful run must print nothing there, and
        // a refused one just the single line.
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(fs::exists(dir_.file("out.yaml")), c.error.empty());
        EXPECT_EQ(shops(), c.error.empty() ? 1u : 0u);
    }
}

TEST_F(WorldTool, UsageErrorsExitWithTwo) {
    // The cases are: no world file, --config with one path instead of two, --set without an equals
    // sign, and an unknown option. Each is wrong in form, so the exit status is 2, not the 1 that
    // a placeholder without a value gives.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {kDemoWorld, "--config", "only-one"},
                                                 {kDemoWorld, "--set", "novalue"},
                                                 {kDemoWorld, "--bogus"}}) {
        std::vector<std::string> argv{kWorldTool};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = runProcess(argv);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
        EXPECT_NE(run.err.find("usage: kelvo-world"), std::string::npos);
    }
}

}  // namespace
