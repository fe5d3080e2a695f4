// A terraform command for the association scripts' tests: put first on PATH, it keeps its
// state as a list of resource addresses in a file and answers the three calls the scripts and
// the undo runner make, as Terraform does: "import <address> <id>" adds the address (refused
// when the state holds it), "state rm <address>" removes it (refused when the state does not
// hold it), "state list [<address>]" prints what the state holds (of that address). Every call
// is recorded; a removal or the listing can be made to fail.
#pragma once

#include <string>
#include <vector>

#include "support/env.hpp"

namespace testsupport {

class FakeTerraform {
public:
    // Writes <folder>/bin/terraform, with an empty state and no call, and puts <folder>/bin
    // first on PATH in env.
    FakeTerraform(const std::string& folder, ScopedEnv& env);

    // The addresses the state holds, in the order they came.
    std::vector<std::string> state() const;
    void setState(const std::vector<std::string>& addresses) const;
    // Each call as its words joined by blanks ("state rm module.v.x[0]").
    std::vector<std::string> calls() const;
    // From now on the removal of that address is refused while the state keeps it, as a held
    // state lock refuses it; "" ends that.
    void refuseRemovalOf(const std::string& address) const;
    // From now on "state list" fails with that error on standard error, as it does while the
    // backend is not initialised or the state cannot be read; "" ends that.
    void refuseListing(const std::string& error) const;

private:
    std::string folder_;
};

}  // namespace testsupport
