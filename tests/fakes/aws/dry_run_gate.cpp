// EC2 dry-run requests answered as AWS does, everything else handed to moto.
#include "fakes/aws/dry_run_gate.hpp"

namespace fakes::aws {

base::Dict DryRunGate::invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) {
    record(ctx.operation);
    if (base::isTrue(base::get(params, "DryRun")))
        throw cloud::aws::ClientError("DryRunOperation", "Request would have succeeded, but DryRun flag is set.",
                                      ctx.operation, 412);
    return forward(ctx, params);
}

}  // namespace fakes::aws
