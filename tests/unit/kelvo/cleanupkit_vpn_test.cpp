// The VPN gateway's clean-up on a scripted cloud: the states moto passes through at once
// (detaching, refusals), Direct Connect's virtual interfaces, the keyword tests and the header
// rule of the VPN-connection and virtual-interface discovery.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cleanupkit_fixture.hpp"
#include "fakes/aws/scripted_backend.hpp"

namespace kelvo::cleanup_testing {
namespace {

using base::Dict;
using fakes::aws::ScriptedBackend;

// A gateway as DescribeVpnGateways lists it; attachments are (VPC, state) pairs.
Dict gateway(const std::string& id, const std::string& state,
             const std::vector<std::pair<std::string, std::string>>& attachments = {{"vpc-1", "attached"}}) {
    // The records keep the order of the pairs, which some cases rely on: they place another VPC's
    // record before or after this one's.
    Dict records = Dict::array();
    for (const auto& [vpc, s] : attachments) records.push_back({{"VpcId", vpc}, {"State", s}});
    return {{"VpnGatewayId", id}, {"State", state}, {"Type", "ipsec.1"}, {"VpcAttachments", records}};
}
Dict gateways(std::vector<Dict> list) {
    Dict out = Dict::array();
    for (auto& g : list) out.push_back(std::move(g));
    return {{"VpnGateways", out}};
}
// vgw empty: an interface that ends on no virtual gateway (a Direct Connect gateway's).
Dict vif(const std::string& id, const std::string& state, const std::string& vgw = "vgw-1") {
    Dict out = {{"virtualInterfaceId", id}, {"virtualInterfaceState", state}};
    // The key is left out, not set to an empty text, so the code under test has to cope with a
    // missing field.
    if (!vgw.empty()) out["virtualGatewayId"] = vgw;
    return out;
}
Dict vifs(std::vector<Dict> list) {
    Dict out = Dict::array();
    for (auto& v : list) out.push_back(std::move(v));
    return {{"virtualInterfaces", out}};
}

// Repeats the whole block, not each line: two times {a, b} gives a, b, a, b. Zero gives an empty
// list.
Lines times(int n, const Lines& lines) {
    Lines out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), lines.begin(), lines.end());
    return out;
}
// Lets an expected log be put together from blocks. A bare braced list cannot be an operand in
// C++, so the cases spell out Lines{...}.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Has to match the error text of a scripted failure to the letter, since the cases compare whole
// log lines and whole error texts with it.
std::string refusal(const std::string& code, const std::string& op) {
    return "An error occurred (" + code + ") when calling the " + op + " operation: scripted failure";
}
// The warning of the policy that reports, for the failure of a try.
Line retried(const std::string& failure) { return {kWarning, failure + ", retrying in 60 seconds..."}; }

using Operation = std::function<void(cloud::aws::Client& ec2, cloud::aws::Client& dc,
                                     const cloud::aws::resources::Vpc& vpc, const Dict& cResources)>;

// One row of a table: the modes, keywords and cloud replies that go in, and what must come out.
// check() compares all the outcomes, so an empty list or a zero is a claim too: no line, no
// record, no changing call or no wait.
struct Case {
    const char* name;
    Mode mode;
    // A null value stands for a command run without a keyword list, which is not the same as a
    // list that lacks the keyword.
    Dict cResources;
    std::function<void(ScriptedBackend&)> script;
    Lines lines;
    Texts records;
    Texts changes;  // changing calls, as changesIn shows them
    int sleeps;     // of 60 s
    // Empty when the operation has to return normally.
    std::string error;
};

