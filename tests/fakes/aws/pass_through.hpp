// A backend for tests against moto: hands every call to the real backend and keeps the
// operation names in order, so a test can tell which calls were made and in which order.
// A service moto does not serve (Direct Connect) can be answered from a script instead.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/aws/client.hpp"

namespace fakes::aws {

class PassThrough : public cloud::aws::Backend {
public:
    PassThrough();

    // Records the operation, then forwards the call.
    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override;

    // From now on the calls of this service (model name) go to the script, recorded all the same.
    void answerFrom(const std::string& service, std::shared_ptr<cloud::aws::Backend> script);
    // The same for one operation of the service only; the others still go through. A null
    // script sends the operation through again.
    void answerFrom(const std::string& service, const std::string& operation,
                    std::shared_ptr<cloud::aws::Backend> script);

    std::vector<std::string> operations() const;
    void clear();

protected:
    void record(const std::string& operation);
    // The call as the real backend answers it, not recorded.
    base::Dict forward(const cloud::aws::CallContext& ctx, const base::Dict& params);
    // Whether a script answers the call instead of the real backend.
    bool scripted(const cloud::aws::CallContext& ctx) const;

private:
    std::shared_ptr<cloud::aws::Backend> scriptOf(const cloud::aws::CallContext& ctx) const;

    std::shared_ptr<cloud::aws::Backend> real_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<cloud::aws::Backend>> scripts_;
    std::vector<std::string> operations_;
};

}  // namespace fakes::aws
