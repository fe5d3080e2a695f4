// The model-driven AWS client: one service in one region, called by operation name with
// dictionaries keyed by the model's member names.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/value.hpp"
#include "cloud/aws/credentials.hpp"

namespace cloud::aws {

// An error answer from AWS (or a fake of it).
class ClientError : public std::runtime_error {
public:
    ClientError(std::string code, std::string message, std::string operation, long httpStatus = 0,
                std::string requestId = {});
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& operation() const { return operation_; }
    long httpStatus() const { return httpStatus_; }
    const std::string& requestId() const { return requestId_; }

private:
    std::string code_, message_, operation_;
    long httpStatus_;
    std::string requestId_;
};

// Files a call streams its request body from, or its 2xx payload into, instead of memory
// (S3 object transfers); empty: none.
struct Streams {
    std::string bodyFile;
    std::string responseFile;
};

// Everything a backend needs to run one call.
struct CallContext {
    std::string service;  // model name: "ec2", "s3", "sts", ...
    std::string region;
    std::string operation;    // "DescribeRouteTables"
    Credentials credentials;  // as given to the client; empty fields: the default chain
    Streams streams;
};

// The seam below Client::call: the real backend serializes, signs, sends and parses; the
// scripted test backend answers from its script. Params arrive already validated.
class Backend {
public:
    virtual ~Backend() = default;
    virtual base::Dict invoke(const CallContext& ctx, const base::Dict& params) = 0;
};

// Tests only: every Client made while an override is set uses it instead of the real backend.
void setBackendOverride(std::shared_ptr<Backend> backend);

class Client {
public:
    Client(std::string service, std::string region, Credentials credentials = {});
    Client(std::string service, std::string region, Credentials credentials,
           std::shared_ptr<Backend> backend);

    const std::string& service() const { return ctx_.service; }
    const std::string& region() const { return ctx_.region; }
    const Credentials& credentials() const { return ctx_.credentials; }

    // Validates params against the operation's input shape (unknown member or wrong type:
    // ValueError), runs it, returns the result keyed by the output shape's members.
    base::Dict call(const std::string& operation, const base::Dict& params = base::Dict::object());
    base::Dict call(const std::string& operation, const base::Dict& params, const Streams& streams);

    // Follows the operation's paginator; onPage returns false to stop early.
    void paginate(const std::string& operation, const base::Dict& params,
                  const std::function<bool(const base::Dict& page)>& onPage);

    // Runs the model's waiter until success; ClientError-free failure is a WaiterError.
    void wait(const std::string& waiter, const base::Dict& params);

private:
    CallContext ctx_;
    std::shared_ptr<Backend> backend_;
};

class WaiterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace cloud::aws