// Offers two ways to test: check() for table rows, and the backend, clients and VPC below for
// tests that script a single cloud and look at its calls themselves.
class CleanUpVpn : public CleanUpFixture<::testing::Test> {
protected:
    // Runs one case on a backend of its own, from fresh modes, lines and clock.
    void check(const Case& c, const Operation& op) {
        SCOPED_TRACE(std::string(c.name) + ", " + nameOf(c.mode));
        resetModes();
        setMode(c.mode);
        // A new clock per case starts with no sleeps, so the fourteen one-minute waits of the
        // longest cases are counted from zero and take no real time.
        base::clock::FakeClock fake;
        // The rules given with onCall count calls, so a backend shared between cases would carry
        // the count of one case into the next.
        auto scripted = std::make_shared<ScriptedBackend>();
        c.script(*scripted);
        cloud::aws::Client caseEc2{"ec2", "us-east-1", {}, scripted}, caseDc{"directconnect", "us-east-1", {}, scripted};
        std::string error;
        // The error is kept as text instead of ending the test, so the lines, records and calls
        // made before it are still compared and the remaining cases still run.
        try {
            op(caseEc2, caseDc, cloud::aws::resources::Ec2Resource(caseEc2).vpc("vpc-1"), c.cResources);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(records(), c.records);
        EXPECT_EQ(changesIn(*scripted), c.changes);
        // The parentheses matter: this is c.sleeps copies of 60, while braces would make a list of
        // the two numbers.
        EXPECT_EQ(fake.sleeps(), std::vector<double>(c.sleeps, 60));
        EXPECT_EQ(error, c.error);
    }

    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    cloud::aws::Client ec2{"ec2", "us-east-1", {}, backend};
    cloud::aws::Client dc{"directconnect", "us-east-1", {}, backend};
    cloud::aws::resources::Vpc vpc = cloud::aws::resources::Ec2Resource(ec2).vpc("vpc-1");
};

// Each step of the clean-up takes its own arguments. These wrappers give them one signature, so
// check() can run any of them; a step without Direct Connect ignores the second client.
const Operation detach = [](auto& ec2, auto&, const auto& vpc, const Dict& r) {
    CleanUp::detachVpnGateway(ec2, vpc, r);
};
const Operation wait = [](auto& ec2, auto&, const auto& vpc, const Dict& r) {
    CleanUp::waitUntilVgwDetached(ec2, vpc, r);
};
const Operation removeGateway = [](auto& ec2, auto&, const auto& vpc, const Dict& r) {
    CleanUp::deleteVpnGateway(ec2, vpc, r);
};
const Operation removeVifs = [](auto& ec2, auto& dc, const auto& vpc, const Dict& r) {
    CleanUp::deleteVif(ec2, dc, vpc, r);
};

const Dict kVGW = Dict::array({"VGW"});
const Line kDetachLine{kInfo, "- Detach Virtual Private Gateway vgw-1"};
const Line kDetachRetry{kInfo, "  **Retrying** to detach the vgw in next 60 sec.."};

// The lookup gives the same answer at each call, so the gateway still looks attached after a
// detach. That is what lets a second pass or a retry find it again.
void attachedGateway(ScriptedBackend& b) {
    b.on("DescribeVpnGateways").reply(gateways({gateway("vgw-1", "available")}));
    b.on("DetachVpnGateway").reply(Dict::object());
}

TEST_F(CleanUpVpn, DetachPassesPerMatchingKeywordAndWhatARefusalLeads) {
    const std::string invalid = refusal("InvalidParameterValue", "DetachVpnGateway");
    // The keyword is compared as a whole word and without regard to case: "Vgw" matches, "vgwx"
    // does not. Each match is a pass of its own with its own line and call, so VGW, NAT and vgw
    // give two detaches.
    const std::vector<Case> cases = {
        {"no keyword list", Mode::Normal, nullptr, attachedGateway, {}, {}, {}, 0, ""},
        {"a list without vgw", Mode::Normal, Dict::array({"NAT", "vgwx"}), attachedGateway, {}, {}, {}, 0, ""},
        {"Vgw", Mode::Normal, Dict::array({"Vgw"}), attachedGateway, {kDetachLine}, {},
         {"DetachVpnGateway vpc-1"}, 0, ""},
        {"VGW and vgw: two passes", Mode::Normal, Dict::array({"VGW", "NAT", "vgw"}), attachedGateway,
         {kDetachLine, kDetachLine}, {}, {"DetachVpnGateway vpc-1", "DetachVpnGateway vpc-1"}, 0, ""},
        {"two passes in dry run", Mode::DryRun, Dict::array({"VGW", "vgw"}), attachedGateway,
         {kDetachLine, kDetachLine}, {}, {}, 0, ""},
        {"report-only detaches nothing", Mode::ReportOnly, kVGW, attachedGateway, {kDetachLine}, {}, {}, 0, ""},
        {"no attached gateway: one lookup for all entries", Mode::Normal, Dict::array({"vgw", "VGW"}),
         [](ScriptedBackend& b) { b.on("DescribeVpnGateways").reply(gateways({})); }, {}, {}, {}, 0, ""},
        {"two attached: the later one", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // The change list shows a detach by its VPC, not its gateway, so the where() below is
             // what ties the scripted reply to vgw-1, the later of the two.
             b.on("DescribeVpnGateways")
                 .reply(gateways({gateway("vgw-0", "available"), gateway("vgw-1", "available")}));
             b.on("DetachVpnGateway").where({{"VpnGatewayId", "vgw-1"}}).reply(Dict::object());
         },
         {kDetachLine}, {}, {"DetachVpnGateway vpc-1"}, 0, ""},
        {"attached to another VPC now", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // The lookup can still return a gateway through an old record of this VPC. The
             // attachment to vpc-2 decides: a warning and no detach.
             b.on("DescribeVpnGateways")
                 .reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detached"}, {"vpc-2", "attached"}})}));
         },
         {{kWarning, "  **Alert** vgw-1 is attached to vpc-2, left as it is"}}, {}, {}, 0, ""},
        {"InvalidParameterValue every time", Mode::Normal, Dict::array({"VGW", "vgw"}),
         [](ScriptedBackend& b) {
             // Fifteen tries, each with its two lines, but fourteen waits, because the last
             // failure is thrown on instead of waited out. That error also ends the step, so the
             // second keyword gets no pass: fifteen calls, not thirty.
             attachedGateway(b);
             b.on("DetachVpnGateway").fail("InvalidParameterValue");
         },
         times(15, {kDetachLine, kDetachRetry}), {}, Texts(15, "DetachVpnGateway vpc-1"), 14, invalid},
        {"InvalidParameterValue twice", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // Calls 1 and 2 fail and the third falls back to the good reply, which gives three
             // detach lines, two retry lines and two waits.
             attachedGateway(b);
             b.on("DetachVpnGateway").onCall(1).fail("InvalidParameterValue");
             b.on("DetachVpnGateway").onCall(2).fail("InvalidParameterValue");
         },
         times(2, {kDetachLine, kDetachRetry}) + Lines{kDetachLine}, {}, Texts(3, "DetachVpnGateway vpc-1"), 2, ""},
        {"another code: an error line, the next pass follows", Mode::Normal, Dict::array({"VGW", "vgw"}),
         [](ScriptedBackend& b) {
             // A code other than InvalidParameterValue is logged and not thrown, and it causes no
             // wait. The second keyword's pass then runs as usual and succeeds.
             attachedGateway(b);
             b.on("DetachVpnGateway").onCall(1).fail("Gateway.NotAttached");
         },
         {kDetachLine, {kError, "  **Error** " + refusal("Gateway.NotAttached", "DetachVpnGateway")}, kDetachLine},
         {}, {"DetachVpnGateway vpc-1", "DetachVpnGateway vpc-1"}, 0, ""},
        {"a refusal without a code", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             attachedGateway(b);
             b.on("DetachVpnGateway").fail("");
         },
         {kDetachLine}, {}, {"DetachVpnGateway vpc-1"}, 0, ""},
    };
    for (const auto& c : cases) check(c, detach);
}

