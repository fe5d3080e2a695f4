// kelvo.delete_peer_route run in this process as a fresh process would, on moto with the fake
// controller: the forward run and its revert over two accounts, the revert-file guard, dry run,
// the backup bucket, failures half-way and the early stops.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/value.hpp"
#include "cloud/http/http.hpp"
#include "fakes/aws/dry_run_gate.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/_peer_route_delete.hpp"
#include "scenario/command_run.hpp"
#include "scenario/discovery_run.hpp"
#include "scenario/peering_run.hpp"
#include "support/env.hpp"
#include "support/moto/moto_pass_through.hpp"
#include "support/moto/moto_server.hpp"
#include "support/tempdir.hpp"
#include "support/world/world.hpp"
#include "test_paths.hpp"

namespace scenario {
namespace {

using base::Dict;
using Lines = std::vector<std::string>;

// Account numbers, not world names. Folder names, bucket keys and record keys are built from
// these, while id() and routes() take the names "main" and "second"; passing one where the other
// belongs looks up something else.
const std::string kMain = testsupport::moto::kDefaultAccountId;
const std::string kSecond = kSecondAccount;

// One fake serves every test in this program and is built on first use. Its scripts and recorded
// requests therefore outlive a test, which is why SetUp resets it before anything is scripted.
fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

// moto for every call but the one a fault takes: a fault throws for the call it takes.
class FaultsOverMoto : public fakes::aws::PassThrough {
public:
    using Fault = std::function<void(const cloud::aws::CallContext&, const Dict&)>;
    // The fault sees every call, reads and role assumptions included, so it has to return quietly
    // for the calls it does not want.
    explicit FaultsOverMoto(Fault fault) : fault_(std::move(fault)) {}
    // Order matters: the call is recorded first, so even a failed one shows in operations(), and
    // the fault runs before forward, so a call it throws for never reaches moto and changes
    // nothing there.
    Dict invoke(const cloud::aws::CallContext& ctx, const Dict& params) override {
        record(ctx.operation);
        fault_(ctx, params);
        return forward(ctx, params);
    }

private:
    Fault fault_;
};

// Each test gets a new fixture object, and with it an empty folder and a freshly seeded world.
// Successive run() calls inside one test share only what is outside the command: the files in dir,
// the moto world and the fake controller.
class DeletePeerRoute : public testsupport::moto::MotoTest {
protected:
    // The steps depend on each other: the world must be seeded before any id is looked up, the
    // controller reset before the model and the login script are put on it, and the YAML written
    // last because it needs the ids and the controller's address.
    void SetUp() override {
        MotoTest::SetUp();
        world = testsupport::world::seedFile(kPeeringWorld);
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        model->addSpoke({"transit-1", world.id("main", "vpc", "transit"), "10.50.0.4", "", "", Dict::array()});
        scriptLogin(controller());
        // The login data comes from the environment, so the tests pass no user option.
        // EarlyStopsTouchNoAccount unsets the user in a nested scope to reach the message about
        // it.
        env.set("NORVALIS_CA_BUNDLE", controller().caBundle())
            .set("norvalis_controller_user", "admin")
            .set("norvalis_controller_password", "secret-pw");
        writeYaml("config:\n  configure_gw_name: true\n");
    }
    // The model was built on the shared controller, so it is dropped here before the base class
    // tears down its part.
    void TearDown() override {
        model.reset();
        MotoTest::TearDown();
    }

    // account is the world's name for the account, so "second" and not kSecond.
    std::string id(const std::string& kind, const std::string& name, const std::string& account = "main") const {
        return world.id(account, kind, name);
    }
    // Writes to the same path each time, so a test can call it again to replace the file from
    // SetUp. farVpcs is the VPC list text for eu-west-1: "[]" gives a region that lists none, the
    // empty default leaves the choice to peeringYaml.
    void writeYaml(const std::string& config, const std::string& farVpcs = "") {
        writeFile(yaml(), peeringYaml(world, output(), controller().address(), config, farVpcs));
    }
    std::string output() const { return dir.file("out"); }
    std::string yaml() const { return dir.file("peering.yaml"); }
    // Takes the account number. The bucket copy has the same tail:
    // out/<account>/tmp/peer-route-revert.json on disk is
    // kelvo/<account>/tmp/peer-route-revert.json there.
    std::string revertFile(const std::string& account) const {
        return output() + "/" + account + "/tmp/peer-route-revert.json";
    }

