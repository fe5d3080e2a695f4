// The EIP quota command kelvo.mgmt_quota: shows the EC2 Elastic IP quota of an account and
// region, the state of an increase request, and files a new increase request. Its lines go to
// the console only.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"
#include "base/value.hpp"

namespace kelvo::_quota_mgmt {

// The command body. argv holds the program name first; returns 0, or 40 when a step logged an
// error line. A failure before the steps (the role, the client) propagates and ends the run.
// Usage errors (a resource other than "eip" among them) end it with base::Exit{2}, -h with
// base::Exit{0}, both after the log files were opened in the working directory.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

// A quota value as the operator reads it: a whole number without ".0".
std::string valueText(const base::Dict& value);

// The number req_quota writes in decimal digits, with an optional fraction; ValueError
// otherwise (an increase to "0x10", "1e2", "inf" or "abc" is never sent).
double desiredValue(const std::string& req_quota);

}  // namespace kelvo::_quota_mgmt
