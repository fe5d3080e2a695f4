// Developer front end to the AWS client: kelvo-aws <service> <Operation> ['<json params>'].
// Prints the result as indented JSON, or the error text on stderr (exit 254 for an AWS
// error, 255 for anything else).
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace {

constexpr int kClientErrorStatus = 254;
constexpr int kOtherErrorStatus = 255;

constexpr const char* kUsage =
    "usage: kelvo-aws <service> <Operation> ['<json params>']\n"
    "Calls one AWS operation (model names, such as ec2 DescribeVpcs '{\"VpcIds\": [\"vpc-1\"]}')\n"
    "where the AWS environment points (AWS_ENDPOINT_URL of the test cloud) and prints the result\n"
    "as JSON; exit 254 for an AWS error, 255 for any other.\n";

int run(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::cout << kUsage;
        return 0;
    }
    if (argc < 3 || argc > 4) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        base::Dict params = argc == 4 ? base::Dict::parse(argv[3]) : base::Dict::object();
        cloud::aws::Client client(argv[1], "");
        std::cout << base::jsonIndented(client.call(argv[2], params)) << "\n";
        return 0;
    } catch (const cloud::aws::ClientError& e) {
        std::cerr << e.what() << "\n";
        return kClientErrorStatus;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return kOtherErrorStatus;
    }
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
