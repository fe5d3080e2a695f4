// The account-folder command kelvo.tfhelper: sets VPC files aside before a Terraform destroy,
// deletes them after it or takes the marks off again, and can first fetch the account folders
// from the backup bucket; also the internet-gateway line toggles of VPC files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.hpp"
#include "base/value.hpp"

namespace kelvo::_tfassist {

// The command body. argv holds the program name first; returns the exit status: 0, 40 when an
// error line was logged, 1 on an early stop (also through base::Exit{1}). Usage errors end it
// with base::Exit{2}, -h with base::Exit{0}.
int main(const std::vector<std::string>& argv);

// Logs the usage lines at ERROR and ends the command with base::Exit{1}.
[[noreturn]] void usage();

// The command's option parser.
base::cmdline::Parser makeParser();

// The destroy markers of one account folder. A VPC is selected by listVpcs; vpcId none selects
// every VPC of the account. A rename onto an existing entry is refused with an error line and
// that VPC's files stay as they are. Each reads the process-wide dry-run flag before each change.
void pre_destroy(const base::Dict& account, const std::string& target_location, const base::Dict& args);
void post_destory(const base::Dict& account, const std::string& target_location,
                  const std::optional<std::string>& vpcId);
void restore(const base::Dict& account, const std::string& target_location,
             const std::optional<std::string>& vpcId);

// True while the VPC file's switch_traffic line still sets it to false; the rule is Common's.
bool isBeforeSwitchTraffic(const std::string& fname);

// The VPC file stems "aws-<region>-<vpc_id>" of the account in YAML order; with vpcId only the
// first VPC that has it (none when no VPC has it).
std::vector<std::string> listVpcs(const base::Dict& account, const std::optional<std::string>& vpcId);
std::string removeprefix(const std::string& str, const std::string& prefix);
std::string removesuffix(const std::string& str, const std::string& suffix);

// In the working folder: cigwid keeps each VPC file "aws-*.tf" as "<name>.igwid" and writes it
// anew with its igw_id lines commented out; rigwid renames every saved copy back.
void cigwid();
void rigwid();

// Tests only: every process-wide state the command uses back to start-up.
void resetForTest();

}  // namespace kelvo::_tfassist
