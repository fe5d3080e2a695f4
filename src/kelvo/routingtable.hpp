// One AWS route table as the migration copies it: kept routes, findings, Terraform forms.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/ipnet.hpp"
#include "base/value.hpp"
#include "kelvo/res/SubnetAzRecord.hpp"
#include "kelvo/route.hpp"

namespace kelvo {

// The upper-cased last character of a zone name (us-east-1b gives "B"); "" for "".
std::string zoneLetter(const std::string& az);

class RoutingTable {
public:
    // tags: AWS tag maps ({"Key": ..., "Value": ...}). Each Name tag's value gets the prefix
    // "norvalis-"; a table without one gets the Name "norvalis-" last.
    RoutingTable(std::string id, const base::Dict& tags, bool isFilter = true);

    const std::string& getId() const;
    // The first Name tag's value; nullopt when there is none.
    std::optional<std::string> getName() const;
    void setName(const std::string& name);  // every Name tag, no prefix added
    void setAz(const std::string& az);
    // true also names an unnamed table "norvalis-main"; false keeps the name.
    void setMain(bool isMain);
    bool isMain() const;
    bool isCtrlManaged() const;
    void setSubnetAzRecords(std::vector<res::SubnetAzRecord> records);
    const std::vector<res::SubnetAzRecord>& getSubnetAzRecords() const;
    // Take the VPC option's value when the option map has it.
    void setFilterVgwRoutes(const base::Dict& vpcYaml);
    void setFilterTgwRoutes(const base::Dict& vpcYaml);
    // Parse each CIDR strictly (ValueError naming it); IPv4 and IPv6 alike.
    void addFilters(const std::vector<std::string>& cidrs);
    void addExpectedCidrs(const std::vector<std::string>& cidrs);
    void addKnownTgwId(const std::string& tgwId);
    // Appends each tag whose key the table did not have at construction.
    void addAdditonalTags(const base::Dict& tagList);
    void setEnableEgress();
    void setSpokeRtb();
    bool isSpokeRtb() const;
    bool isPublic() const;
    bool isAccessInternalNetwork() const;
    bool isAccessNatGw() const;
    bool hasQuadZeroNonIgw() const;
    bool hasRfc1918Route() const;

    // Counts, flags and, when the rules keep it, stores the route as "route_<n>".
    bool add(Route route);
    // Whether a route is to be dropped from the copy; may set hasRfc1918 and quadZeroNonIgw.
    bool isFilterRoute(const std::string& dest, const std::string& target);
    // a inside b; TypeError for networks of different versions.
    static bool _is_subnet_of(const base::ipnet::Network& a, const base::ipnet::Network& b);
    bool isRfc1918(const base::ipnet::Network& ipn) const;
    bool isRfc1918SubetMatch(const std::string& ip) const;
    bool isRfc1918ExactMatch(const std::string& ip) const;
    bool isQuadZeroExactMatch(const std::string& ip) const;
    bool isQuadZeroNonIgw(const std::string& dest, const std::string& target) const;
    // A filter network of the other IP version never contains the network.
    bool isInFilterCidrRange(const base::ipnet::Network& ipn) const;
    bool isInExpectedCidrRange(const std::string& ip) const;

    // The table's entry of the route_tables_<vpc id> map; every line starts with ident blanks.
    void toHcl(std::ostream& outfile, int ident) const;
    base::Dict toDict() const;
    base::Dict routeDict() const;
    // "org_<id>", with "_<zone letter>" for a per-zone copy.
    std::string entryKey() const;

    std::string id;
    base::Dict tags;  // list of {"Key", "Value"}
    std::string knownTgwId;
    int staticRouteCount = 0;
    std::vector<std::string> tagKeyList;
    std::vector<std::pair<std::string, Route>> routes;  // in the order kept
    int count = 0;
    std::vector<std::string> rfcCidrs;
    std::vector<base::ipnet::Network> rfcCidrNetworks;
    std::vector<base::ipnet::Network> ipv4Cidrs;
    std::vector<base::ipnet::Network> expectedIpv4Cidrs;
    std::string main = "False";  // "True" or "False", as written into Terraform
    bool isFilter;
    bool publicTable = false;
    bool accessInternalNetwork = false;
    bool accessNatGw = false;
    bool quadZeroNonIgw = false;
    bool hasRfc1918 = false;
    bool ctrl_managed = true;
    bool enableEgress = false;
    bool spokeRtb = false;
    bool isFilterVgwRoutes = true;
    bool isFilterTgwRoutes = true;
    std::vector<res::SubnetAzRecord> subnetAzRecords;
    std::optional<std::string> az;

private:
    base::Dict routesDict() const;
};

}  // namespace kelvo
