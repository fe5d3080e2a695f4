/*
 * Gives parseError bodies without a usable error code and expects the HTTP status, its reason
 * phrase and the request id from the header instead.
 */
#include <gtest/gtest.h>

#include "cloud/aws/model.hpp"
#include "cloud/aws/protocol.hpp"

namespace cloud::aws::protocol {
namespace {

TEST(ProtocolError, ABodyThatIsNoErrorDocumentGivesTheHttpStatus) {
    const auto& ec2 = model::service("ec2");
    // The first body breaks off inside Code, so the partial "Bad" must not be reported.
    for (const char* body : {"<Response><Errors><Error><Code>Bad", "Bad Request", "<Response/>",
                             "<Response><Errors/></Response>"}) {
        auto error = parseError(ec2, http::Response{400, {{"x-amzn-RequestId", "hdr-1"}}, body});
        EXPECT_EQ(error.code, "400") << body;
        EXPECT_EQ(error.message, "Bad Request") << body;
        EXPECT_EQ(error.requestId, "hdr-1") << body;
    }
}

}  // namespace
}  // namespace cloud::aws::protocol
