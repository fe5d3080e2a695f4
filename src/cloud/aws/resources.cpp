// Object views over the AWS clients: the EC2 resource with its VPCs and what hangs off a VPC,
// and the S3 resource, each carrying its low-level client.
#include "cloud/aws/resources.hpp"

#include <fmt/format.h>

#include "cloud/aws/model.hpp"

namespace cloud::aws::resources {

// Turns the answers of EC2 Describe calls into objects that carry their own client, with one table
// row per kind supplying the operation and member names. Collections run through related() or
// straight into describeAll(), which gathers the pages, and as() then wraps the plain objects as
// Vpc or Subnet. An object made by id alone holds null data until data() or load() fetches it.
// Objects keep a pointer to their row, so the rows have static storage.
const Ec2Kind kVpc{"Vpc", "DescribeVpcs", "VpcIds", "Vpcs", "VpcId"};
const Ec2Kind kSubnet{"Subnet", "DescribeSubnets", "SubnetIds", "Subnets", "SubnetId"};
const Ec2Kind kRouteTable{"RouteTable", "DescribeRouteTables", "RouteTableIds", "RouteTables",
                          "RouteTableId"};
const Ec2Kind kNetworkInterface{"NetworkInterface", "DescribeNetworkInterfaces", "NetworkInterfaceIds",
                                "NetworkInterfaces", "NetworkInterfaceId"};
const Ec2Kind kVpcPeeringConnection{"VpcPeeringConnection", "DescribeVpcPeeringConnections",
                                    "VpcPeeringConnectionIds", "VpcPeeringConnections",
                                    "VpcPeeringConnectionId"};

namespace {

// Every element of the kind's list over all pages of the Describe answer.
std::vector<Ec2Object> describeAll(Client& client, const Ec2Kind& kind, const base::Dict& params) {
    std::vector<Ec2Object> out;
    auto collect = [&](const base::Dict& page) {
        // A page without the list member counts as an empty list and adds nothing.
        for (const auto& item : base::get(page, kind.listMember, base::Dict::array()))
            out.emplace_back(client, kind, item.at(kind.idMember).get<std::string>(), item);
        return true;
    };
    // Only operations with a paginator in the service model can be paged; the others are answered
    // by a single call.
    if (model::service(client.service()).paginators().contains(kind.describe)) {
        client.paginate(kind.describe, params, collect);
    } else {
        collect(client.call(kind.describe, params));
    }
    return out;
}

// The range constructor builds each T directly, so the explicit constructors of Vpc and Subnet are
// enough, and the move iterators spare a copy of every description.
template <typename T>
std::vector<T> as(std::vector<Ec2Object> objects) {
    return {std::make_move_iterator(objects.begin()), std::make_move_iterator(objects.end())};
}

}  // namespace

// Stores the address of kind, so a temporary Ec2Kind would dangle.
Ec2Object::Ec2Object(Client client, const Ec2Kind& kind, std::string id, base::Dict data)
    : client_(std::move(client)), kind_(&kind), id_(std::move(id)), data_(std::move(data)) {}

// For id vpc-1 of kVpc the request is {"VpcIds": ["vpc-1"]}. The old description is replaced only
// after the empty check, so a reload that throws leaves it in place.
void Ec2Object::load() {
    auto reply = client_.call(kind_->describe, {{kind_->idsParam, {id_}}});
    const auto& items = base::get(reply, kind_->listMember, base::Dict::array());
    if (items.empty())
        throw ResourceLoadError(
            fmt::format("ec2.{}({}) could not be loaded: AWS describes no such object", kind_->name, id_));
    data_ = items.at(0);
}

// Null marks "not described yet", so the first call may send a request and throw. The reference
// points into the object, and a later load() changes what it shows.
const base::Dict& Ec2Object::data() {
    if (data_.is_null()) load();
    return data_;
}

base::Dict Ec2Object::attribute(const std::string& member) { return base::get(data(), member); }

// Results already hold their description, so data() on them sends nothing.
std::vector<Ec2Object> Ec2Object::related(const Ec2Kind& kind, const std::string& filter,
                                          const std::string& value) {
    return describeAll(client_, kind, {{"Filters", {{{"Name", filter}, {"Values", {value}}}}}});
}

std::vector<Ec2Object> Subnet::networkInterfaces() { return related(kNetworkInterface, "subnet-id", id()); }

std::vector<Subnet> Vpc::subnets() { return as<Subnet>(related(kSubnet, "vpc-id", id())); }
// The ids alone would also match subnets of other VPCs; the vpc-id filter in the same request
// keeps those out.
std::vector<Subnet> Vpc::subnets(const std::vector<std::string>& subnetIds) {
    const base::Dict params = {{"Filters", {{{"Name", "vpc-id"}, {"Values", {id()}}}}},
                               {"SubnetIds", subnetIds}};
    return as<Subnet>(describeAll(client(), kSubnet, params));
}
std::vector<Ec2Object> Vpc::routeTables() { return related(kRouteTable, "vpc-id", id()); }
// If vpc-a requested a peering with vpc-b, it is listed here for vpc-b and under
// requestedVpcPeeringConnections() for vpc-a.
std::vector<Ec2Object> Vpc::acceptedVpcPeeringConnections() {
    return related(kVpcPeeringConnection, "accepter-vpc-info.vpc-id", id());
}
std::vector<Ec2Object> Vpc::requestedVpcPeeringConnections() {
    return related(kVpcPeeringConnection, "requester-vpc-info.vpc-id", id());
}

Ec2Resource::Ec2Resource(std::string region, Credentials credentials)
    : client_("ec2", std::move(region), std::move(credentials)) {}

// Sends nothing, so an unknown id shows up only when the description is first needed.
Vpc Ec2Resource::vpc(const std::string& id) const { return Vpc(Ec2Object(client_, kVpc, id)); }

std::vector<Vpc> Ec2Resource::vpcs() { return as<Vpc>(describeAll(client_, kVpc, base::Dict::object())); }

S3Resource::S3Resource(std::string region, Credentials credentials)
    : client_("s3", std::move(region), std::move(credentials)) {}

}  // namespace cloud::aws::resources
