// Compares a request we serialized with the one botocore's serializer made of the same call.
#pragma once

#include "base/value.hpp"
#include "cloud/aws/protocol.hpp"

namespace testsupport {

// theirs: {"method", "path", "headers", "body"} as the oracle scripts print them.
void expectSameRequest(const cloud::aws::protocol::WireRequest& ours, const base::Dict& theirs);

}  // namespace testsupport
