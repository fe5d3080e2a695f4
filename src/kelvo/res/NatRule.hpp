// One SNAT rule of a spoke gateway, under the field names a YAML SNAT policy uses.
#pragma once

#include "base/value.hpp"

namespace kelvo::res {

class NatRule {
public:
    // Fields keep what they are given (text, number, list, null) unchanged; apply_route_entry
    // becomes true only for exactly the text "true".
    explicit NatRule(base::Dict connection = "", base::Dict dst_ip = "", base::Dict dst_port = "",
                     base::Dict exclude_rtb = "", base::Dict interface = "", base::Dict mark = "",
                     base::Dict new_src_ip = "", base::Dict new_src_port = "", base::Dict protocol = "",
                     base::Dict src_ip = "", base::Dict src_port = "",
                     const base::Dict& apply_route_entry = "false");

    // One argument per member of args, by field name, in any order; fields not named keep
    // their defaults. A name outside the twelve fields is a TypeError.
    static NatRule fromNamed(const base::Dict& args);

    // The twelve fields in declared order, apply_route_entry as a boolean.
    base::Dict getPolicyInDict() const;

    base::Dict connection;
    base::Dict dst_ip;
    base::Dict dst_port;
    base::Dict exclude_rtb;
    base::Dict interface;
    base::Dict mark;
    base::Dict new_src_ip;
    base::Dict new_src_port;
    base::Dict protocol;
    base::Dict src_ip;
    base::Dict src_port;
    bool apply_route_entry;
};

}  // namespace kelvo::res
