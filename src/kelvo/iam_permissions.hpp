// The IAM policy editor: adds or removes one permission statement (by its Sid) of the managed
// policy "norvalis-app-policy" of an account, each edit a new default policy version.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace kelvo::iam_permissions {

// From this many versions on, an edit needs room for a new one.
inline constexpr int MAX_VERSIONS = 5;

// The editor's own error type; its operations report refusals by result, not by raising it.
class IAMException : public std::exception {};

// A policy version: the policy's ARN, the version id and its attributes as IAM gave them
// (Document, VersionId, IsDefaultVersion, CreateDate).
struct PolicyVersion {
    std::string arn;
    std::string version_id;
    base::Dict attributes;
};

class IAMService {
public:
    // account: an account entry with account_id and role_name; no AWS call yet.
    explicit IAMService(base::Dict account);

    // A new IAM client on every call, the role assumed anew each time.
    cloud::aws::Client iam_client() const;
    // A new IAM client on the instance's one session: the role is assumed on the first call
    // only, and those credentials are never renewed.
    cloud::aws::Client iam_resource();
    // "arn:aws:iam::<account_id>:policy/norvalis-app-policy"; KeyError without account_id.
    std::string _policy_arn() const;

    // Whether the version's document has a statement whose Sid (null when it has none) equals sid.
    static bool check_version_for_sid(const PolicyVersion& policy_version, const base::Dict& sid);

    // Appends permissions (its "Sid" set to sid when that is given and not empty, else kept; a
    // statement without any Sid goes without the key) as a new default version and returns it.
    // None, with a log line, when the default version already holds that Sid or the policy has
    // MAX_VERSIONS versions and delete_oldest is false; with delete_oldest the oldest version
    // that is not the default goes first, and comes back from its document (as the newest
    // version, with an error line) when IAM refuses the new one. Errors of STS and IAM propagate.
    std::optional<PolicyVersion> add_permissions(base::Dict& permissions,
                                                 const std::optional<std::string>& sid = std::nullopt,
                                                 bool delete_oldest = false);
    // Removes the first statement with that Sid from the default version's document, as a new
    // default version. None, with a log line, when the default version has no such statement
    // (nothing is deleted then) or there is no room as for add_permissions; a deleted oldest
    // version comes back as there.
    std::optional<PolicyVersion> remove_permissions(const std::string& sid, bool delete_oldest = false);

private:
    struct Loaded {
        base::Dict policy;
        PolicyVersion defaultVersion;
    };
    // The version makeRoom deleted, kept to create it again.
    struct DeletedVersion {
        std::string version_id;
        base::Dict document;
    };
    Loaded loadPolicy(cloud::aws::Client& iam) const;
    bool makeRoom(cloud::aws::Client& iam, const PolicyVersion& defaultVersion, bool delete_oldest,
                  const std::string& refusal, std::optional<DeletedVersion>& deleted) const;
    PolicyVersion createVersion(cloud::aws::Client& iam, const base::Dict& document) const;
    PolicyVersion createInPlaceOf(cloud::aws::Client& iam, const base::Dict& document,
                                  const std::optional<DeletedVersion>& deleted) const;
    void recreate(cloud::aws::Client& iam, const DeletedVersion& deleted, const std::string& cause) const;

    base::Dict _account;
    std::optional<base::Dict> _session;  // the credentials record of iam_resource
};

}  // namespace kelvo::iam_permissions