// The lookup of the detach asks for this VPC's attached gateways; the others for every state.
TEST_F(CleanUpVpn, LookupsFilterOnTheVpcAndTheDetachOnAttachedOnes) {
    backend->on("DescribeVpnGateways").reply(gateways({}));
    CleanUp::detachVpnGateway(ec2, vpc, kVGW);
    CleanUp::waitUntilVgwDetached(ec2, vpc, kVGW);
    const auto calls = backend->callsTo("DescribeVpnGateways");
    // Stops the test here if the number differs, since the lines below index into the list.
    ASSERT_EQ(calls.size(), 2u);
    const Dict byVpc = {{"Name", "attachment.vpc-id"}, {"Values", Dict::array({"vpc-1"})}};
    // Compared as an ordered list, so the VPC filter has to come first. AWS joins several filters
    // with "and", so the second one narrows the lookup to attached gateways.
    EXPECT_EQ(calls[0].params["Filters"],
              Dict::array({byVpc, {{"Name", "attachment.state"}, {"Values", Dict::array({"attached"})}}}));
    EXPECT_EQ(calls[1].params["Filters"], Dict::array({byVpc}));
}

// The errors that make the policy wait carry no AWS code: the caller cannot take them for a
// refusal of AWS.
TEST_F(CleanUpVpn, WaitingErrorsAreNoAwsErrors) {
    // The attachment never leaves "detaching" and the interface never leaves "deleting", so both
    // waits use up their tries and end in an error. The gateway itself is "available", which
    // deleteVif needs before it looks at interfaces.
    backend->on("DescribeVpnGateways").reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detaching"}})}));
    backend->on("DescribeVirtualInterfaces").reply(vifs({vif("dxvif-1", "deleting")}));
    const std::vector<std::pair<const char*, std::function<void()>>> waits = {
        {"detaching", [&] { CleanUp::waitUntilVgwDetached(ec2, vpc, kVGW); }},
        {"deleting", [&] { CleanUp::deleteVif(ec2, dc, vpc, kVGW); }},
    };
    for (const auto& [name, run] : waits) {
        SCOPED_TRACE(name);
        // Handlers are tried in order, so an AWS error lands in the first one even if it is a
        // runtime_error as well. A plain runtime_error is the expected end.
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const cloud::aws::ClientError& e) {
            ADD_FAILURE() << "an AWS error: " << e.code();
        } catch (const std::runtime_error&) {
        }
    }
}

