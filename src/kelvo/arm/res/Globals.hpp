// Process-wide state of the Azure commands: the account folders of the subscription in work,
// the revert and dry-run flags, the controller session, the revert info and the VNet's options.
#pragma once

#include <optional>
#include <string>

#include "base/value.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo::arm::res {

class Globals {
public:
    Globals() = delete;

    // The subscription's account folder and its temporary folder, as kelvo::res::AccountFolders
    // lays them out (no id: plain "tmp", never a folder named "None").
    static void setupAccountPath(const std::string& target_location, const std::optional<std::string>& id) {
        folders_.setup(target_location, id);
    }
    static const std::string& getAccountPath() { return folders_.accountPath(); }
    static std::string getTmpPath() { return folders_.tmpPath(); }
    static const std::string& getRelativeTmpPath() { return folders_.relativeTmpPath(); }

    static void setRevert(bool flag);
    static bool getRevert();
    static void setDryRun(bool flag);
    static bool getDryRun();

    // The subscription's revert record.
    static void setRevertInfo(const base::Dict& revertInfo);
    static const base::Dict& getRevertInfo();

    // Controller session id and endpoint ("https://<address>/v1/api"), set after the login.
    static inline std::string CID;
    static inline std::string api_ep_url;
    // The option dictionary of the VNet in work: the caller's own, not a copy, so what a
    // library writes into it the command sees. Null until a VNet is in work.
    static inline base::Dict* yaml = nullptr;

    // Tests only: back to the state at start-up.
    static void resetForTest();

private:
    static inline kelvo::res::AccountFolders folders_;
    static inline bool revert_ = false;
    static inline bool dryRun_ = false;
    static inline base::Dict revertInfo_;
};

}  // namespace kelvo::arm::res
