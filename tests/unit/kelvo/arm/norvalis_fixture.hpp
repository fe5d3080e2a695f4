// Shared by the controller client tests: one fake controller per test executable, a capture of
// every line the client logs, and the check that no credential shows in anything it wrote.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "support/logcapture.hpp"

namespace kelvo::arm::testing {

// Credentials the tests hand to the client; none may ever show in a line or an error text.
inline const std::string kCid = "cid-SECRET-5b1f0e";
inline const std::string kPassword = "pw SECRET&=7q";
inline const std::string kToken = "tok-SECRET-c9a4";

using Line = std::pair<int, std::string>;

class NorvalisTest : public ::testing::Test {
protected:
    // Started once per test executable.
    static fakes::FakeController& controller() {
        static fakes::FakeController fake;
        return fake;
    }

    void SetUp() override {
        controller().reset();
        Norvalis::resetForTest();
        Norvalis::setCaBundle(controller().caBundle());
        clock_ = std::make_unique<base::clock::FakeClock>();
        capture_ = std::make_unique<testsupport::LogCapture>("kelvo.arm.norvalis");
    }

    void TearDown() override {
        std::vector<std::string> written = seen_;
        for (const auto& [level, text] : capture_->lines()) written.push_back(text);
        capture_.reset();
        clock_.reset();
        Norvalis::resetForTest();
        for (const auto& text : written) {
            for (const auto& secret : {kCid, kPassword, std::string("pw+SECRET%26%3D7q"), kToken}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << "credential in: " << text;
            }
        }
    }

    // A fresh capture, clock and controller script inside one test (one case of a table).
    void startOver() {
        TearDown();
        SetUp();
    }

    std::vector<Line> lines() const { return capture_->lines(); }
    std::vector<std::string> textsAt(int level) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : capture_->lines()) {
            if (l == level) out.push_back(text);
        }
        return out;
    }
    const std::vector<double>& sleeps() const { return clock_->sleeps(); }
    std::string url() const { return controller().url("v1"); }

    // What fn prints on standard output (checked for credentials).
    std::string stdoutOf(const std::function<void()>& fn) {
        ::testing::internal::CaptureStdout();
        try {
            fn();
        } catch (const std::exception& e) {
            seen_.push_back(::testing::internal::GetCapturedStdout());
            throw;
        }
        seen_.push_back(::testing::internal::GetCapturedStdout());
        return seen_.back();
    }

    // The message of the exception fn raises (checked for credentials); fails when none.
    std::string failureOf(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            seen_.emplace_back(e.what());
            return e.what();
        }
        ADD_FAILURE() << "no exception";
        return {};
    }

    // The status fn ends the command with; -1 when it returns.
    int exitStatusOf(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const base::Exit& e) {
            return e.status;
        }
        return -1;
    }

private:
    std::unique_ptr<base::clock::FakeClock> clock_;
    std::unique_ptr<testsupport::LogCapture> capture_;
    std::vector<std::string> seen_;
};

// An answer the controller gives when it carries out the action.
inline fakes::ControllerReply accepted(base::Dict extra = base::Dict::object()) {
    base::Dict answer = {{"return", true}};
    answer.update(extra);
    return fakes::ControllerReply::json(answer);
}

inline fakes::ControllerReply refused(const std::string& reason, base::Dict ret = false) {
    return fakes::ControllerReply::json({{"return", ret}, {"reason", reason}});
}

}  // namespace kelvo::arm::testing
