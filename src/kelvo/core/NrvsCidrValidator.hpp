// Checks each existing subnet of a VPC against the address space configured for its Norvalis
// gateway subnets and logs every overlap as an error line.
#pragma once

#include "base/ipnet.hpp"

namespace kelvo::core {

// One link of the chain.
class Validator {
public:
    virtual ~Validator() = default;
    // Returns the given link, so links can be strung together.
    virtual Validator& set_next(Validator& validator) = 0;
    virtual void validate(const base::ipnet::Network& subnet_cidr_ipaddr) = 0;
};

class AbstractValidator : public Validator {
public:
    Validator& set_next(Validator& validator) override;
    // Passes the subnet on to the next link, when there is one.
    void validate(const base::ipnet::Network& subnet_cidr_ipaddr) override = 0;

private:
    Validator* _next_validator = nullptr;
};

// nrvs_cidr, tested only while add_vpc_cidr is false; without nrvs_cidr the subnet goes on.
class NrvsCidrValidator : public AbstractValidator {
public:
    void validate(const base::ipnet::Network& subnet_cidr_ipaddr) override;
};

// Every entry of nrvs_subnets; without entries the subnet goes on.
class NrvsCidrListValidator : public AbstractValidator {
public:
    void validate(const base::ipnet::Network& subnet_cidr_ipaddr) override;
};

// The ready chain: nrvs_cidr first, then nrvs_subnets. Both links read the VPC context of
// YamlSettings anew on every call.
class NrvsCidrValidation {
public:
    NrvsCidrValidation() = delete;
    // The head of the chain; the same object on every call.
    static Validator& getNrvsCidrValidator();
};

}  // namespace kelvo::core
