// Starts, builds its first AWS request (model load, validation, serialization, signature) and
// exits: what a command pays before its first call goes out.
#include "base/clock.hpp"
#include "cloud/aws/model.hpp"
#include "cloud/aws/protocol.hpp"
#include "cloud/aws/sigv4.hpp"

int main() {
    const auto& ec2 = cloud::aws::model::service("ec2");
    const auto& op = ec2.operation("DescribeVpcs");
    base::Dict params{{"VpcIds", {"vpc-1"}}};
    cloud::aws::model::validate(ec2, op, params);
    auto wire = cloud::aws::protocol::serialize(ec2, op, params);
    cloud::http::Request request{
        wire.method, "https://ec2.eu-west-1.amazonaws.com" + wire.path, wire.headers, wire.body, {}, {}};
    cloud::aws::signV4(request, {"AKIDEXAMPLE", "bench-secret", ""}, "eu-west-1", "ec2", base::clock::now());
    return request.body.empty() ? 1 : 0;
}
