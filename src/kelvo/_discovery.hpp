// The discovery command kelvo.discovery: reads the migration YAML, walks its accounts, regions
// and VPCs, logs the findings and writes each account's Terraform folder and discovery record.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"
#include "base/value.hpp"
#include "kelvo/res/Igw.hpp"
#include "kelvo/res/VpcCidrRecord.hpp"

namespace kelvo::_discovery {

// The command body. argv holds the program name first; returns the exit status: 0, 40 when
// an error line was logged, 1 on an early stop. Usage errors end it with base::Exit{2}, -h
// with base::Exit{0}.
int main(const std::vector<std::string>& argv);

// Tests only: every process-wide state the command uses back to start-up, as for a new
// process (logging, paths, flags, contexts, exit status).
void resetForTest();

// The command's option parser.
base::cmdline::Parser makeParser();

// How list values reach the Terraform writer: the printed form with single quotes turned
// into double quotes (a list of texts becomes its JSON array, null becomes None).
std::string listText(const base::Dict& value);

// What the VPC file needs besides the VPC's options.
struct VpcFacts {
    std::string vpcId;
    std::string vpcName;
    std::string region;
    std::string regionAlias;
    const res::Igw* igw = nullptr;  // none when the VPC has no internet gateway
    const res::VpcCidrRecord* cidrs = nullptr;
};

// Whether vpcYaml holds what the apply of the VPC's files and switch traffic will look up and
// nothing before them would miss; each key missing gets an error line naming the VPC.
// gateways: the VPC's spoke gateways as their builder planned them (one empty record per zone
// where the VPC module plans them); vpcEntry: the VPC's entry in the YAML, whose spoke_gw_name
// tells a name left out from one refused as too long.
bool hasSettingsNeededLater(const std::string& vpcId, const base::Dict& vpcYaml, const base::Dict& gateways,
                            const base::Dict& vpcEntry);

// Adds the keys of the VPC file to vpcYaml (replacing gw_zones, eips and nrvs_subnets by
// their text forms). A missing option is a KeyError.
void addVpcFileKeys(base::Dict& vpcYaml, const VpcFacts& facts);

}  // namespace kelvo::_discovery
