// Object views over the AWS clients: the EC2 resource with its VPCs and what hangs off a VPC,
// and the S3 resource, each carrying its low-level client.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace cloud::aws::resources {

// A resource whose description AWS does not return.
class ResourceLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Ec2Object;

// How one kind of EC2 object is described: the Describe operation, its id list parameter,
// the list member of the answer and the id member of each element.
struct Ec2Kind {
    const char* name;  // "Vpc", for messages
    const char* describe;
    const char* idsParam;
    const char* listMember;
    const char* idMember;
};

// One EC2 object by id. Objects from a collection come with their description; one made by
// id alone is described on first use of data(), or by load().
class Ec2Object {
public:
    Ec2Object(Client client, const Ec2Kind& kind, std::string id, base::Dict data = nullptr);

    const std::string& id() const { return id_; }
    Client& client() { return client_; }
    // Describes the object (again); ResourceLoadError when AWS knows no such object.
    void load();
    // The description keyed by the AWS member names (VpcId, CidrBlock, Tags, ...).
    const base::Dict& data();
    // A member of the description; null when the description has none.
    base::Dict attribute(const std::string& member);

protected:
    // Every object of this kind the filter selects, paging through all answers.
    std::vector<Ec2Object> related(const Ec2Kind& kind, const std::string& filter, const std::string& value);

private:
    Client client_;
    const Ec2Kind* kind_;
    std::string id_;
    base::Dict data_;
};

extern const Ec2Kind kVpc, kSubnet, kRouteTable, kNetworkInterface, kVpcPeeringConnection;

class Subnet : public Ec2Object {
public:
    explicit Subnet(Ec2Object object) : Ec2Object(std::move(object)) {}
    std::vector<Ec2Object> networkInterfaces();
};

class Vpc : public Ec2Object {
public:
    explicit Vpc(Ec2Object object) : Ec2Object(std::move(object)) {}
    std::vector<Subnet> subnets();
    // Only the VPC's subnets among these ids.
    std::vector<Subnet> subnets(const std::vector<std::string>& subnetIds);
    std::vector<Ec2Object> routeTables();
    // Peerings this VPC accepted, and those it requested.
    std::vector<Ec2Object> acceptedVpcPeeringConnections();
    std::vector<Ec2Object> requestedVpcPeeringConnections();
};

class Ec2Resource {
public:
    Ec2Resource(std::string region, Credentials credentials = {});
    explicit Ec2Resource(Client client) : client_(std::move(client)) {}

    Client& client() { return client_; }
    // The VPC of that id, not described yet.
    Vpc vpc(const std::string& id) const;
    // Every VPC of the region.
    std::vector<Vpc> vpcs();

private:
    Client client_;
};

class S3Resource {
public:
    S3Resource(std::string region, Credentials credentials = {});
    Client& client() { return client_; }

private:
    Client client_;
};

}  // namespace cloud::aws::resources
