// Shared by the peering library tests: the library reset around each test, its lines and those
// of the common library captured, one fake controller per test executable with a model that
// knows the transit gateway kTransit, and the account's temporary folder in a throw-away place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "fakes/controller/controller_model.hpp"
#include "fakes/controller/fake_controller.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/peeringkit.hpp"
#include "kelvo/res/Globals.hpp"
#include "support/logcapture.hpp"
#include "support/tempdir.hpp"

namespace kelvo::peering_testing {

using Line = std::pair<int, std::string>;
using Lines = std::vector<Line>;
using Texts = std::vector<std::string>;
constexpr int kInfo = 20, kWarning = 30, kError = 40;

inline const std::string kCid = "cid-peering-1";
inline const std::string kTransit = "transit-1";
inline const std::string kTransitVpc = "vpc-t";

inline fakes::FakeController& controller() {
    static fakes::FakeController fake;
    return fake;
}

template <class Base>
class PeeringFixture : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        PeeringKit::resetForTest();
        res::Globals::resetForTest();
        res::Globals::setupAccountPath(folder.path() + "/111111111111", std::nullopt);
        controller().reset();
        model = std::make_unique<fakes::ControllerModel>(controller());
        model->addSpoke({kTransit, kTransitVpc, "10.0.0.4", "", "", base::Dict::array()});
        arm::Norvalis::resetForTest();
        arm::Norvalis::setCaBundle(controller().caBundle());
    }
    void TearDown() override {
        model.reset();
        arm::Norvalis::resetForTest();
        res::Globals::resetForTest();
        PeeringKit::resetForTest();
        Base::TearDown();
    }

    // What the library passes the controller API base as.
    static std::string apiBase() { return "https://" + controller().address() + "/v1/"; }
    static std::string revertPath() { return res::Globals::getTmpPath() + "/" + PeeringKit::REVERT_JSON; }

    Lines lines() const { return library.lines(); }
    Texts texts() const {
        Texts out;
        for (const auto& l : library.lines()) out.push_back(l.second);
        return out;
    }
    void clearLines() {
        library.clear();
        common.clear();
    }

    testsupport::TempDir folder;
    std::unique_ptr<fakes::ControllerModel> model;
    testsupport::LogCapture library{"kelvo.peeringkit"};
    testsupport::LogCapture common{"kelvo.commonkit"};
};

}  // namespace kelvo::peering_testing