// Overrides one lookup, counted from 1; the other calls keep the general reply of the script.
void attachment(ScriptedBackend& b, int call, const std::string& state) {
    b.on("DescribeVpnGateways").onCall(call).reply(gateways({gateway("vgw-1", "available", {{"vpc-1", state}})}));
}

TEST_F(CleanUpVpn, WaitHoldsOnlyWhileTheAttachmentIsDetaching) {
    const std::string still = "  vgw-1 is still detaching";
    auto always = [](const std::string& state) {
        return [state](ScriptedBackend& b) {
            b.on("DescribeVpnGateways").reply(gateways({gateway("vgw-1", "available", {{"vpc-1", state}})}));
        };
    };
    // A step that never succeeds is tried fifteen times. The first fourteen failures are each
    // reported with a warning and followed by a wait, and the last one comes out as the thrown
    // error.
    Lines fourteen;
    for (int i = 0; i < 14; ++i) fourteen.push_back(retried(still));
    // The wait takes the keyword in upper case only, unlike the detach. It holds for "detaching"
    // and for no other state shown here, so a gateway that is still attached passes at once, and a
    // dry run does not wait either.
    const std::vector<Case> cases = {
        {"Vgw is not VGW", Mode::Normal, Dict::array({"Vgw", "vgw"}), always("detaching"), {}, {}, {}, 0, ""},
        {"attached", Mode::Normal, kVGW, always("attached"), {}, {}, {}, 0, ""},
        {"detached", Mode::Normal, kVGW, always("detached"), {}, {}, {}, 0, ""},
        {"detaching in dry run", Mode::DryRun, kVGW, always("detaching"), {}, {}, {}, 0, ""},
        {"detaching for good", Mode::Normal, kVGW, always("detaching"), fourteen, {}, {}, 14, still},
        {"detached on the third try", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // The general reply says detached and the next two lines override lookups 1 and 2, so
             // the third try succeeds after two warnings and two waits.
             b.on("DescribeVpnGateways").reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detached"}})}));
             attachment(b, 1, "detaching");
             attachment(b, 2, "detaching");
         },
         {retried(still), retried(still)}, {}, {}, 2, ""},
        {"no gateway", Mode::Normal, kVGW,
         [](ScriptedBackend& b) { b.on("DescribeVpnGateways").reply(gateways({})); }, {}, {}, {}, 0, ""},
        // An old record of another VPC listed first does not end the wait early.
        {"this VPC's record, not the first", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // Reading the first record alone would find "detached" on the first lookup and return
             // without a wait. The one expected wait shows that the record of vpc-1 is the one
             // read.
             b.on("DescribeVpnGateways")
                 .reply(gateways({gateway("vgw-1", "available", {{"vpc-2", "detached"}, {"vpc-1", "detached"}})}));
             b.on("DescribeVpnGateways")
                 .onCall(1)
                 .reply(gateways({gateway("vgw-1", "available", {{"vpc-2", "detached"}, {"vpc-1", "detaching"}})}));
         },
         {retried(still)}, {}, {}, 1, ""},
        {"the first gateway is another VPC's now", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // "attaching" counts as belonging to the other VPC just as "attached" does. vgw-0 is
             // passed over with a warning, and vgw-1, already detached, ends the step without a
             // wait.
             b.on("DescribeVpnGateways")
                 .reply(gateways({gateway("vgw-0", "available", {{"vpc-1", "detached"}, {"vpc-2", "attaching"}}),
                                  gateway("vgw-1", "available", {{"vpc-1", "detached"}})}));
         },
         {{kWarning, "  **Alert** vgw-0 is attached to vpc-2, left as it is"}}, {}, {}, 0, ""},
    };
    for (const auto& c : cases) check(c, wait);
}

