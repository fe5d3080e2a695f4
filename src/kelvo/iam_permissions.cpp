// The IAM policy editor: adds or removes one permission statement (by its Sid) of the managed
// policy "norvalis-app-policy" of an account, each edit a new default policy version.
#include "kelvo/iam_permissions.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "kelvo/commonkit.hpp"

namespace kelvo::iam_permissions {
namespace {

using base::Dict;

const char* const kPolicyName = "norvalis-app-policy";

base::log::Logger& logger() { return base::log::getLogger("kelvo.iam_permissions"); }

std::string policyText(const Dict& policy) {
    return fmt::format("policy {} (default version {})", base::textForm(base::at(policy, "Arn")),
                       base::textForm(base::at(policy, "DefaultVersionId")));
}

std::string versionText(const std::string& arn, const Dict& version) {
    return fmt::format("version {} of {}", base::textForm(base::at(version, "VersionId")), arn);
}

// Null stands for a statement that is not an object or has no Sid, and null equals null, so a
// search for a null Sid finds the first statement without one.
Dict sidOf(const Dict& statement) { return statement.is_object() ? statement.value("Sid", Dict()) : Dict(); }

// The position of the first statement of the document whose Sid equals sid.
std::optional<std::size_t> statementWithSid(const Dict& document, const Dict& sid) {
    // The index counts from zero and is only good for this document while its statements stay
    // unchanged: with Sids "A" and "B", a search for "B" gives 1.
    const Dict& statements = base::at(document, "Statement");
    for (std::size_t i = 0; i < statements.size(); ++i)
        if (sidOf(statements[i]) == sid) return i;
    return std::nullopt;
}

// The version number of "v<n>"; versions created later have larger numbers.
long versionNumber(const Dict& version) {
    // "v12" gives 12. Comparing numbers puts v9 before v10, which a comparison of the text would
    // reverse. An id with no number after its first character gives 0 instead of an exception.
    const std::string id = base::textForm(base::at(version, "VersionId"));
    try {
        return id.size() > 1 ? std::stol(id.substr(1)) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// The oldest version that is not the default: the earliest CreateDate, ties by version number.
const Dict* oldestNonDefault(const Dict& versions, const std::string& defaultId) {
    // The result points into versions, so the caller has to keep that array alive and unchanged
    // while using it. It is null when no version other than the default exists.
    const Dict* oldest = nullptr;
    for (const Dict& version : versions) {
        // Either sign of being the default is enough to exclude a version, since IAM refuses to
        // delete the default one.
        if (base::textForm(base::at(version, "VersionId")) == defaultId ||
            base::isTrue(version.value("IsDefaultVersion", Dict(false))))
            continue;
        // Dates are compared as text, which follows time as long as they share one format with the
        // largest unit first, as ISO 8601 does.
        const auto key = [](const Dict& v) { return std::make_tuple(base::textForm(v.value("CreateDate", Dict(""))), versionNumber(v)); };
        if (oldest == nullptr || key(version) < key(*oldest)) oldest = &version;
    }
    return oldest;
}

// Gathers the pages into one array, so that makeRoom counts and compares the versions of the whole
// policy and not of a single page.
Dict allVersions(cloud::aws::Client& iam, const std::string& arn) {
    Dict versions = Dict::array();
    iam.paginate("ListPolicyVersions", {{"PolicyArn", arn}}, [&](const Dict& page) {
        for (const Dict& version : base::at(page, "Versions")) versions.push_back(version);
        return true;
    });
    return versions;
}

}  // namespace

IAMService::IAMService(Dict account) : _account(std::move(account)) {}

// Fetches new temporary credentials on each call, unlike iam_resource.
cloud::aws::Client IAMService::iam_client() const {
    return Common::get_iam_client(Common::get_temp_creds_for_account(Common::get_role_arn(_account)));
}

cloud::aws::Client IAMService::iam_resource() {
    // The credentials from the first call are kept in _session, so later edits through the same
    // object build their client without fetching them again.
    if (!_session) _session = Common::get_temp_creds_for_account(Common::get_role_arn(_account));
    return Common::get_iam_client(*_session);
}

std::string IAMService::_policy_arn() const {
    // The account id 123456789012 gives "arn:aws:iam::123456789012:policy/norvalis-app-policy".
    return fmt::format("arn:aws:iam::{}:policy/{}", base::textForm(base::at(_account, "account_id")), kPolicyName);
}

// Needs a version whose attributes hold the Document, as loadPolicy supplies; entries from
// ListPolicyVersions do not carry it.
bool IAMService::check_version_for_sid(const PolicyVersion& policy_version, const Dict& sid) {
    return statementWithSid(base::at(policy_version.attributes, "Document"), sid).has_value();
}

// Two calls are needed: GetPolicy names the default version but has no document, and
// GetPolicyVersion then reads the document of that version.
IAMService::Loaded IAMService::loadPolicy(cloud::aws::Client& iam) const {
    const std::string arn = _policy_arn();
    Loaded loaded;
    loaded.policy = base::at(iam.call("GetPolicy", {{"PolicyArn", arn}}), "Policy");
    logger().info("Found policy: " + policyText(loaded.policy));
    logger().debug(policyText(loaded.policy) + "\n" + base::jsonIndented(loaded.policy));
    const Dict version = base::at(iam.call("GetPolicyVersion", {{"PolicyArn", arn},
                                                                {"VersionId", base::at(loaded.policy, "DefaultVersionId")}}),
                                  "PolicyVersion");
    loaded.defaultVersion = {arn, base::textForm(base::at(version, "VersionId")), version};
    logger().info("Found default policy version: " + versionText(arn, version));
    logger().debug(versionText(arn, version) + "\n" + base::jsonIndented(version));
    return loaded;
}

// Returns true when a new version can be created. On false the policy is untouched and the refusal
// has been logged. The deleted argument is filled only when a version was removed to make room,
// and createInPlaceOf needs it to undo that.
bool IAMService::makeRoom(cloud::aws::Client& iam, const PolicyVersion& defaultVersion, bool delete_oldest,
                          const std::string& refusal, std::optional<DeletedVersion>& deleted) const {
    const std::string arn = _policy_arn();
    const Dict versions = allVersions(iam, arn);
    logger().debug("All Policy Versions:\n" + base::jsonIndented(versions));
    // Below the limit nothing has to go. At the limit, removing one version is enough for the one
    // about to be created.
    if (versions.size() < static_cast<std::size_t>(MAX_VERSIONS)) return true;
    logger().warning("Max number of policy versions exceeded.");
    if (!delete_oldest) {
        logger().error(refusal);
        return false;
    }
    // Points into versions, as does versionId below, so that array has to outlive the calls that
    // follow.
    const Dict* oldest = oldestNonDefault(versions, defaultVersion.version_id);
    if (oldest == nullptr) {  // IAM always has one default version, so this is a foreign answer
        logger().error(refusal);
        return false;
    }
    logger().info("Deleting oldest policy version: " + versionText(arn, *oldest));
    // IAM lists versions without their documents: read first, so a refused new version can
    // give the deleted one back.
    const Dict& versionId = base::at(*oldest, "VersionId");
    const Dict found = iam.call("GetPolicyVersion", {{"PolicyArn", arn}, {"VersionId", versionId}});
    deleted = DeletedVersion{base::textForm(versionId), base::at(base::at(found, "PolicyVersion"), "Document")};
    // If this call throws, the exception leaves the edit before createInPlaceOf is reached, so no
    // copy of a version that still exists is created.
    iam.call("DeletePolicyVersion", {{"PolicyArn", arn}, {"VersionId", versionId}});
    return true;
}

// AWS refuses a version beyond the limit, so the oldest goes before the new one is created; a
// refusal of the new one then costs no version: the deleted one comes back, as the newest.
PolicyVersion IAMService::createInPlaceOf(cloud::aws::Client& iam, const Dict& document,
                                          const std::optional<DeletedVersion>& deleted) const {
    try {
        return createVersion(iam, document);
    } catch (const std::exception& refused) {
        // Runs only when makeRoom removed a version; below the limit there is nothing to give
        // back.
        if (deleted) recreate(iam, *deleted, refused.what());
        // Passes on the original refusal. The recreate step catches its own standard exceptions,
        // so a second failure does not replace the first one.
        throw;
    }
}

// Puts the deleted document back under a new version id, since IAM does not reuse ids.
// SetAsDefault is false so that the current default, which the failed edit left in place, stays in
// force.
void IAMService::recreate(cloud::aws::Client& iam, const DeletedVersion& deleted, const std::string& cause) const {
    const std::string arn = _policy_arn();
    try {
        const Dict made = iam.call("CreatePolicyVersion", {{"PolicyArn", arn},
                                                           {"PolicyDocument", base::jsonCompact(deleted.document)},
                                                           {"SetAsDefault", false}});
        logger().error(fmt::format("Creating new version of {} failed ({}): deleted version {} re-created as {}", arn,
                                   cause, deleted.version_id,
                                   base::textForm(base::at(base::at(made, "PolicyVersion"), "VersionId"))));
    } catch (const std::exception& again) {
        // The document was held only in memory by now, so it is written to the log in full, from
        // which it can be restored by hand.
        logger().error(fmt::format(
            "Creating new version of {} failed ({}), and re-creating deleted version {} failed too ({}); its "
            "document: {}",
            arn, cause, deleted.version_id, again.what(), base::jsonCompact(deleted.document)));
    }
}

// The new version becomes the default at once, so the edited permissions take effect with this
// call and the former default remains as an ordinary version.
PolicyVersion IAMService::createVersion(cloud::aws::Client& iam, const Dict& document) const {
    const std::string arn = _policy_arn();
    logger().debug("New policy version document:\n" + base::jsonIndented(document));
    logger().info("Creating new version of " + arn);
    const Dict created = base::at(
        iam.call("CreatePolicyVersion",
                 {{"PolicyArn", arn}, {"PolicyDocument", base::jsonCompact(document)}, {"SetAsDefault", true}}),
        "PolicyVersion");
    // The attributes come from the create answer, in which IAM leaves out the document; a caller
    // that needs it has to read the version again.
    return {arn, base::textForm(base::at(created, "VersionId")), created};
}

// Changes the caller's permissions object as well: its Sid is set or erased to match what is sent.
// An empty result means that the Sid was already present or that no room could be made; a failed
// AWS call arrives as an exception.
std::optional<PolicyVersion> IAMService::add_permissions(Dict& permissions, const std::optional<std::string>& sid,
                                                         bool delete_oldest) {
    cloud::aws::Client iam = iam_resource();
    logger().debug(fmt::format("Add permissions with SID: '{}'\n{}", sid ? *sid : "None", base::jsonIndented(permissions)));
    const Loaded loaded = loadPolicy(iam);
    // A non-empty sid argument wins over the statement's own Sid: the argument "A" with a
    // statement Sid "B" is stored as "A". Without the argument the statement's Sid is used, which
    // may be null.
    const Dict resolved = sid && !sid->empty() ? Dict(*sid) : sidOf(permissions);
    // Checked before makeRoom, so a duplicate does not cost an old version.
    if (check_version_for_sid(loaded.defaultVersion, resolved)) {
        logger().warning("IAM Policy already exists with SID: " + base::textForm(resolved));
        return std::nullopt;
    }
    std::optional<DeletedVersion> deleted;
    if (!makeRoom(iam, loaded.defaultVersion, delete_oldest,
                  "Add permission failed: Max policies reached and deletion of oldest policy not enabled", deleted))
        return std::nullopt;
    // IAM refuses a "Sid" of null: a statement without one is sent without the key.
    if (resolved.is_null()) {
        permissions.erase("Sid");
    } else {
        permissions["Sid"] = resolved;
    }
    // A copy, so the loaded default version keeps its old document while the new statement is
    // added at the end.
    Dict document = base::at(loaded.defaultVersion.attributes, "Document");
    logger().debug("Previous policy version document:\n" + base::jsonIndented(document));
    base::at(document, "Statement").push_back(permissions);
    return createInPlaceOf(iam, document, deleted);
}

// Removes the first statement with this Sid from a copy of the default document and publishes the
// rest as the new default. A second statement with the same Sid would stay.
std::optional<PolicyVersion> IAMService::remove_permissions(const std::string& sid, bool delete_oldest) {
    cloud::aws::Client iam = iam_resource();
    logger().debug(fmt::format("Remove permissions with SID: '{}'", sid));
    const Loaded loaded = loadPolicy(iam);
    Dict document = base::at(loaded.defaultVersion.attributes, "Document");
    // Found before any version is deleted, so a refusal never costs a version.
    const auto position = statementWithSid(document, sid);
    if (!position) {
        logger().warning(fmt::format(
            "Permission removal failed: Default IAM Policy version does not contain permission statement with SID '{}'.",
            sid));
        return std::nullopt;
    }
    std::optional<DeletedVersion> deleted;
    if (!makeRoom(iam, loaded.defaultVersion, delete_oldest,
                  "Permission removal failed: Max policies reached and deletion of oldest policy not enabled", deleted))
        return std::nullopt;
    logger().debug("Previous policy version document:\n" + base::jsonIndented(document));
    Dict& statements = base::at(document, "Statement");
    // The position found earlier still holds because the document has not changed since; makeRoom
    // touches only the versions stored in IAM.
    statements.erase(statements.begin() + static_cast<std::ptrdiff_t>(*position));
    return createInPlaceOf(iam, document, deleted);
}

}  // namespace kelvo::iam_permissions
