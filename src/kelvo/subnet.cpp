// One AWS subnet brought under Terraform: its resource, import and undo-import lines.
#include "kelvo/subnet.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"
#include "base/shell.hpp"
#include "kelvo/core/basics.hpp"

namespace kelvo {
namespace {

// Holds what one DescribeSubnets entry says about a subnet and writes it out as an aws_subnet
// resource block, a terraform import line and a terraform state rm line. The constructor takes
// over the AWS fields; the public flag and the resource name come later through setters. The name
// has to be set before the writers run, since all three build on it. The resource name and the
// region are checked as identifiers when the block is written, and the AWS texts go out as quoted
// strings.
std::string requireIdentifier(const std::string& name, std::string_view what) {
    if (!base::hcl::isIdentifier(name)) {
        throw base::ValueError(fmt::format("not a usable Terraform {}: {}", what, base::jsonCompact(name)));
    }
    return name;
}

}  // namespace

Subnet::Subnet(const base::Dict& subnet, const base::Dict& regionInfo)
    : id(base::textForm(base::at(subnet, "SubnetId"))),
      vpcId(base::textForm(base::at(subnet, "VpcId"))),
      cidr(base::textForm(base::get(subnet, "CidrBlock", ""))),  // none for an IPv6-only subnet
      az(base::textForm(base::at(subnet, "AvailabilityZone"))),
      region(base::textForm(base::at(regionInfo, "region"))),
      mapPublicIpOnLaunch(base::isTrue(base::get(subnet, "MapPublicIpOnLaunch", false))),
      tags(base::get(subnet, "Tags", base::Dict::array())) {}

const std::string& Subnet::getId() const { return id; }

void Subnet::setPublic() { publicSubnet = true; }

bool Subnet::isPublic() const { return publicSubnet; }

void Subnet::setResourceName(const std::string& name) { resourceName = name; }

const std::string& Subnet::getResourceName() const { return resourceName; }

void Subnet::addAdditonalTags(const base::Dict& tagList) {
    for (const auto& tag : tagList) {
        const base::Dict& key = base::at(tag, "Key");
        // The check runs against the growing list, so a key repeated within tagList is added once,
        // with its first value. A tag the subnet already carries keeps its own value.
        const bool present = std::any_of(tags.begin(), tags.end(),
                                         [&](const base::Dict& own) { return base::at(own, "Key") == key; });
        if (!present) tags.push_back(tag);
    }
}

// The import lines and the block from toHcl rest on the same resourceName, so renaming the subnet
// between those calls would leave the import pointing at an address that has no block.
std::string Subnet::address() const { return "aws_subnet." + resourceName; }

void Subnet::toHcl(std::ostream& outfile, int ident) const {
    const std::string space(static_cast<std::size_t>(ident), ' ');
    // The whole block is collected in text first, so a name that fails the check throws while
    // outfile is still untouched.
    std::string text = fmt::format("{}resource \"aws_subnet\" {} {{\n", space,
                                   base::hcl::quote(requireIdentifier(resourceName, "resource name")));
    // The provider is a bare reference and not a string, which is why region has to pass the
    // identifier check before it becomes an alias.
    text += fmt::format("{}  provider                = aws.{}\n", space,
                        core::regionAlias(requireIdentifier(region, "provider region")));
    text += fmt::format("{}  vpc_id                  = {}\n", space, base::hcl::quote(vpcId));
    text += fmt::format("{}  cidr_block              = {}\n", space, base::hcl::quote(cidr));
    text += fmt::format("{}  availability_zone       = {}\n", space, base::hcl::quote(az));
    text += fmt::format("{}  map_public_ip_on_launch = {}\n", space, mapPublicIpOnLaunch ? "true" : "false");
    text += fmt::format("{}  tags = {{\n", space);
    for (const auto& tag : tags) {
        // AWS reserves these; Terraform could only fail trying to set them.
        if (base::textForm(base::at(tag, "Key")).starts_with("aws:")) continue;
        text += fmt::format("{}    {} = {}\n", space, base::hcl::quote(base::textForm(base::at(tag, "Key"))),
                            base::hcl::quote(base::textForm(base::at(tag, "Value"))));
    }
    text += fmt::format("{}  }}\n{}}}\n", space, space);
    outfile << text;
}

void Subnet::toTfImport(std::ostream& outfile, int /*ident*/) const {
    outfile << fmt::format("terraform import {} {}\n", base::shell::quote(address()), base::shell::quote(id));
}

void Subnet::toUndoTfImport(std::ostream& outfile, int /*ident*/) const {
    outfile << fmt::format("terraform state rm {}\n", base::shell::quote(address()));
}

}  // namespace kelvo
