// One AWS subnet brought under Terraform: its resource, import and undo-import lines.
#pragma once

#include <ostream>
#include <string>

#include "base/value.hpp"

namespace kelvo {

class Subnet {
public:
    // subnet: one entry of DescribeSubnets' Subnets list; regionInfo: the YAML region entry
    // ("region" names the provider alias aws.<region> the resource uses).
    Subnet(const base::Dict& subnet, const base::Dict& regionInfo);

    const std::string& getId() const;
    void setPublic();
    bool isPublic() const;
    void setResourceName(const std::string& name);
    const std::string& getResourceName() const;
    // Appends each tag whose key the subnet does not carry yet.
    void addAdditonalTags(const base::Dict& tagList);

    // ValueError when the resource name or region cannot be Terraform names.
    void toHcl(std::ostream& outfile, int ident = 0) const;
    // Shell lines, every value quoted; ident has no effect on them.
    void toTfImport(std::ostream& outfile, int ident = 0) const;
    void toUndoTfImport(std::ostream& outfile, int ident = 0) const;

    std::string id;
    std::string vpcId;
    std::string cidr;
    std::string az;
    std::string region;
    bool mapPublicIpOnLaunch;
    base::Dict tags;  // list of {"Key", "Value"}, in AWS order
    bool publicSubnet = false;
    std::string resourceName;

private:
    std::string address() const;  // aws_subnet.<resource name>
};

}  // namespace kelvo
