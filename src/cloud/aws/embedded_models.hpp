// The trimmed AWS service models that the build embeds (cmake/aws_models.py writes them).
#pragma once

#include <cstddef>
#include <vector>

namespace cloud::aws::embedded {

struct Model {
    const char* service;        // "ec2", "sts", ...
    const unsigned char* data;  // zlib-compressed compact JSON
    std::size_t size;
    std::size_t textSize;  // length once inflated
};

const std::vector<Model>& models();

}  // namespace cloud::aws::embedded
