// Value access shared by the common library's source files; not part of its interface. The
// errors are those a reader of the YAML mapping meets, which the option readers catch apart.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/log/log.hpp"
#include "base/value.hpp"

namespace kelvo::commonkit_detail {

base::log::Logger& logger();

// The value's type as the YAML reader's messages name it ("str", "list", "NoneType"...).
std::string typeName(const base::Dict& v);

// d[key] as a reader writes it: a missing key is a KeyError, a value that is no mapping a
// TypeError. The "missing key only" policies rely on the two staying apart.
template <class D>
D& item(D& d, std::string_view key) {
    if (!d.is_object()) throw base::TypeError(fmt::format("'{}' object is not subscriptable", typeName(d)));
    auto it = d.find(key);
    if (it == d.end()) throw base::KeyError(std::string(key));
    return *it;
}

// A membership test on a mapping; on a null or a scalar it is a TypeError.
bool contains(const base::Dict& d, std::string_view key);
// Characters of a text, elements of a list or map; anything else has no length.
std::size_t length(const base::Dict& v);
// Element i of a list, or character i of a text.
base::Dict elementAt(const base::Dict& v, std::size_t i);
// The value itself when it is a list (a text), else a TypeError.
const base::Dict& listValue(const base::Dict& v);
const std::string& textValue(const base::Dict& v);
// Not set: absent, or present with a null value.
bool isSet(const base::Dict& entry, std::string_view key);
std::vector<base::ipnet::Network> toNetworks(const base::Dict& list);

// "Absorb any failure": any ordinary error gives the fallback. base::Exit is no std::exception
// and passes.
template <class Read, class Fallback>
auto absorbAnyFailure(Read&& read, Fallback&& fallback) -> decltype(read()) {
    try {
        return read();
    } catch (const std::exception&) {
        return fallback();
    }
}

// "Absorb only a missing key": a missing section or key gives the fallback; every other error
// reaches the caller.
template <class Read, class Fallback>
auto absorbMissingKey(Read&& read, Fallback&& fallback) -> decltype(read()) {
    try {
        return read();
    } catch (const base::KeyError&) {
        return fallback();
    }
}

// A section header: empty line, ruler of 45 rulerChar, empty line, the lines, empty line,
// ruler, empty line, each logged at level on log as it comes.
void logHeaderBlock(base::log::Logger& log, int level, char rulerChar, const std::vector<std::string>& lines);

// The operations both Common classes offer alike; each class passes the logger of its module.
void validateBoolean(base::log::Logger& log, const base::Dict& scope, const base::Dict& name, const base::Dict& input);
void validateString(base::log::Logger& log, const base::Dict& scope, const base::Dict& name, const base::Dict& input);
base::Dict getLabel(base::log::Logger& log, const base::Dict& accounts_data);
base::Dict getTerraformModuleSrcAttribute(base::log::Logger& log, const base::Dict& accounts_data);
bool getReGenerateCommonTf(base::log::Logger& log, const base::Dict& accounts_data);
base::Dict getSpokeGatewayName(base::log::Logger& log, const base::Dict& vpcsInRegionObj, const std::string& vpcId,
                               int maxLength);
std::pair<std::string, std::string> getCtrlCredential(base::log::Logger& log, const base::Dict& args);

}  // namespace kelvo::commonkit_detail
