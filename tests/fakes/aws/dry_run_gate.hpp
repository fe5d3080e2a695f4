// A recording pass-through to moto that answers EC2 dry-run requests as AWS does: a request
// that carries DryRun true is recorded but not forwarded, and fails with "DryRunOperation", the
// answer AWS gives a dry-run request that would have succeeded.
#pragma once

#include "fakes/aws/pass_through.hpp"

namespace fakes::aws {

class DryRunGate : public PassThrough {
public:
    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override;
};

}  // namespace fakes::aws