TEST_F(CleanUpVpn, DeleteTakesTheLastAvailableGatewayAndRetriesWhileItIsInUse) {
    const Line deleteLine{kInfo, "- Delete vgw-2 in vpc-1"};
    const Line retry{kInfo, "  **Retrying** to delete the vgw in next 60 sec.."};
    const std::string incorrect = refusal("IncorrectState", "DeleteVpnGateway");
    // Three gateways, of which the last listed is already being deleted. The choice is the last
    // available one, so vgw-2, neither the first match nor the last entry.
    auto two = [](ScriptedBackend& b) {
        b.on("DescribeVpnGateways")
            .reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detached"}}),
                             gateway("vgw-2", "available", {{"vpc-1", "detached"}}),
                             gateway("vgw-3", "deleting", {{"vpc-1", "detached"}})}));
        b.on("DeleteVpnGateway").reply(Dict::object());
    };
    // The good script runs first and the failure then replaces its reply for the same operation.
    // Both the script and the code are captured by copy, because the returned function outlives
    // this call.
    auto refusing = [two](std::string code) {
        return [two, code](ScriptedBackend& b) {
            two(b);
            b.on("DeleteVpnGateway").fail(code);
        };
    };
    // The modes differ in the record and in the call: report-only writes the record without
    // calling AWS, a dry run does neither, and with both on the dry run wins. The announcing line
    // is the same in all of them.
    const std::vector<Case> cases = {
        {"vgw is not VGW", Mode::Normal, Dict::array({"vgw"}), two, {}, {}, {}, 0, ""},
        {"no gateway listed", Mode::Normal, kVGW,
         [](ScriptedBackend& b) { b.on("DescribeVpnGateways").reply(gateways({})); }, {}, {}, {}, 0, ""},
        {"deleting and deleted only", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // Gateways that are listed but not available give the "not found" line, while an
             // empty listing in the case above gives no line at all.
             b.on("DescribeVpnGateways")
                 .reply(gateways({gateway("vgw-1", "deleting", {{"vpc-1", "detached"}}),
                                  gateway("vgw-2", "deleted", {{"vpc-1", "detached"}})}));
         },
         {{kInfo, "- VGW not found in vpc-1"}}, {}, {}, 0, ""},
        {"two available", Mode::Normal, kVGW, two, {deleteLine}, {"  deleted VGW: vgw-2"},
         {"DeleteVpnGateway vgw-2"}, 0, ""},
        {"dry run", Mode::DryRun, kVGW, two, {deleteLine}, {}, {}, 0, ""},
        {"report-only", Mode::ReportOnly, kVGW, two, {deleteLine}, {"  deleted VGW: vgw-2"}, {}, 0, ""},
        {"both modes", Mode::Both, kVGW, two, {deleteLine}, {}, {}, 0, ""},
        {"IncorrectState every time", Mode::Normal, kVGW, refusing("IncorrectState"), times(15, {deleteLine, retry}),
         {}, Texts(15, "DeleteVpnGateway vgw-2"), 14, incorrect},
        {"another code", Mode::Normal, kVGW, refusing("InvalidVpnGatewayID.NotFound"),
         {deleteLine, {kError, "  **Error** " + refusal("InvalidVpnGatewayID.NotFound", "DeleteVpnGateway")}}, {},
         {"DeleteVpnGateway vgw-2"}, 0, ""},
        {"the available one is another VPC's now", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // The warning takes the gateway out of the choice. Nothing available is left, so the
             // "not found" line follows it.
             b.on("DescribeVpnGateways")
                 .reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detached"}, {"vpc-3", "attached"}})}));
         },
         {{kWarning, "  **Alert** vgw-1 is attached to vpc-3, left as it is"}, {kInfo, "- VGW not found in vpc-1"}},
         {}, {}, 0, ""},
    };
    for (const auto& c : cases) check(c, removeGateway);
}

