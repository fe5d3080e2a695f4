// The command kelvo.switch_traffic: per account, region and VPC of the YAML file it runs the
// stages of switch traffic for the VPC through a director of its own memento file; with
// --revert it undoes them, last stage first.
#pragma once

#include <string>
#include <vector>

#include "base/cmdline.hpp"
#include "base/value.hpp"

namespace kelvo::commands {
class CommandDirector;
}

namespace kelvo::_switch_traffic {

// The command body. argv holds the program name first; returns the exit status: 0, 40 when an
// error line was logged, 1 on an early stop or when a VPC's stages stopped on a failure (also
// through base::Exit{1}); usage errors end it with base::Exit{2}.
int main(const std::vector<std::string>& argv);

base::cmdline::Parser makeParser();

// The memento file of one VPC in the account's temporary folder.
std::string mementoFileName(const std::string& vpcId);

// What a run of one VPC goes by besides its director's slots.
struct VpcOnRecord {
    const base::Dict& revertInfo;  // the account's record as the run found it
    std::string target_location;   // the account folder
    std::string accountId;
    std::string region;
    std::string vpcId;
    bool replacementRecorded = false;  // its NAT-gateway undo stack holds a replacement
};

// Before a revert runs the VPC's director: a switch or a revert that stopped part-way (a
// failure, a refusal, a kill) left the switch stage's slot empty, and the director passes over
// empty slots, so the slot is filled again while the record owes the VPC something; likewise
// the NAT-gateway replacement's. False, after its line, for a VPC the record holds nothing of:
// never switched (info), a file flipped by a run that changed nothing (set back, alert), or
// after a clean-up (error).
bool takeUpStoppedStages(commands::CommandDirector& director, const VpcOnRecord& vpc);

// Before a forward run runs the VPC's director: false, after the error line, while the record
// owes the VPC a revert. Its slots may still hold the stages that revert has to undo, so
// neither a new switch nor a resumed one may start.
bool admitsForward(const VpcOnRecord& vpc);

// Tests only: every process-wide state the command uses back to start-up.
void resetForTest();

}  // namespace kelvo::_switch_traffic
