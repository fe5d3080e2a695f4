// The part of JMESPath that the models' paginators and waiters use: field paths, flatten
// and index projections, length(), comparisons with `literals` and "||".
#pragma once

#include <string_view>

#include "base/value.hpp"

namespace cloud::aws::jmespath {

// The value the expression selects from data (null when nothing matches). ValueError for an
// expression outside the subset.
base::Dict search(std::string_view expression, const base::Dict& data);

}  // namespace cloud::aws::jmespath
