// The trimmed AWS service models that the build embeds (cmake/aws_models.py writes them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace cloud::aws::embedded {

struct Model {
    const char* service;  // "ec2", "sts", ...
    // Records split by newlines: metadata, counts, shapes, operations (sorted by name),
    // paginators, waiters.
    std::string_view text;
    // Where record i starts is records[i]; it ends one before records[i + 1].
    const std::uint32_t* records;
    std::size_t recordCount;

    std::string_view record(std::size_t i) const {
        return text.substr(records[i], records[i + 1] - records[i] - 1);
    }
};

const std::vector<Model>& models();

}  // namespace cloud::aws::embedded
