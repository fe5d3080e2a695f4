/*
 * The bash script and the C++ methods meet only in small files in one folder: the script appends
 * to calls and edits state, while refuse and unlisted switch its failures on. The script reads
 * them afresh on each run, so a change made here takes effect at the next terraform call.
 */
#include "support/fake_terraform.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/textfile.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Addresses are compared as whole fixed lines (grep -xF), so the brackets in module.v.x[0] are not
// taken as a pattern.
const char* const kScript = R"sh(#!/bin/bash
state="$KELVO_FAKE_TF_DIR/state"
touch "$state"
echo "$*" >> "$KELVO_FAKE_TF_DIR/calls"
holds() { grep -qxF -- "$1" "$state"; }
case "$1 $2" in
  "import "*)
    if holds "$2"; then echo "Error: Resource already managed by Terraform" >&2; exit 1; fi
    echo "$2" >> "$state" ;;
  "state rm")
    if [ "$3" = "$(cat "$KELVO_FAKE_TF_DIR/refuse" 2>/dev/null)" ]; then
      echo "Error: Error acquiring the state lock" >&2; exit 1
    fi
    if ! holds "$3"; then echo "Error: Invalid target address" >&2; exit 1; fi
    grep -vxF -- "$3" "$state" > "$state.new"; mv "$state.new" "$state"
    echo "Removed $3" ;;
  "state list")
    if [ -s "$KELVO_FAKE_TF_DIR/unlisted" ]; then cat "$KELVO_FAKE_TF_DIR/unlisted" >&2; exit 1; fi
    if [ $# -ge 3 ]; then grep -xF -- "$3" "$state"; else cat "$state"; fi
    exit 0 ;;
  *) echo "Error: not a call of the scripts: $*" >&2; exit 1 ;;
esac
)sh";

std::vector<std::string> linesIn(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

FakeTerraform::FakeTerraform(const std::string& folder, ScopedEnv& env) : folder_(folder) {
    // Files left from an earlier use of the folder would otherwise show up as old state, calls or
    // refusals.
    for (const char* file : {"state", "calls", "refuse", "unlisted"}) fs::remove(folder + "/" + file);
    fs::create_directories(folder + "/bin");
    base::textfile::replace(folder + "/bin/terraform", kScript);
    fs::permissions(folder + "/bin/terraform", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env.set("PATH", folder + "/bin:" + (path ? path : "/usr/bin:/bin")).set("KELVO_FAKE_TF_DIR", folder);
}

std::vector<std::string> FakeTerraform::state() const { return linesIn(folder_ + "/state"); }

void FakeTerraform::setState(const std::vector<std::string>& addresses) const {
    std::string text;
    // Each address ends in a newline because the script appends imports with >>; without it the
    // next address would join the last line.
    for (const std::string& address : addresses) text += address + "\n";
    base::textfile::replace(folder_ + "/state", text);
}

std::vector<std::string> FakeTerraform::calls() const { return linesIn(folder_ + "/calls"); }

void FakeTerraform::refuseRemovalOf(const std::string& address) const {
    base::textfile::replace(folder_ + "/refuse", address);
}

void FakeTerraform::refuseListing(const std::string& error) const {
    // The script tests the file with -s, so ending the refusal needs a file of zero bytes; a lone
    // newline would keep listing failing.
    base::textfile::replace(folder_ + "/unlisted", error.empty() ? error : error + "\n");
}

}  // namespace testsupport
