/*
 * Checks the JSON file writer for its exact bytes, and for keeping the former content when it
 * refuses a value.
 */
#include "base/statefile.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/tempdir.hpp"

namespace base {
namespace {

TEST(WriteJsonFileAtomically, WritesTheStateLayoutAndRefusesWhatJsonCannotHold) {
    testsupport::TempDir dir;
    const std::string path = dir.file("s.json");
    writeJsonFileAtomically(path, Dict::parse(R"({"b":[1,"é"],"a":{}})"), FinalNewline::Yes);
    EXPECT_EQ(dir.read("s.json"), "{\n  \"b\": [\n    1,\n    \"\\u00e9\"\n  ],\n  \"a\": {}\n}\n");
    writeJsonFileAtomically(path, Dict::array(), FinalNewline::No);
    EXPECT_EQ(dir.read("s.json"), "[]");

    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no infinity, NaN or binary data. The infinity sits inside an array within an
    // object, so nested values must be checked too, and the "[]" written before has to survive
    // each refusal.
    for (const Dict& bad : {Dict{{"deep", Dict::array({1, Dict{{"x", -inf}}})}}, Dict::array({std::nan("")}),
                            Dict{{"b", Dict::binary({1, 2})}}}) {
        EXPECT_THROW(writeJsonFileAtomically(path, bad, FinalNewline::Yes), ValueError) << bad.dump();
        EXPECT_EQ(dir.read("s.json"), "[]");
    }
}

}  // namespace
}  // namespace base
