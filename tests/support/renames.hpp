// Files renamed into a folder while a scope lives: the last step of every atomic write, so the
// count for one name is how often that file was written whole.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class RenamesInto {
public:
    explicit RenamesInto(const std::filesystem::path& folder);
    ~RenamesInto();
    RenamesInto(const RenamesInto&) = delete;
    RenamesInto& operator=(const RenamesInto&) = delete;

    // How many renames onto name the folder saw since the scope began.
    int count(const std::string& name);

private:
    void readEvents();

    int fd_;
    std::vector<std::string> names_;  // renamed onto, in order
};

}  // namespace testsupport
