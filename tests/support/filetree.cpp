// Folders of generated files, read whole and held against their reviewed copies.
#include "support/filetree.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/hcl.hpp"

namespace fs = std::filesystem;

namespace testsupport {

// Loads a folder into a map keyed by path relative to its root, and compares two such maps in both
// directions. Missing, changed and extra files each give their own failure, and the checks are
// non-fatal, so one run reports them together.
FileTree fileTree(const fs::path& root) {
    FileTree files;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[fs::relative(e.path(), root).string()] = text.str();
    }
    return files;
}

void expectReviewedTerraform(const FileTree& files, const FileTree& reviewed) {
    // An empty reviewed tree, such as fileTree() gives for a folder that does not exist, would
    // leave the loop below with nothing to compare.
    EXPECT_FALSE(reviewed.empty());
    for (const auto& [name, text] : reviewed) {
        const auto it = files.find(name);
        if (it == files.end()) {
            ADD_FAILURE() << "missing " << name;
        } else {
            EXPECT_EQ(it->second, text) << name;
        }
    }
    for (const auto& [name, text] : files) {
        EXPECT_TRUE(reviewed.count(name)) << "unexpected " << name;
        if (name.ends_with(".tf") || name.ends_with(".tfvars")) {
            EXPECT_TRUE(isValidHcl2(text)) << name;
        }
    }
}

}  // namespace testsupport
