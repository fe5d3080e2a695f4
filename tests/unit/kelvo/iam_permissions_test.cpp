// The IAM policy editor on moto (policy versions, Sids, the version limit) and on the scripted
// backend (which calls an edit makes, how often the role is assumed, the document text sent).
#include "kelvo/iam_permissions.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "fakes/aws/pass_through.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "support/logcapture.hpp"
#include "support/moto/moto_server.hpp"
#include "support/world/world.hpp"

namespace kelvo::iam_permissions {
namespace {

using base::Dict;
using Lines = std::vector<std::pair<int, std::string>>;

// The service builds both ARNs from this account: the role to assume ends in role/kelvo-iam, and
// the policy ARN carries the same id as arn() below.
const Dict kAccount = {{"account_id", "123456789012"}, {"role_name", "kelvo-iam"}};

// A null sid leaves the Sid key out altogether; it is not stored as a null value.
Dict statement(const Dict& sid, const std::string& action) {
    Dict s = {{"Effect", "Allow"}, {"Action", action}, {"Resource", "*"}};
    if (!sid.is_null()) s["Sid"] = sid;
    return s;
}
Dict document(const std::vector<Dict>& statements) {
    // Starts as an array, so no statements still give an empty list and not null.
    Dict list = Dict::array();
    for (const Dict& s : statements) list.push_back(s);
    return {{"Version", "2012-10-17"}, {"Statement", list}};
}

// Fixture for the policy in moto. versions() and defaultDocument() read the result back with a
// client of their own, not through the service under test, so a check does not lean on the code it
// checks.
class IamMoto : public testsupport::moto::MotoTest {
protected:
    // The policy with these version documents, the default one marked by its position.
    void seed(const std::vector<Dict>& documents, std::size_t defaultAt) {
        Dict versions = Dict::array();
        // Moto numbers the versions in this order from v1, so five documents with defaultAt 4 make
        // v5 the default. A defaultAt past the end would mark none.
        for (std::size_t i = 0; i < documents.size(); ++i)
            versions.push_back({{"document", documents[i]}, {"default", i == defaultAt}});
        testsupport::world::seed({{"accounts", {{"main", {{"policies", {{"norvalis-app-policy", {{"versions", versions}}}}}}}}}});
    }
    static cloud::aws::Client iam() { return cloud::aws::Client("iam", ""); }
    static std::string arn() { return "arn:aws:iam::123456789012:policy/norvalis-app-policy"; }
    // Version id -> default flag, and the default version's document.
    static std::map<std::string, bool> versions() {
        // Sorted by id, so comparisons do not depend on the order of the reply.
        std::map<std::string, bool> ids;
        const Dict reply = iam().call("ListPolicyVersions", {{"PolicyArn", arn()}});
        for (const auto& v : reply["Versions"])
            ids[v["VersionId"]] = v["IsDefaultVersion"];
        return ids;
    }
    static Dict defaultDocument() {
        // GetPolicy names the default version but does not carry its document, so a second call is
        // needed.
        const auto policy = iam().call("GetPolicy", {{"PolicyArn", arn()}})["Policy"];
        return iam().call("GetPolicyVersion", {{"PolicyArn", arn()}, {"VersionId", policy["DefaultVersionId"]}})
            ["PolicyVersion"]["Document"];
    }
};

// IAM keeps at most five versions of a policy. With four the new one simply goes in; with five the
// edit is refused unless the caller allows a deletion. Version ids are not used again: once v1 is
// gone, the next is still v6.
TEST_F(IamMoto, RoomForANewVersion) {
    const Dict plain = document({statement("A", "s3:GetObject")});
    struct Case {
        std::string name;
        std::size_t count, defaultAt;
        bool deleteOldest;
        std::optional<std::string> created;
        std::map<std::string, bool> after;
    };
    const std::vector<Case> cases = {
        {"four versions", 4, 3, false, "v5", {{"v1", false}, {"v2", false}, {"v3", false}, {"v4", false}, {"v5", true}}},
        {"five, no deletion", 5, 4, false, std::nullopt,
         {{"v1", false}, {"v2", false}, {"v3", false}, {"v4", false}, {"v5", true}}},
        {"five, oldest deleted", 5, 4, true, "v6",
         {{"v2", false}, {"v3", false}, {"v4", false}, {"v5", false}, {"v6", true}}},
        // The oldest that is not the default goes, never the default itself.
        {"five, the first is the default", 5, 0, true, "v6",
         {{"v1", false}, {"v3", false}, {"v4", false}, {"v5", false}, {"v6", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh moto, or the version numbers would carry on from the case before
        // and v5 or v6 would not match.
        moto().reset();
        // The versions all hold the same document, so whichever is the default, the edit must give
        // statement A followed by B.
        seed(std::vector<Dict>(c.count, plain), c.defaultAt);
        testsupport::LogCapture log("kelvo.iam_permissions");
        Dict permissions = statement("B", "ec2:Describe*");
        const auto created = IAMService(kAccount).add_permissions(permissions, std::nullopt, c.deleteOldest);
        // Has to stop the test on a mismatch, because *c.created is read below and may be empty.
        ASSERT_EQ(created.has_value(), c.created.has_value());
        if (created) {
            EXPECT_EQ(created->version_id, *c.created);
            EXPECT_EQ(created->arn, arn());
            EXPECT_EQ(defaultDocument(), document({statement("A", "s3:GetObject"), statement("B", "ec2:Describe*")}));
        } else {
            Lines refusal;
            // Lines below WARNING are left out, so informational logging can change without
            // breaking this case; the order of warning and error still counts.
            for (const auto& line : log.lines())
                if (line.first >= base::log::WARNING) refusal.push_back(line);
            EXPECT_EQ(refusal, (Lines{{base::log::WARNING, "Max number of policy versions exceeded."},
                                      {base::log::ERROR, "Add permission failed: Max policies reached and deletion of "
                                                         "oldest policy not enabled"}}));
        }
        // Checked for refusals as well: they must leave the five versions and the default flag as
        // they were.
        EXPECT_EQ(versions(), c.after);
    }
}

// The Sid looked up in the default document is the argument if it is not empty, otherwise the
// statement's own. A match refuses the edit: B with the argument A is refused because A is held,
// although B is free. Two missing Sids match each other too and are reported as None.
TEST_F(IamMoto, TheSidThatDecides) {
    struct Case {
        std::string name;
        std::vector<Dict> statements;  // of the default version
        Dict permissions;
        std::optional<std::string> sid;
        Dict sent;  // the statement as appended; null: refused
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"own Sid", {statement("A", "s3:*")}, statement("B", "ec2:*"), std::nullopt, statement("B", "ec2:*"), ""},
        {"argument replaces the own Sid", {statement("A", "s3:*")}, statement("B", "ec2:*"), "C",
         statement("C", "ec2:*"), ""},
        {"empty argument counts as none", {statement("A", "s3:*")}, statement("B", "ec2:*"), "",
         statement("B", "ec2:*"), ""},
        {"own Sid already held", {statement("A", "s3:*")}, statement("A", "ec2:*"), std::nullopt, nullptr,
         "IAM Policy already exists with SID: A"},
        {"argument already held", {statement("A", "s3:*")}, statement("B", "ec2:*"), "A", nullptr,
         "IAM Policy already exists with SID: A"},
        {"no Sid at all: sent without one", {statement("A", "s3:*")}, statement(nullptr, "ec2:*"), std::nullopt,
         statement(nullptr, "ec2:*"), ""},
        {"no Sid while one without a Sid is held", {statement(nullptr, "s3:*")}, statement(nullptr, "ec2:*"),
         std::nullopt, nullptr, "IAM Policy already exists with SID: None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moto().reset();
        seed({document(c.statements)}, 0);
        // A copy, because add_permissions() writes the deciding Sid into the statement it is
        // given; c.permissions stays as the value from before the call.
        Dict permissions = c.permissions;
        testsupport::LogCapture log("kelvo.iam_permissions");
        const auto created = IAMService(kAccount).add_permissions(permissions, c.sid);
        EXPECT_EQ(created.has_value(), !c.sent.is_null());
        // Starts as the seeded statements and grows by one at the end when the edit is accepted,
        // so the last check serves both outcomes.
        std::vector<Dict> expected = c.statements;
        if (c.sent.is_null()) {
            EXPECT_EQ(permissions, c.permissions);  // the caller's statement untouched
            EXPECT_EQ(log.lines().back(), (std::pair<int, std::string>{base::log::WARNING, c.warning}));
            // Just the seeded v1: a refused edit must not create a version.
            EXPECT_EQ(versions().size(), 1u);
        } else {
            EXPECT_EQ(permissions, c.sent);
            expected.push_back(c.sent);
        }
        EXPECT_EQ(defaultDocument(), document(expected));
    }
}

TEST_F(IamMoto, RemovingAStatement) {
    struct Case {
        std::string name;
        std::vector<Dict> documents;  // the last is the default
        std::string sid;
        Dict after;  // the default document afterwards; null: refused
    };
    const std::vector<Case> cases = {
        {"one of two", {document({statement("A", "s3:*"), statement("B", "ec2:*")})}, "A",
         document({statement("B", "ec2:*")})},
        {"only an older version holds it", {document({statement("Z", "s3:*")}), document({statement("A", "s3:*")})},
         "Z", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moto().reset();
        // The last document becomes the default. In the second case that is v2 with A, so Z, held
        // by v1, is not found and the removal is refused.
        seed(c.documents, c.documents.size() - 1);
        testsupport::LogCapture log("kelvo.iam_permissions");
        const auto created = IAMService(kAccount).remove_permissions(c.sid);
        EXPECT_EQ(created.has_value(), !c.after.is_null());
        if (created) {
            EXPECT_EQ(defaultDocument(), c.after);
        } else {
            EXPECT_EQ(log.lines().back(),
                      (std::pair<int, std::string>{base::log::WARNING,
                                                   "Permission removal failed: Default IAM Policy version does not "
                                                   "contain permission statement with SID '" + c.sid + "'."}));
            // A refused removal must not add a version or delete one.
            EXPECT_EQ(versions().size(), c.documents.size());
        }
    }
}

// Moto behind a backend that records each call with its parameters and can hand out another
// default-version document than the one moto holds (IAM would not take it as a seed).
class Recorder : public fakes::aws::PassThrough {
public:
    // Records before it decides, so a refused create shows up in the lists although moto never
    // sees it. A shown document is put into the reply on its way back; what moto stores does not
    // change.
    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override {
        record(ctx.operation);
        calls.push_back({ctx.operation, params, ctx.credentials.accessKeyId});
        // Counts down with each refusal: at 2, the first two creates throw and a third would reach
        // moto.
        if (ctx.operation == "CreatePolicyVersion" && refusedCreates > 0) {
            --refusedCreates;
            throw cloud::aws::ClientError("MalformedPolicyDocument", "refused by the test", ctx.operation, 400);
        }
        Dict reply = forward(ctx, params);
        // Put in whichever version was asked for, so the fixture's own reads get it as well while
        // it is set.
        if (ctx.operation == "GetPolicyVersion" && shownDocument) reply["PolicyVersion"]["Document"] = *shownDocument;
        return reply;
    }
    struct Made {
        std::string operation;
        Dict params;
        std::string accessKeyId;
    };
    // Kept beside the operation names of the base class. The base's clear() does not know this
    // list, so a test that wants both empty clears both.
    std::vector<Made> calls;
    std::optional<Dict> shownDocument;
    int refusedCreates = 0;  // the next ones refused, before they reach moto
};

// IamMoto with the recorder between the clients and moto, for tests that look at which calls were
// made and with what parameters.
class IamCalls : public IamMoto {
protected:
    void SetUp() override {
        IamMoto::SetUp();
        seed({document({statement("A", "s3:*")})}, 0);
        // Set after the seed, so the recorder's lists begin with the calls of the test itself.
        cloud::aws::setBackendOverride(recorder_);
    }
    // Returns copies in the order the calls were made, refused ones included, so a result stays
    // valid while further calls are recorded.
    std::vector<Recorder::Made> callsTo(const std::string& operation) const {
        std::vector<Recorder::Made> made;
        for (const auto& call : recorder_->calls)
            if (call.operation == operation) made.push_back(call);
        return made;
    }

    // Declared before scoped_ and therefore destroyed after it, so the override is dropped before
    // the fixture lets go of the recorder.
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    fakes::aws::ScopedBackend scoped_{nullptr};  // drops the override at the end
};

// The two loads are the policy and its default version. A refusal is decided from these alone, so
// no listing, deletion or creation may follow, even when the removal is allowed to delete the
// oldest version. Each new IAMService assumes the role again, hence AssumeRole in both lists.
TEST_F(IamCalls, RefusalsStopAfterTheTwoLoads) {
    Dict held = statement("A", "ec2:*");
    EXPECT_FALSE(IAMService(kAccount).add_permissions(held));
    EXPECT_EQ(held, statement("A", "ec2:*"));
    EXPECT_EQ(recorder_->operations(), (std::vector<std::string>{"AssumeRole", "GetPolicy", "GetPolicyVersion"}));

    recorder_->clear();
    EXPECT_FALSE(IAMService(kAccount).remove_permissions("Q", true));
    EXPECT_EQ(recorder_->operations(), (std::vector<std::string>{"AssumeRole", "GetPolicy", "GetPolicyVersion"}));
    EXPECT_EQ(callsTo("GetPolicyVersion")[0].params, (Dict{{"PolicyArn", arn()}, {"VersionId", "v1"}}));
}

// At the limit the oldest version must go before IAM takes a new one; when IAM then refuses the
// new one, the deleted version is created again from its document, so the policy keeps it.
TEST_F(IamCalls, ARefusedNewVersionGivesTheDeletedOneBack) {
    struct Case {
        std::string name;
        int refused;                           // CreatePolicyVersion calls refused
        std::map<std::string, bool> after;     // version id -> default
        std::string line;                      // the error line
    };
    // The text that ClientError makes of the recorder's exception: the code in brackets, then the
    // operation, then the message.
    const std::string cause = "An error occurred (MalformedPolicyDocument) when calling the CreatePolicyVersion "
                              "operation: refused by the test";
    const Dict oldest = document({statement("A", "s3:*")});
    const std::vector<Case> cases = {
        {"re-created", 1, {{"v2", false}, {"v3", false}, {"v4", false}, {"v5", true}, {"v6", false}},
         "Creating new version of " + arn() + " failed (" + cause + "): deleted version v1 re-created as v6"},
        {"re-creation refused too", 2, {{"v2", false}, {"v3", false}, {"v4", false}, {"v5", true}},
         "Creating new version of " + arn() + " failed (" + cause + "), and re-creating deleted version v1 failed too (" +
             cause + "); its document: " + base::jsonCompact(oldest)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Adding and removing must recover alike: in both, the first create is the edit and the
        // second puts the deleted version back, so one table row serves for both.
        for (const bool adding : {true, false}) {
            moto().reset();
            std::vector<Dict> documents = {oldest};
            // Gives v2 to v5, each with a statement B, so that remove_permissions("B") finds it in
            // the default version v5. Only v1, the one to be deleted, lacks B and can be told
            // apart by that.
            for (const char* action : {"ec2:*", "iam:*", "sts:*", "kms:*"})
                documents.push_back(document({statement("A", "s3:*"), statement("B", action)}));
            seed(documents, 4);
            // Emptied after the seed, so the creates counted below are the service's own. For the
            // same reason the refusals are armed only now.
            recorder_->clear();
            recorder_->calls.clear();
            recorder_->refusedCreates = c.refused;
            testsupport::LogCapture log("kelvo.iam_permissions");
            Dict permissions = statement("C", "ec2:*");
            // The caller gets the exception even when the deleted version was restored, because
            // the edit itself has failed.
            EXPECT_THROW(adding ? IAMService(kAccount).add_permissions(permissions, std::nullopt, true)
                                : IAMService(kAccount).remove_permissions("B", true),
                         cloud::aws::ClientError);
            // With one refusal the restored document comes back as v6, not v1, and v5 stays the
            // default. With two, v1 is lost and four versions remain, which is why the error line
            // then carries the document.
            EXPECT_EQ(versions(), c.after);
            EXPECT_EQ(log.lines().back(), (std::pair<int, std::string>{base::log::ERROR, c.line}));
            const auto creates = callsTo("CreatePolicyVersion");
            // One create for the edit and one for the restoration; a refused restoration is not
            // tried again.
            ASSERT_EQ(creates.size(), 2u);
            // SetAsDefault is false here: the restored version is an old one and must not take the
            // default from v5.
            EXPECT_EQ(creates[1].params, (Dict{{"PolicyArn", arn()},
                                               {"PolicyDocument", base::jsonCompact(oldest)},
                                               {"SetAsDefault", false}}));
            // With two refusals there is no v6 to read.
            if (c.refused == 1) {
                EXPECT_EQ(iam().call("GetPolicyVersion", {{"PolicyArn", arn()}, {"VersionId", "v6"}})["PolicyVersion"]
                                    ["Document"],
                          oldest);
            }
        }
    }
}

// iam_resource() keeps its session, so two calls assume the role once. iam_client() assumes it at
// each call, which makes 1 + 2 = 3.
TEST_F(IamCalls, TheRoleIsAssumedOncePerSessionAndForEachClient) {
    IAMService service(kAccount);
    service.iam_resource();
    service.iam_resource();
    EXPECT_EQ(callsTo("AssumeRole").size(), 1u);
    service.iam_client();
    service.iam_client();
    EXPECT_EQ(callsTo("AssumeRole").size(), 3u);
    EXPECT_EQ(callsTo("AssumeRole")[0].params,
              (Dict{{"RoleArn", "arn:aws:iam::123456789012:role/kelvo-iam"}, {"RoleSessionName", "NorvalisMigration"}}));
    // Edits on one instance reuse its session.
    Dict permissions = statement("B", "ec2:*");
    ASSERT_TRUE(service.add_permissions(permissions));
    ASSERT_TRUE(service.remove_permissions("B"));
    // Still 3: the add and the removal assumed no further role.
    EXPECT_EQ(callsTo("AssumeRole").size(), 3u);
    // Checked first, since two empty keys would also pass the comparison that follows.
    EXPECT_FALSE(callsTo("CreatePolicyVersion")[0].accessKeyId.empty());
    EXPECT_EQ(callsTo("CreatePolicyVersion")[0].accessKeyId, callsTo("GetPolicy")[0].accessKeyId);
}

TEST_F(IamCalls, TheDocumentIsSentAsOneLineOfJsonInItsOwnOrder) {
    recorder_->shownDocument = Dict{{"Version", "2012-10-17"},
                                    {"Statement", Dict::array({{{"Sid", "A"}, {"Effect", "Allow"}, {"Action", "s3:*"}, {"Resource", "*"}}})},
                                    {"Id", "Zürich"}};
    Dict permissions = {{"Effect", "Deny"}, {"Action", {"iam:*", "sts:*"}}, {"Resource", "*"}, {"Sid", "Ünï"}};
    const auto created = IAMService(kAccount).add_permissions(permissions);
    ASSERT_TRUE(created);
    // Moto itself holds just the seeded v1, whatever document the recorder shows, so the new
    // version is v2.
    EXPECT_EQ(created->version_id, "v2");
    const auto calls = callsTo("CreatePolicyVersion");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params["PolicyDocument"].get<std::string>(),
              R"({"Version": "2012-10-17", "Statement": [{"Sid": "A", "Effect": "Allow", "Action": "s3:*", )"
              R"("Resource": "*"}, {"Effect": "Deny", "Action": ["iam:*", "sts:*"], "Resource": "*", )"
              R"("Sid": "\u00dcn\u00ef"}], "Id": "Z\u00fcrich"})");
    // An edit takes effect by becoming the default version.
    EXPECT_EQ(calls[0].params["SetAsDefault"], true);
}

// IAM refuses a document without statements; its answer reaches the caller.
TEST_F(IamMoto, RemovingTheOnlyStatementIsIamsToRefuse) {
    seed({document({statement("A", "s3:*")})}, 0);
    EXPECT_THROW(IAMService(kAccount).remove_permissions("A"), cloud::aws::ClientError);
    // The refused create leaves the default version as it was, with its statement.
    EXPECT_EQ(defaultDocument(), document({statement("A", "s3:*")}));
}

// From A, B, A the first A goes, and B, A remain in their order.
TEST_F(IamCalls, OnlyTheFirstOfTwoStatementsWithTheSidGoes) {
    recorder_->shownDocument = document({statement("A", "s3:*"), statement("B", "ec2:*"), statement("A", "iam:*")});
    ASSERT_TRUE(IAMService(kAccount).remove_permissions("A"));
    // The fixture reads through the recorder too; without this, defaultDocument() would return the
    // shown document and not the one the removal stored.
    recorder_->shownDocument.reset();
    EXPECT_EQ(defaultDocument(), document({statement("B", "ec2:*"), statement("A", "iam:*")}));
}

// The id may come as a number. 123456789012 does not fit into 32 bits, so a narrower conversion
// would spoil the ARN. Without an account id there is no ARN to build, and a KeyError results.
TEST(IamPolicyArn, FromTheAccountIdAsText) {
    EXPECT_EQ(IAMService(Dict{{"account_id", 123456789012}})._policy_arn(),
              "arn:aws:iam::123456789012:policy/norvalis-app-policy");
    EXPECT_THROW(IAMService(Dict::object())._policy_arn(), base::KeyError);
}

}  // namespace
}  // namespace kelvo::iam_permissions
