// Shared by the clean-up library tests: the modes reset around each test, the library's lines
// and the resource-log lines captured apart, a fake clock, and one fake controller per test
// executable for the spoke refresh.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "fakes/aws/scripted_backend.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/cleanupkit.hpp"
#include "support/logcapture.hpp"

namespace kelvo::cleanup_testing {

using Line = std::pair<int, std::string>;
using Lines = std::vector<Line>;
using Texts = std::vector<std::string>;
constexpr int kInfo = 20, kWarning = 30, kError = 40;

inline const std::string kCid = "cid-cleanup-1";

enum class Mode { Normal, DryRun, ReportOnly, Both };

inline const char* nameOf(Mode m) {
    switch (m) {
        case Mode::Normal: return "normal";
        case Mode::DryRun: return "dry run";
        case Mode::ReportOnly: return "report-only";
        case Mode::Both: return "dry run and report-only";
    }
    return "";
}

inline void setMode(Mode m) {
    if (m == Mode::DryRun || m == Mode::Both) CleanUp::setDryRun();
    if (m == Mode::ReportOnly || m == Mode::Both) CleanUp::setReportOnly();
}

// The changing calls the backend saw, each as its operation and its first text member.
inline Texts changesIn(const fakes::aws::ScriptedBackend& backend) {
    Texts out;
    for (const auto& c : backend.calls()) {
        if (c.operation.starts_with("Describe")) continue;
        std::string what = c.operation;
        for (const auto& [member, value] : c.params.items())
            if (value.is_string()) {
                what += " " + value.get<std::string>();
                break;
            }
        out.push_back(what);
    }
    return out;
}

// One fake controller per test executable; a model of it knows the spoke gateway kSpoke.
inline const std::string kSpoke = "spoke-1";
inline fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

template <class Base>
class CleanUpFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        resetModes();
        restartController();
        arm::Norvalis::resetForTest();
        arm::Norvalis::setCaBundle(controller().caBundle());
    }
    void TearDown() override {
        resetModes();
        model.reset();
        arm::Norvalis::resetForTest();
        Base::TearDown();
    }

    // Modes, lines and clock back to the start, for one case of a table.
    void resetModes() {
        CleanUp::resetForTest();
        library.clear();
        resources.clear();
    }

    // A controller that has seen no request and knows kSpoke alone.
    void restartController() {
        model.reset();
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        model->addSpoke({kSpoke, "vpc-1", "10.0.0.4", "", "", base::Dict::array()});
    }
    // How often the controller refreshed the spoke's CIDRs.
    int cidrRefreshes() const {
        return base::get(model->dump()["gateways"][kSpoke], "cidr_refreshes", 0).get<int>();
    }

    Lines lines() const { return library.lines(); }
    // The texts of the library's lines (every level), or of one level.
    Texts texts() const { return textsOf(library.lines()); }
    Texts textsAt(int level) const {
        Texts out;
        for (const auto& [l, text] : library.lines())
            if (l == level) out.push_back(text);
        return out;
    }
    Texts records() const { return textsOf(resources.lines()); }
    // The spoke gateways the controller was asked to refresh, in order.
    static Texts refreshedSpokes() {
        Texts out;
        for (const auto& r : controller().requests())
            if (r.hasField("action") && r.field("action") == "update_encrypted_spoke_vpc_cidrs")
                out.push_back(r.field("gateway_name"));
        return out;
    }
    static std::string apiUrl() { return controller().url("v1"); }

    base::clock::FakeClock clock;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::LogCapture library{CleanUp::kLoggerName};
    testsupport::LogCapture resources{CleanUp::kResourceLoggerName};

private:
    static Texts textsOf(const Lines& lines) {
        Texts out;
        for (const auto& l : lines) out.push_back(l.second);
        return out;
    }
};

}  // namespace kelvo::cleanup_testing
