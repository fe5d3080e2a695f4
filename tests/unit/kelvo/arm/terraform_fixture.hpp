// A subscription's account folder "<dir>/acc" with its temporary folder, the writer pointed at
// both, and the writer's log lines.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/textfile.hpp"
#include "kelvo/arm/res/Globals.hpp"
#include "kelvo/arm/terraform.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"
#include "test_paths.hpp"

namespace kelvo::arm::testing {

class TerraformSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        base::log::addLevelOperation("detail", 15);
        // The templates of the data folder in this checkout.
        Terraform::resetForTest(std::vector<std::filesystem::path>{KELVO_SOURCE_DATA_DIR});
        res::Globals::resetForTest();
        res::Globals::setupAccountPath(dir.file("acc"), std::nullopt);
        std::filesystem::create_directories(dir.file("acc"));
        Terraform::setSwitchTrafficTargetFolder();
    }
    void TearDown() override {
        Terraform::resetForTest();
        res::Globals::resetForTest();
    }

    std::string account() const { return dir.file("acc"); }
    std::string tmp() const { return dir.file("acc/tmp"); }
    void makeTmp() const { std::filesystem::create_directories(tmp()); }
    static void write(const std::string& path, const std::string& text) { base::textfile::replace(path, text); }
    static std::string read(const std::string& path) {
        return std::filesystem::exists(path) ? base::textfile::read(path) : std::string();
    }

    testsupport::TempDir dir;
    testsupport::LogCapture log{"kelvo.arm.terraform"};
};

}  // namespace kelvo::arm::testing