// A detached gateway stays "available" until it is deleted, and that is the state in which its
// interfaces are looked up.
void vifGateway(ScriptedBackend& b) {
    b.on("DescribeVpnGateways").reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detached"}})}));
    b.on("DeleteVirtualInterface").reply({{"virtualInterfaceState", "deleting"}});
}
// Gives reply 1 to the first lookup, reply 2 to the second and so on, and the last reply to that
// try and all later ones. Three replies thus set calls 1 and 2 and leave the third as the general
// answer. The list must not be empty, as its last element is read without a check.
std::function<void(ScriptedBackend&)> vifsOnTries(std::vector<Dict> replies) {
    return [replies](ScriptedBackend& b) {
        vifGateway(b);
        b.on("DescribeVirtualInterfaces").reply(replies.back());
        // Written as i + 1 < size() because size() - 1 is unsigned and would wrap round for an
        // empty list.
        for (size_t i = 0; i + 1 < replies.size(); ++i)
            b.on("DescribeVirtualInterfaces").onCall(static_cast<int>(i) + 1).reply(replies[i]);
    };
}

TEST_F(CleanUpVpn, VirtualInterfacesAreDeletedThenWaitedForUntilAllAreDeleted) {
    const Line header{kInfo, "- Discover VIF for vgw-1 in vpc-1"};
    const Line none{kInfo, "  No VIF found for vgw-1"};
    // Interface ids are shown as a quoted list in square brackets. The text serves both as the
    // warning before a wait and as the error after the last try.
    const std::string one = "  Deleting ['dxvif-1']", both = "  Deleting ['dxvif-1', 'dxvif-2']";
    const Dict allDeleted = vifs({vif("dxvif-1", "deleted"), vif("dxvif-2", "deleted")});
    const Dict upAndDown = vifs({vif("dxvif-1", "available"), vif("dxvif-2", "down")});
    Lines fourteen;
    for (int i = 0; i < 14; ++i) fourteen.push_back(retried(one));
    const Lines deletedLines = {{kInfo, "  dxvif-1 is deleted"}, {kInfo, "  dxvif-2 is deleted"}};
    const Texts twoRecords = {"  deleted VIF: dxvif-1", "  deleted VIF: dxvif-2"};
    // Each try looks the interfaces up afresh. While one is still deleting, the try waits and asks
    // for nothing, so an available one beside it gets no call in fifteen tries. With available and
    // down first, try 1 asks for both, try 2 sees them deleting and try 3 sees them deleted: two
    // waits. The header comes once, not once per try.
    const std::vector<Case> cases = {
        {"vgw is not VGW", Mode::Normal, Dict::array({"vgw"}), vifsOnTries({upAndDown}), {}, {}, {}, 0, ""},
        {"none at all", Mode::Normal, kVGW, vifsOnTries({vifs({})}), {header, none}, {}, {}, 0, ""},
        {"none on this gateway", Mode::Normal, kVGW,
         vifsOnTries({vifs({vif("dxvif-9", "available", "vgw-9"), vif("dxvif-8", "available", "")})}),
         {header, none}, {}, {}, 0, ""},
        {"all deleted", Mode::Normal, kVGW, vifsOnTries({allDeleted}), Lines{header} + deletedLines, {}, {}, 0, ""},
        {"one deleting, one available", Mode::Normal, kVGW,
         vifsOnTries({vifs({vif("dxvif-1", "deleting"), vif("dxvif-2", "available")})}), Lines{header} + fourteen,
         {}, {}, 14, one},
        {"one deleting, one available, dry run", Mode::DryRun, kVGW,
         vifsOnTries({vifs({vif("dxvif-1", "deleting"), vif("dxvif-2", "available")})}), {header, {kInfo, one}}, {},
         {}, 0, ""},
        {"available and down, then deleting, then deleted", Mode::Normal, kVGW,
         vifsOnTries({upAndDown, vifs({vif("dxvif-1", "deleting"), vif("dxvif-2", "deleting")}), allDeleted}),
         Lines{header, {kInfo, "  Delete dxvif-1"}, {kInfo, "  Delete dxvif-2"}, retried(both), retried(both)} +
             deletedLines,
         twoRecords, {"DeleteVirtualInterface dxvif-1", "DeleteVirtualInterface dxvif-2"}, 2, ""},
        {"one already deleted is not asked for again", Mode::Normal, kVGW,
         vifsOnTries({vifs({vif("dxvif-1", "deleted"), vif("dxvif-2", "available")}), allDeleted}),
         Lines{header, {kInfo, "  Delete dxvif-2"}, retried("  Deleting ['dxvif-2']")} + deletedLines,
         {"  deleted VIF: dxvif-2"}, {"DeleteVirtualInterface dxvif-2"}, 1, ""},
        // The resource log names an interface once, and only once its deletion was accepted.
        {"a refused deletion, accepted on the next try", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // The first try is refused, which makes a warning with the AWS text but no record.
             // The second finds the interface still available, asks again, writes the record and
             // waits. The third finds it deleted. That makes two calls, two waits and one record.
             const Dict up = vifs({vif("dxvif-1", "available")});
             vifsOnTries({up, up, vifs({vif("dxvif-1", "deleted")})})(b);
             b.on("DeleteVirtualInterface").onCall(1).fail("DirectConnectServerException");
         },
         Lines{header, {kInfo, "  Delete dxvif-1"},
               retried(refusal("DirectConnectServerException", "DeleteVirtualInterface")), {kInfo, "  Delete dxvif-1"},
               retried(one), {kInfo, "  dxvif-1 is deleted"}},
         {"  deleted VIF: dxvif-1"}, {"DeleteVirtualInterface dxvif-1", "DeleteVirtualInterface dxvif-1"}, 2, ""},
        {"step 8 in dry run", Mode::DryRun, kVGW, vifsOnTries({upAndDown}),
         {header, {kInfo, "  Delete ['dxvif-1', 'dxvif-2']"}}, {}, {}, 0, ""},
        {"step 8 in report-only", Mode::ReportOnly, kVGW, vifsOnTries({upAndDown}), {header}, twoRecords, {}, 0, ""},
        {"no available gateway", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             // A gateway that is not available ends the step before the header, so its interfaces
             // are not looked up.
             b.on("DescribeVpnGateways").reply(gateways({gateway("vgw-1", "deleting", {{"vpc-1", "detached"}})}));
         },
         {}, {}, {}, 0, ""},
        // Its interfaces serve the other VPC now: not even looked at.
        {"the gateway is another VPC's now", Mode::Normal, kVGW,
         [](ScriptedBackend& b) {
             b.on("DescribeVpnGateways")
                 .reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detached"}, {"vpc-2", "attached"}})}));
         },
         {{kWarning, "  **Alert** vgw-1 is attached to vpc-2, left as it is"}}, {}, {}, 0, ""},
    };
    for (const auto& c : cases) check(c, removeVifs);
}

