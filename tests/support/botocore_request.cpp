// Compares a request we serialized with the one botocore's serializer made of the same call.
#include "support/botocore_request.hpp"

#include <gtest/gtest.h>

namespace testsupport {

void expectSameRequest(const cloud::aws::protocol::WireRequest& ours, const base::Dict& theirs) {
    base::Dict headers = base::Dict::object();
    for (const auto& [k, v] : ours.headers) headers[k] = v;
    EXPECT_EQ(ours.method, theirs.at("method"));
    EXPECT_EQ(ours.path, theirs.at("path"));
    EXPECT_EQ(headers, theirs.at("headers"));
    EXPECT_EQ(ours.body, theirs.at("body"));
}

}  // namespace testsupport
