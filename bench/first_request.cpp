// Starts, builds its first AWS request (model load, validation, serialization) and exits:
// what a command pays before its first call goes out.
#include "cloud/aws/model.hpp"
#include "cloud/aws/protocol.hpp"

int main() {
    const auto& ec2 = cloud::aws::model::service("ec2");
    const auto& op = ec2.operation("DescribeVpcs");
    base::Dict params{{"VpcIds", {"vpc-1"}}};
    cloud::aws::model::validate(ec2, op, params);
    return cloud::aws::protocol::serialize(ec2, op, params).body.empty() ? 1 : 0;
}
