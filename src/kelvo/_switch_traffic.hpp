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
    // The account's record: what revert.json holds, every change of it written through.
    base::Dict& revertInfo;
    std::string target_location;   // the account folder
    std::string accountId;
    std::string region;
    std::string vpcId;
    bool replacementRecorded = false;  // its NAT-gateway undo stack holds a replacement
    bool natgwUndoRecorded = false;    // that stack holds any entry, the route snapshot alone included
};

// Before a revert runs the VPC's director: a switch or a revert that stopped part-way (a
// failure, a refusal, a kill) left the switch stage's slot empty, and the director passes over
// empty slots, so the slot is filled again while the record owes the VPC something (unless the
// mark notes that stage undone), and so it is for a VPC the record notes released from a revert
// that had not finished; the NAT-gateway stage's slot is filled again while its undo stack holds
// anything. Then, with a slot to undo, the VPC is marked owed in revert.json. False,
// after its line, for a VPC the record holds nothing of: never switched (info), a file flipped
// by a run that changed nothing (set back, alert), or after a clean-up (error).
bool takeUpStoppedStages(commands::CommandDirector& director, const VpcOnRecord& vpc);

// Before a forward run runs the VPC's director: false, after the error line, while the record
// owes the VPC a revert. Its slots may still hold the stages that revert has to undo, so
// neither a new switch nor a resumed one may start. A VPC whose file says switch_traffic =
// false has its slots emptied (an info line): every stage runs again. When the switch stage's
// slot was among them, a revert that had not finished was released by hand: the record notes
// the release (Terraform::markRevertReleased) before the slots are emptied, and the run keeps
// the VPC's entries in the record.
bool admitsForward(commands::CommandDirector& director, const VpcOnRecord& vpc);

// One VPC's run through its director, as args ask: a forward run once admitsForward lets it
// in; a revert after takeUpStoppedStages, then the mark settled: it comes off once every slot
// is empty and no stage logged an error line, else an error line says the revert is not
// finished (a by-stage stop with a slot left says nothing). A NAT-gateway undo that stopped
// leaves its slot filled, and the command goes on. Every other failure passes out.
void runVpc(commands::CommandDirector& director, const VpcOnRecord& vpc, const base::Dict& args);

// Tests only: every process-wide state the command uses back to start-up.
void resetForTest();

}  // namespace kelvo::_switch_traffic
