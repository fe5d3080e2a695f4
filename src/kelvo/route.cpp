// One route of an AWS route table as the route-table model keeps it.
#include "kelvo/route.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/hcl.hpp"

namespace kelvo {
namespace {

// Reduces an AWS route entry to plain texts at construction, with empty text for a missing key.
// The id stays empty until a table assigns it, so toHcl, which writes it as the key, has to come
// after that; toDict does not use it.
std::string text(const base::Dict& route, std::string_view key) {
    return base::textForm(base::get(route, key, ""));
}

std::string destinationOf(const base::Dict& route) {
    // The first key with a non-empty text wins, so an empty IPv4 block falls through to the next
    // key.
    for (const auto* key : {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
        std::string d = text(route, key);
        if (!d.empty()) return d;
    }
    return "";
}

}  // namespace

Route::Route(const base::Dict& route, std::string target_)
    : origin(text(route, "Origin")),
      state(text(route, "State")),
      dest(destinationOf(route)),
      target(std::move(target_)) {}

const std::string& Route::getState() const { return state; }

const std::string& Route::getDest() const { return dest; }

void Route::toHcl(std::ostream& outfile, int ident) const {
    outfile << fmt::format("{:{}}{} = {{destination = {}, target = {}}}\n", "", ident,
                           base::hcl::objectKey(id), base::hcl::quote(dest), base::hcl::quote(target));
}

base::Dict Route::toDict() const { return {{"destination", dest}, {"target", target}}; }

}  // namespace kelvo
