// Process-wide state of the AWS commands: the account folders, the dry-run flag and the
// endpoint types of the region in work.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"

namespace kelvo::res {

// The account folder in work and its temporary folder: "tmp", or "tmp/<id>" with an id.
class AccountFolders {
public:
    // An id that is not one plain path component is a ValueError and changes nothing.
    void setup(const std::string& target_location, const std::optional<std::string>& id);
    const std::string& accountPath() const { return accountPath_; }
    // Without a trailing separator.
    std::string tmpPath() const { return accountPath_ + "/" + relativeTmpPath_; }
    const std::string& relativeTmpPath() const { return relativeTmpPath_; }

private:
    std::string accountPath_;
    std::string relativeTmpPath_ = "tmp";
};

class Globals {
public:
    Globals() = delete;

    // target_location is "<terraform_output>/<account id>"; the temporary folder is its "tmp",
    // or "tmp/<id>" when the run has a temporary-folder id. An id that is not one plain path
    // component is a ValueError and changes nothing.
    static void setupAccountPath(const std::string& target_location, const std::optional<std::string>& id);
    static const std::string& getAccountPath();
    // The temporary folder, without a trailing separator.
    static std::string getTmpPath();
    // The same folder relative to the account folder.
    static const std::string& getRelativeTmpPath();

    static void setDryRun(bool flag);
    static bool getDryRun();

    // VPC endpoint id to its VpcEndpointType, for the region in work.
    static void setEndPointTypeMap(const base::Dict& map);
    // The type of that endpoint; none for an endpoint the map does not hold.
    static std::optional<std::string> getEndPointType(const std::string& endpointId);

    // ValueError unless name is one plain path component: files and folders named from the
    // YAML or the cloud stay inside their folder.
    static void checkPlainName(const std::string& what, const std::string& name);

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    static inline AccountFolders folders_;
    static inline bool dryRun_ = false;
    static inline base::Dict endPointTypes_ = base::Dict::object();
};

}  // namespace kelvo::res