// The command's per-region order for two VPCs: connections, DEL_VIF back to NOT_YET,
// interfaces. The connections' header comes for the first VPC only, the interfaces' for each.
TEST_F(CleanUpVpn, TwoVpcsShowTheConnectionHeaderOnceAndTheVifHeaderEach) {
    // Each VPC gets its own replies, chosen by the exact filters of the call. The deleted vgw-0 is
    // listed first in both, so a step that took the first entry would name the wrong gateway in
    // its lines.
    for (const char* n : {"1", "2"}) {
        const std::string v = std::string("vpc-") + n, g = std::string("vgw-") + n;
        backend->on("DescribeVpnGateways")
            .where({{"Filters", Dict::array({{{"Name", "attachment.vpc-id"}, {"Values", Dict::array({v})}}})}})
            .reply(gateways({gateway("vgw-0", "deleted", {{v, "detached"}}), gateway(g, "available", {{v, "detached"}})}));
        backend->on("DescribeVpnConnections")
            .where({{"Filters", Dict::array({{{"Name", "vpn-gateway-id"}, {"Values", Dict::array({g})}}})}})
            .reply({{"VpnConnections", Dict::array({{{"VpnConnectionId", std::string("vpn-") + n}}})}});
    }
    backend->on("DeleteVpnConnection").reply(Dict::object());
    backend->on("DescribeVirtualInterfaces").reply(vifs({}));
    for (const char* v : {"vpc-1", "vpc-2"}) {
        const auto each = cloud::aws::resources::Ec2Resource(ec2).vpc(v);
        CleanUp::deleteVpnConnection(ec2, each, kVGW);
        // The first VPC's connections print their header and move the mark on, and this reset lets
        // the interface header print. The interface step moves the mark again, so the second VPC's
        // connections start without a header: "  Delete vpn-2" comes straight after the first
        // VPC's interface lines.
        CleanUp::DEL_VIF = CleanUp::NOT_YET;
        CleanUp::deleteVif(ec2, dc, each, kVGW);
    }
    EXPECT_EQ(texts(), (Texts{"- Discover VPN connections for vgw-1 in vpc-1", "  Delete vpn-1",
                              "- Discover VIF for vgw-1 in vpc-1", "  No VIF found for vgw-1", "  Delete vpn-2",
                              "- Discover VIF for vgw-2 in vpc-2", "  No VIF found for vgw-2"}));
    EXPECT_EQ(changesIn(*backend), (Texts{"DeleteVpnConnection vpn-1", "DeleteVpnConnection vpn-2"}));
}

