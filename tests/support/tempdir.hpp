// A throw-away folder for tests that write files; removed with everything in it.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // The whole content of path() + "/" + name; empty when the file does not exist.
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace testsupport
