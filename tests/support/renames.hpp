// Files renamed into a folder while a scope lives: the last step of every atomic write, so the
// count for one name is how often that file was written whole; and the files opened there, which
// for a file only ever replaced whole is how often it was read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class RenamesInto {
public:
    // With opens, the opens are counted too.
    explicit RenamesInto(const std::filesystem::path& folder, bool opens = false);
    ~RenamesInto();
    RenamesInto(const RenamesInto&) = delete;
    RenamesInto& operator=(const RenamesInto&) = delete;

    // How many renames onto name the folder saw since the scope began.
    int count(const std::string& name);
    // How many times a file of that name was opened there since the scope began (watched with
    // opens).
    int opens(const std::string& name);

private:
    void readEvents();

    int fd_;
    std::vector<std::string> names_;   // renamed onto, in order
    std::vector<std::string> opened_;  // opened, in order
};

}  // namespace testsupport