TEST_F(CleanUpVpn, VpnConnectionsGoOutsideBothModesOnly) {
    backend->on("DescribeVpnGateways").reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detached"}})}));
    // vpn-1 is listed as deleted and is still expected in the lines and in the calls, because this
    // step does not sort connections by their state.
    backend->on("DescribeVpnConnections")
        .reply({{"VpnConnections", Dict::array({{{"VpnConnectionId", "vpn-1"}, {"State", "deleted"}},
                                                {{"VpnConnectionId", "vpn-2"}, {"State", "available"}}})}});
    backend->on("DeleteVpnConnection").reply(Dict::object());
    struct ModeCase {
        Mode mode;
        Texts changes;
    };
    // The lines are the same in all three modes, so the calls to AWS are what tells them apart.
    for (const auto& c : std::vector<ModeCase>{{Mode::Normal, {"DeleteVpnConnection vpn-1", "DeleteVpnConnection vpn-2"}},
                                               {Mode::DryRun, {}},
                                               {Mode::ReportOnly, {}}}) {
        SCOPED_TRACE(nameOf(c.mode));
        resetModes();
        // Forgets the recorded calls but keeps the scripted replies, which is why the rounds need
        // no new script.
        backend->clearCalls();
        setMode(c.mode);
        CleanUp::deleteVpnConnection(ec2, vpc, kVGW);
        EXPECT_EQ(texts(), (Texts{"- Discover VPN connections for vgw-1 in vpc-1", "  Delete vpn-1", "  Delete vpn-2"}));
        // Unlike gateways and interfaces, connections leave no entry in the resource log, even
        // when they are really deleted.
        EXPECT_TRUE(records().empty());
        EXPECT_EQ(changesIn(*backend), c.changes);
    }
    // The gateway serves another VPC now: its connections stay, unlisted.
    resetModes();
    backend->clearCalls();
    // A later reply for the same operation replaces the earlier one. The record of vpc-2 now
    // stands before that of vpc-1.
    backend->on("DescribeVpnGateways")
        .reply(gateways({gateway("vgw-1", "available", {{"vpc-2", "attached"}, {"vpc-1", "detached"}})}));
    CleanUp::deleteVpnConnection(ec2, vpc, kVGW);
    EXPECT_EQ(lines(), (Lines{{kWarning, "  **Alert** vgw-1 is attached to vpc-2, left as it is"}}));
    EXPECT_EQ(backend->operations(), (Texts{"DescribeVpnGateways"}));
    // A skipped gateway prints no header and leaves the mark alone, so the next VPC with
    // connections still gets its header.
    EXPECT_EQ(CleanUp::DEL_VIF, CleanUp::NOT_YET);

    // No connections: the line that says so; the header only while DEL_VIF is NOT_YET.
    backend->on("DescribeVpnGateways").reply(gateways({gateway("vgw-1", "available", {{"vpc-1", "detached"}})}));
    resetModes();
    backend->on("DescribeVpnConnections").reply({{"VpnConnections", Dict::array()}});
    // Stands for an earlier VPC that has already shown the header. It is set after resetModes, so
    // that the reset cannot undo it.
    CleanUp::DEL_VIF = CleanUp::DONE;
    CleanUp::deleteVpnConnection(ec2, vpc, kVGW);
    EXPECT_EQ(texts(), (Texts{"  No VPN connections found for vgw-1"}));
}

}  // namespace
}  // namespace kelvo::cleanup_testing
