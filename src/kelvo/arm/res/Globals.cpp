// Process-wide state of the Azure commands.
#include "kelvo/arm/res/Globals.hpp"

namespace kelvo::arm::res {

// Plain accessors over static state that the Azure commands share, plus a reset of all of it for
// tests.
void Globals::setRevert(bool flag) { revert_ = flag; }

bool Globals::getRevert() { return revert_; }

void Globals::setDryRun(bool flag) { dryRun_ = flag; }

bool Globals::getDryRun() { return dryRun_; }

void Globals::setRevertInfo(const base::Dict& revertInfo) { revertInfo_ = revertInfo; }

const base::Dict& Globals::getRevertInfo() { return revertInfo_; }

void Globals::resetForTest() {
    folders_ = kelvo::res::AccountFolders();
    revert_ = false;
    dryRun_ = false;
    revertInfo_ = nullptr;
    CID.clear();
    api_ep_url.clear();
    // Only the pointer is dropped; the dictionary belongs to the caller and keeps its content.
    yaml = nullptr;
}

}  // namespace kelvo::arm::res