    // args is a copy so that the program name can go in front. The state reset around each run
    // means a revert can learn what to restore only from the file, not from memory left by the
    // forward run. The tests see three statuses: 0 for success, 1 for an early stop or an escaped
    // failure, 40 for errors reported along the way.
    CommandOutcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "kelvo.delete_peer_route");
        return runInProcess(kelvo::_peer_route_delete::main, args, kelvo::_peer_route_delete::resetForTest);
    }
    // A snapshot to compare with ==. Most tests take one before the forward run and expect the
    // same value after the revert, which also catches a route put back in the wrong table or with
    // the wrong target.
    Dict cloud() const { return peeringCloud(world); }
    // The routes of the named table as "<destination> <target>".
    Lines routes(const std::string& account, const std::string& region, const std::string& table) const {
        Lines out;
        // Asks for exactly one table by id, so the first element of the reply is the table wanted.
        const Dict reply = world.client(account, "ec2", region)
                               .call("DescribeRouteTables", {{"RouteTableIds", {id("routeTable", table, account)}}});
        // A route carries one of the three destination members, so the inner loop needs no break.
        // The target is the peering if there is one, else the gateway id, which is "local" for the
        // VPC's own range; a route with neither ends in a blank.
        for (const Dict& r : reply["RouteTables"][0]["Routes"]) {
            std::string dest;
            for (const char* m : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"})
                if (base::has(r, m)) dest = r[m];
            out.push_back(dest + " " + base::textForm(base::get(r, "VpcPeeringConnectionId", base::get(r, "GatewayId", ""))));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Read it after run() has returned, as the reset at its end closes the log files.
    Lines logged() const { return logLines(output() + "/log/kelvo.log"); }

    testsupport::TempDir dir;
    testsupport::world::World world;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::ScopedEnv env;
};

// Four runs build on each other: forward, a refused forward, the revert, and a revert with nothing
// left to do. A step that leaves other state behind breaks the ones after it.
TEST_F(DeletePeerRoute, ForwardThenRevertPutsTheCloudBackAndRemovesTheFile) {
    const Dict before = cloud();
    const auto forward = run({"--yaml_file", yaml()});
    ASSERT_EQ(forward.status, 0) << forward.out << fmt::format("{}", fmt::join(forward.console, "\n"));

    // Every removed route is gone and in the file; the transit, retained and own ones stay.
    const std::string pNear = id("peering", "p-near"), pRemote = id("peering", "p-remote"),
                      pFar = id("peering", "p-far"), pTransit = id("peering", "p-transit"), pKeep = id("peering", "p-keep");
    // What is left of the table after the run. Removal is by peering, not by table: the routes to
    // p-transit and p-keep stay beside the ones that went.
    EXPECT_EQ(routes("main", "us-east-1", "private"),
              (Lines{"0.0.0.0/0 " + id("internetGateway", "igw-app"), "10.1.0.0/16 local", "10.50.0.0/16 " + pTransit,
                     "10.60.0.0/16 " + pKeep}));
    EXPECT_EQ(routes("main", "us-east-1", "own"), (Lines{"10.1.0.0/16 local", "10.2.0.0/16 " + pNear}));
    // The far ends, in another region and in another account, lose their way back too and keep
    // only the local route.
    EXPECT_EQ(routes("main", "eu-west-1", "far-main"), (Lines{"10.4.0.0/16 local"}));
    EXPECT_EQ(routes("second", "us-east-1", "remote-main"), (Lines{"10.3.0.0/16 local"}));

    // One object per peering, keyed "<account>_<peering id>". Main's file also covers the far side
    // of its peerings, even where that side belongs to the second account.
    const Dict record = Dict::parse(readFile(revertFile(kMain)));
    const auto side = [&](const std::string& pcx, const char* member) -> Dict {
        return record[kMain + "_" + pcx][member];
    };
    const auto destinations = [](const Dict& routingTables) {
        Lines out;
        for (const auto& [_, tables] : routingTables.items())
            for (const auto& [__, table] : tables.items())
                for (const auto& [___, r] : table["routes"].items()) out.push_back(r["destination"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The p-near and p-remote lists together cover the three destination kinds: IPv4 ranges, an
    // IPv6 range and a prefix list. Each is sent under its own request member, so each has to
    // survive the record.
    EXPECT_EQ(destinations(side(pNear, "localRoutingTables")),
              (Lines{"10.0.0.0/8", "10.2.0.0/16", "10.2.0.0/16", "2600:1f18:4a::/56"}));
    EXPECT_EQ(destinations(side(pNear, "remoteRoutingTables")), (Lines{"10.1.0.0/16"}));
    EXPECT_EQ(destinations(side(pRemote, "localRoutingTables")), (Lines{"10.3.0.0/16", id("prefixList", "partners")}));
    EXPECT_EQ(destinations(side(pRemote, "remoteRoutingTables")), (Lines{"10.1.0.0/16"}));
    EXPECT_EQ(side(pRemote, "remoteAccountId"), kSecond);
    EXPECT_EQ(destinations(side(pFar, "remoteRoutingTables")), (Lines{"10.1.0.0/16"}));
    EXPECT_EQ(side(pFar, "remoteRegion"), "eu-west-1");
    // Two different outcomes: p-keep has an entry whose local tables are empty, while p-transit
    // has no entry at all.
    EXPECT_EQ(side(pKeep, "localRoutingTables"), Dict::object());
    EXPECT_FALSE(record.contains(kMain + "_" + pTransit));
    EXPECT_TRUE(std::filesystem::exists(revertFile(kSecond)));

    // A second forward run is refused for both accounts.
    const auto again = run({"--yaml_file", yaml()});
    // The guard protects the only record of the removed routes. A second run would find those
    // routes gone, and writing a new file from that would leave the revert with nothing to
    // restore.
    EXPECT_EQ(again.status, 40);
    EXPECT_TRUE(holdsLine(again.console, "**Error** peer-route-revert.json found for account " + kMain +
                                             ". Please revert first (kelvo.delete_peer_route --revert) before rerunning "
                                             "kelvo.delete_peer_route for this account."));

    const auto revert = run({"--yaml_file", yaml(), "--revert"});
    ASSERT_EQ(revert.status, 0) << fmt::format("{}", fmt::join(revert.console, "\n"));
    // Equality here also shows that the refused run in between left the file intact.
    EXPECT_EQ(cloud(), before);
    EXPECT_FALSE(std::filesystem::exists(revertFile(kMain)));
    EXPECT_FALSE(std::filesystem::exists(revertFile(kSecond)));

    // Without a file the revert only warns.
    const auto nothing = run({"--yaml_file", yaml(), "--revert"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_TRUE(holdsLine(nothing.console, "**Alert** peer-route-revert.json NOT found for account " + kMain +
                                               ", nothing to revert for this account."));
}

// Stands for a revert that is started again with its file still there: each route it wants to
// create already exists, and this must count as done, not as an error.
TEST_F(DeletePeerRoute, ARepeatedRevertCountsRoutesAlreadyBackAsRestored) {
    ASSERT_EQ(run({"--yaml_file", yaml()}).status, 0);
    const std::string saved = readFile(revertFile(kMain));
    ASSERT_EQ(run({"--yaml_file", yaml(), "--revert"}).status, 0);
    const Dict restored = cloud();
    // Only main's file is put back. The second account has none, which merely warns and leaves the
    // status at 0.
    writeFile(revertFile(kMain), saved);
    const auto repeated = run({"--yaml_file", yaml(), "--revert"});
    EXPECT_EQ(repeated.status, 0) << fmt::format("{}", fmt::join(repeated.console, "\n"));
    EXPECT_EQ(cloud(), restored);
    EXPECT_FALSE(std::filesystem::exists(revertFile(kMain)));
}

TEST_F(DeletePeerRoute, DryRunSendsDryRunRequestsAndChangesNothing) {
    const Dict before = cloud();
    // The gate takes moto's place for this test and keeps the list of operations, so the test can
    // tell requests sent as a dry run from requests not sent at all.
    auto gate = std::make_shared<fakes::aws::DryRunGate>();
    fakes::aws::ScopedBackend scoped(gate);
    const auto dry = run({"--yaml_file", yaml(), "--dry_run"});
    EXPECT_EQ(dry.status, 0) << fmt::format("{}", fmt::join(dry.console, "\n"));
    EXPECT_EQ(cloud(), before);
    EXPECT_FALSE(std::filesystem::exists(revertFile(kMain)));
    EXPECT_FALSE(std::filesystem::exists(revertFile(kSecond)));
    const Lines ops = gate->operations();
    // The deletions do go out, yet the snapshot above is unchanged. No CreateRoute may appear,
    // since a forward run has nothing to put back.
    EXPECT_GT(std::count(ops.begin(), ops.end(), "DeleteRoute"), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "CreateRoute"), 0);
    // The same lines as a real run would log.
    EXPECT_TRUE(holdsLine(logged(), "  10.3.0.0/16 to " + id("peering", "p-remote") + " in " + id("routeTable", "private")));
}

TEST_F(DeletePeerRoute, TheBackupBringsTheFileBackIntoAnEmptyFolder) {
    ASSERT_EQ(run({"--yaml_file", yaml(), "--s3backup"}).status, 0);
    const std::string saved = readFile(revertFile(kMain));
    // Removes main's whole folder, not just the file, so the download has to create the path as
    // well. The second account's file stays on disk.
    std::filesystem::remove_all(output() + "/" + kMain);
    const auto revert = run({"--yaml_file", yaml(), "--revert", "--s3download"});
    EXPECT_EQ(revert.status, 0) << fmt::format("{}", fmt::join(revert.console, "\n"));
    EXPECT_TRUE(holdsLine(logged(), "- Remove " + revertFile(kMain)));
    EXPECT_NE(saved, "");
    EXPECT_FALSE(std::filesystem::exists(revertFile(kMain)));
    // This table is in the second account, but its route is recorded in main's file, so its return
    // proves that the downloaded record was used.
    EXPECT_EQ(routes("second", "us-east-1", "remote-main"), (Lines{"10.1.0.0/16 " + id("peering", "p-remote"), "10.3.0.0/16 local"}));
}

// After a revert that restored everything the bucket keeps no copy either: a later --s3download
// would bring the record back, refuse every forward run and replay it on --revert.
TEST_F(DeletePeerRoute, ACompleteRevertRemovesTheBucketCopyAndOneThatLeftRoutesKeepsIt) {
    // The exact key is compared because the prefix also matches other objects in tmp/. An empty
    // listing has no Contents, hence the default array. The bucket is read through main for both
    // accounts.
    const auto inBucket = [&](const std::string& account) {
        const Dict listed = world.client("main", "s3", "us-east-1")
                                .call("ListObjectsV2", {{"Bucket", "kelvo-peering-backup"},
                                                        {"Prefix", "kelvo/" + account + "/tmp/"}});
        for (const Dict& object : base::get(listed, "Contents", Dict::array()))
            if (object["Key"] == "kelvo/" + account + "/tmp/peer-route-revert.json") return true;
        return false;
    };
    const Dict before = cloud();
    ASSERT_EQ(run({"--yaml_file", yaml(), "--s3backup"}).status, 0);
    ASSERT_TRUE(inBucket(kMain));
    {
        // Counts only CreateRoute calls, because the increment sits behind the operation test. The
        // first is refused and later ones pass, which gives a revert that restored some routes but
        // not all.
        int creates = 0;
        fakes::aws::ScopedBackend scoped(std::make_shared<FaultsOverMoto>(
            [&](const cloud::aws::CallContext& ctx, const Dict&) {
                if (ctx.operation == "CreateRoute" && ++creates == 1)
                    throw cloud::aws::ClientError("AccessDenied", "not authorized", "CreateRoute", 403);
            }));
        // A refused route is reported and the run goes on, so the status is 40 and not the 1 of an
        // aborted run.
        EXPECT_EQ(run({"--yaml_file", yaml(), "--revert", "--s3backup"}).status, 40);
    }
    EXPECT_TRUE(std::filesystem::exists(revertFile(kMain)));
    EXPECT_TRUE(inBucket(kMain));

    // Runs without the fault. Routes the first attempt restored are met again and count as done;
    // only the refused one is still to be created.
    const auto revert = run({"--yaml_file", yaml(), "--revert", "--s3backup"});
    EXPECT_EQ(revert.status, 0) << fmt::format("{}", fmt::join(revert.console, "\n"));
    EXPECT_EQ(cloud(), before);
    for (const std::string& account : {kMain, kSecond}) {
        EXPECT_FALSE(std::filesystem::exists(revertFile(account))) << account;
        EXPECT_FALSE(inBucket(account)) << account;
    }
    // Had a copy stayed in the bucket, this run would download it and stop with 40.
    const auto forward = run({"--yaml_file", yaml(), "--s3download"});
    EXPECT_EQ(forward.status, 0) << fmt::format("{}", fmt::join(forward.console, "\n"));
}

// Cases run in sequence on one world. Each ends by checking that the revert restored the snapshot,
// and the next one starts from there.
TEST_F(DeletePeerRoute, AFailureHalfWayLeavesWhatWasRemovedInTheFileForTheRevert) {
    const Dict before = cloud();
    struct Case {
        std::string name;
        FaultsOverMoto::Fault fault;
    };
    for (const Case& c : std::vector<Case>{
             // On the second peering of the VPC: the first one's routes are gone on both ends.
             {"the remote role refused",
              [](const cloud::aws::CallContext& ctx, const Dict& params) {
                  // Matches the role of the second account only, so main's own role still works
                  // and the run gets as far as the peering that needs the other account.
                  if (ctx.operation == "AssumeRole" &&
                      params["RoleArn"] == "arn:aws:iam::" + kSecond + ":role/norvalis-role-app")
                      throw cloud::aws::ClientError("AccessDenied", "not authorized", "AssumeRole", 403);
              }},
             {"a route deletion without answer",
              [&](const cloud::aws::CallContext& ctx, const Dict& params) {
                  if (ctx.operation != "DeleteRoute" || base::get(params, "DestinationCidrBlock") != "10.4.0.0/16")
                      return;
                  // What a run killed at this moment leaves: the route is on disk before it goes.
                  EXPECT_NE(readFile(revertFile(kMain)).find("\"10.4.0.0/16\""), std::string::npos);
                  throw cloud::http::ConnectionError("connection reset");
              }},
         }) {
        SCOPED_TRACE(c.name);
        {
            fakes::aws::ScopedBackend scoped(std::make_shared<FaultsOverMoto>(c.fault));
            const auto broken = run({"--yaml_file", yaml()});
            // Both faults end the run at once with 1, so the file has to be complete at that
            // moment; nothing later in the run can write it.
            EXPECT_EQ(broken.status, 1);
        }
        ASSERT_TRUE(std::filesystem::exists(revertFile(kMain)));
        // Makes sure that some routes were really removed; otherwise the revert would pass without
        // having restored anything.
        EXPECT_NE(cloud(), before);
        const auto revert = run({"--yaml_file", yaml(), "--revert"});
        EXPECT_EQ(revert.status, 0) << fmt::format("{}", fmt::join(revert.console, "\n"));
        EXPECT_EQ(cloud(), before);
    }
}

// A route deletion that AWS carried out but whose answer was lost, dropped or so late that the
// client asks again: the route is in the file before the request goes, a route already gone
// counts as removed, and --revert gives the world back exactly.
TEST_F(DeletePeerRoute, ALostAnswerOfARouteDeletionLosesNoRoute) {
    using testsupport::moto::Fault;
    const Dict before = cloud();
    // Positions count from 1 and skip reads: DescribeRouteTables, DeleteRoute,
    // DescribeRouteTables, DeleteRoute gives 1 and 2. They stay valid for later runs because every
    // run starts from the same world and so makes the same calls up to its fault.
    std::vector<int> deletions;  // which changing calls of a forward run are route deletions
    {
        auto counting = std::make_shared<testsupport::moto::MotoPassThrough>();
        fakes::aws::ScopedBackend scoped(counting);
        ASSERT_EQ(run({"--yaml_file", yaml()}).status, 0);
        int changes = 0;
        for (const std::string& operation : counting->operations()) {
            if (testsupport::moto::isRead(operation)) continue;
            ++changes;
            if (operation == "DeleteRoute") deletions.push_back(changes);
        }
    }
    // Undoes the counting run, so that the first row starts from the snapshot too.
    ASSERT_EQ(run({"--yaml_file", yaml(), "--revert"}).status, 0);
    // With fewer than two, the first and the last deletion would be the same call and only one end
    // would be tried.
    ASSERT_GE(deletions.size(), 2u);
    // Late for each route (one of every destination kind is among them); dropped for the first
    // and the last, one on each end.
    std::vector<std::pair<Fault, int>> rows = {{Fault::AnswerDropped, deletions.front()},
                                               {Fault::AnswerDropped, deletions.back()}};
    // Three deletions at 2, 3 and 5 would give five rows: dropped at 2 and 5, late at 2, 3 and 5.
    for (const int nth : deletions) rows.emplace_back(Fault::AnswerLate, nth);
    {
        for (const auto& [fault, nth] : rows) {
            SCOPED_TRACE(fmt::format("{} answer of change {}", fault == Fault::AnswerLate ? "late" : "dropped", nth));
            // A new backend per row, so its count of changing calls starts afresh and nth means
            // the same call each time.
            auto lossy = std::make_shared<testsupport::moto::MotoPassThrough>();
            lossy->failChangingCall(nth, fault);
            {
                // The scope closes before the revert, which then runs without the fault.
                fakes::aws::ScopedBackend scoped(lossy);
                const auto forward = run({"--yaml_file", yaml()});
                // A late answer is no failure: the route is gone, as asked.
                EXPECT_EQ(forward.status, fault == Fault::AnswerLate ? 0 : 1)
                    << fmt::format("{}", fmt::join(forward.console, "\n"));
            }
            const auto revert = run({"--yaml_file", yaml(), "--revert"});
            EXPECT_EQ(revert.status, 0) << fmt::format("{}", fmt::join(revert.console, "\n"));
            EXPECT_EQ(cloud(), before);
            EXPECT_FALSE(std::filesystem::exists(revertFile(kMain)));
        }
    }
}

// The record is input that may have been altered, so an entry that does not fit is skipped as a
// whole while the rest is restored.
TEST_F(DeletePeerRoute, ATamperedEntryIsLeftOutAndTheFileStays) {
    ASSERT_EQ(run({"--yaml_file", yaml()}).status, 0);
    Dict record = Dict::parse(readFile(revertFile(kMain)));
    const std::string nearKey = kMain + "_" + id("peering", "p-near");
    // A route redirected into another peering, as a file from the bucket might carry it.
    for (auto& [_, tables] : record[nearKey]["localRoutingTables"].items())
        for (auto& [__, table] : tables.items())
            for (auto& [___, route] : table["routes"].items()) route["target"] = id("peering", "p-keep");
    // Still valid JSON with the same keys. Only the targets of p-near's local routes differ, so
    // the entry can be told apart only by its content.
    writeFile(revertFile(kMain), base::jsonIndented(record));
    const auto revert = run({"--yaml_file", yaml(), "--revert"});
    // The skipped entry makes the revert incomplete, which is why the status is 40 and the file is
    // kept for another try.
    EXPECT_EQ(revert.status, 40);
    EXPECT_TRUE(holdsLine(revert.console, "**Error** " + nearKey + " in peer-route-revert.json does not match account " +
                                              kMain + ", left out"));
    EXPECT_TRUE(holdsLine(revert.console,
                          "**Error** Error detected, please try --revert again or delete peer-route-revert.json manually."));
    EXPECT_TRUE(std::filesystem::exists(revertFile(kMain)));
    // Nothing of the left-out entry was created; the others are back.
    EXPECT_EQ(routes("main", "us-east-1", "near-main"), (Lines{"10.2.0.0/16 local"}));
    EXPECT_EQ(routes("second", "us-east-1", "remote-main"),
              (Lines{"10.1.0.0/16 " + id("peering", "p-remote"), "10.3.0.0/16 local"}));
    EXPECT_FALSE(holdsLine(logged(), "- add route to " + kMain + "/us-east-1/" + id("vpc", "near") + " for peering " +
                                         id("peering", "p-near")));
}

// Unlike the forward dry run, which sends its deletions as dry-run requests, the revert sends no
// CreateRoute and only reads the tables.
TEST_F(DeletePeerRoute, ADryRunRevertOnlyDescribesAndKeepsTheFile) {
    ASSERT_EQ(run({"--yaml_file", yaml()}).status, 0);
    const Dict removed = cloud();
    auto gate = std::make_shared<fakes::aws::DryRunGate>();
    fakes::aws::ScopedBackend scoped(gate);
    const auto dry = run({"--yaml_file", yaml(), "--revert", "--dry_run"});
    EXPECT_EQ(dry.status, 0) << fmt::format("{}", fmt::join(dry.console, "\n"));
    EXPECT_EQ(cloud(), removed);
    EXPECT_TRUE(std::filesystem::exists(revertFile(kMain)));
    // The log line is written as in a real revert although the file stays, so this line alone does
    // not prove a removal.
    EXPECT_TRUE(holdsLine(logged(), "- Remove " + revertFile(kMain)));
    const Lines ops = gate->operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "CreateRoute"), 0);
    EXPECT_GT(std::count(ops.begin(), ops.end(), "DescribeRouteTables"), 0);
}

// An empty list means no VPC, not all of them. The region is passed over with an alert, the status
// stays 0 and the other region is handled as usual.
TEST_F(DeletePeerRoute, ARegionThatListsNoVpcLetsNoneThrough) {
    writeYaml("config:\n  configure_gw_name: true\n", "[]");
    const auto forward = run({"--yaml_file", yaml()});
    EXPECT_EQ(forward.status, 0);
    EXPECT_TRUE(holdsLine(forward.console, "  **Alert** no VPC listed for eu-west-1"));
    EXPECT_FALSE(holdsLine(logged(), "    Vpc ID   : " + id("vpc", "far")));
    EXPECT_TRUE(holdsLine(logged(), "    Vpc ID   : " + id("vpc", "app")));
}

TEST_F(DeletePeerRoute, EarlyStopsTouchNoAccount) {
    // out is the exact standard output, and line is one console line to look for, or empty for no
    // such check. loginWithoutCid has a default, so only the last row needs to set it.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string config;
        bool withUser;
        std::string out;
        std::string line;  // on the console
        bool loginWithoutCid = false;
    };
    // Shared by two rows: leaving the option out and giving it an empty value must print the same
    // text.
    const std::string missing = "Missing input yaml! Please use --yaml_file to specify the local filename\n";
    for (const Case& c : std::vector<Case>{
             {"no --yaml_file", {}, "", true, missing, ""},
             {"an empty --yaml_file", {"--yaml_file", ""}, "", true, missing, ""},
             {"a folder", {"--yaml_file", "."}, "", true, "YAML File . does not exist\n  . is a directory\n", ""},
             {"no user", {"--yaml_file", "Y"}, "config:\n  configure_gw_name: true\n", false, "",
              "Missing Norvalis controller username: --ctrl_user <user>"},
             {"configure_gw_name absent", {"--yaml_file", "Y"}, "", true, "",
              "  **Error** Only operate in configure_gw_name True mode"},
             {"configure_gw_name false", {"--yaml_file", "Y"}, "config:\n  configure_gw_name: false\n", true, "",
              "  **Error** Only operate in configure_gw_name True mode"},
             {"a login without CID", {"--yaml_file", "Y"}, "config:\n  configure_gw_name: true\n", true, "",
              "Check your Controller password", true},
         }) {
        SCOPED_TRACE(c.name);
        // The checks below look at whether the log folder exists, so what an earlier case left has
        // to go first.
        std::filesystem::remove_all(output());
        writeYaml(c.config);
        // Lives for one pass of the loop, so the user is back for the next case.
        testsupport::ScopedEnv inCase;
        if (!c.withUser) inCase.unset("norvalis_controller_user");
        std::vector<std::string> args = c.args;
        // "Y" in the table stands for the real path. Only whole arguments equal to "Y" are
        // replaced, so the option name and "." are left alone.
        std::replace(args.begin(), args.end(), std::string("Y"), yaml());
        // Clears the requests and any failing login of the previous case; without it the request
        // check at the end would count old ones.
        controller().reset();
        scriptLogin(controller());
        if (c.loginWithoutCid)
            controller().script("v1", "login", {fakes::ControllerReply::json({{"return", false}, {"reason", "bad"}})});
        const auto outcome = run(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, c.out);
        if (!c.line.empty()) {
            EXPECT_TRUE(holdsLine(outcome.console, c.line));
        }
        // The rows that print to standard output stop before the log is set up, so an empty out
        // means that a log folder must exist.
        EXPECT_EQ(std::filesystem::exists(output() + "/log"), c.out.empty());
        EXPECT_FALSE(std::filesystem::exists(output() + "/" + kMain));
        // The login comes before the mode test.
        EXPECT_EQ(!controller().requests().empty(), c.out.empty() && c.withUser);
    }
}

}  // namespace
}  // namespace scenario
