// The internet gateway attached to a VPC, and its lines of the Terraform import scripts.
#pragma once

#include <ostream>
#include <string>

#include "base/value.hpp"

namespace kelvo::res {

class Igw {
public:
    // igw: one entry of DescribeInternetGateways' InternetGateways list (an absent Tags list
    // counts as no tags; an absent InternetGatewayId is a KeyError).
    Igw(const base::Dict& igw, const std::string& vpcId);

    // Writes the import line and logs it on the per-VPC resource log "res". ident has no
    // effect: script lines carry no indentation. Throws ValueError, writing nothing, when
    // an id is not of the AWS form, since the line is run by a shell.
    void toTfImport(std::ostream& outfile, int ident = 0) const;
    void toUndoTfImport(std::ostream& outfile, int ident = 0) const;

    base::Dict tags;  // Key -> Value, in list order; a repeated key keeps the later value
    std::string vpcId;
    std::string igwId;

private:
    void checkIds() const;
};

}  // namespace kelvo::res
