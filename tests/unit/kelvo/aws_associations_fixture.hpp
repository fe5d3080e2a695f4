// Shared by the association switch tests: an account folder for the Terraform writer with a
// discovery record, and the association records the writer was handed, read back.
#pragma once

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "kelvo/res/Globals.hpp"
#include "kelvo/terraform.hpp"
#include "support/tempdir.hpp"

namespace kelvo::testing {

class AccountFolder {
public:
    AccountFolder() {
        res::Globals::resetForTest();
        Terraform::resetForTest();
        res::Globals::setupAccountPath(dir_.file("111122223333"), std::nullopt);
        Terraform::setupAccountPath();
        startVpcFile(vpcId_);
    }
    ~AccountFolder() {
        Terraform::resetForTest();
        res::Globals::resetForTest();
    }
    AccountFolder(const AccountFolder&) = delete;
    AccountFolder& operator=(const AccountFolder&) = delete;

    void storeDiscovery(const base::Dict& info) const { Terraform::storeDiscoveryInfo(info); }

    // The VPC file the association records go to, empty.
    void startVpcFile(const std::string& vpcId) {
        vpcId_ = vpcId;
        std::ofstream out(vpcFile());
    }

    // One text per association resource, in file order: "<type> <name>: <attr>=<value>, ...".
    std::vector<std::string> records() const {
        std::ifstream in(vpcFile());
        std::vector<std::string> out;
        static const std::regex head(R"re(^resource "([^"]+)" "([^"]+)" \{$)re");
        static const std::regex attribute(R"re(^\s+(\w+)\s*=\s*(.*)$)re");
        std::smatch m;
        for (std::string line; std::getline(in, line);) {
            if (std::regex_match(line, m, head)) {
                out.push_back(m[1].str() + " " + m[2].str() + ":");
            } else if (std::regex_match(line, m, attribute) && !out.empty()) {
                out.back() += (out.back().ends_with(":") ? " " : ", ") + m[1].str() + "=" + m[2].str();
            }
        }
        return out;
    }

private:
    std::string vpcFile() const { return dir_.file("111122223333/aws-us-east-1-" + vpcId_ + ".tf"); }

    testsupport::TempDir dir_;
    std::string vpcId_ = "vpc-1";
};

// {"subnetId", "az", "explicit_association"}
inline base::Dict azRecord(const std::string& subnet, const std::string& az, bool explicitAssociation) {
    return {{"subnetId", subnet}, {"az", az}, {"explicit_association", explicitAssociation}};
}

}  // namespace kelvo::testing
