// The backend every transit-gateway and switch-traffic test against moto goes through: passes
// each call on to moto and records it, and makes up for what moto lacks of EC2. moto's route
// answers lose each route's attachment (so the attachment filter of a search is ignored too),
// which the pass-through remembers from the routes it saw created; moto has no propagation
// list of an attachment, which it gathers from the route tables; and moto enables a
// propagation that is enabled already a second time, which AWS refuses.
//
// For failure tables it can also fail the Nth changing call from now on: refused before it
// reaches moto, as AWS refuses a call, or carried out by moto with its answer lost.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/value.hpp"
#include "fakes/aws/pass_through.hpp"

namespace testsupport::moto {

// Describe, Get, Search and List calls; every other call changes something.
bool isRead(const std::string& operation);

// What the caller of a call whose answer was lost gets from the client: no answer at all.
[[noreturn]] void throwLostAnswer(const std::string& operation);

// How the chosen call fails.
enum class Fault {
    Refused,        // a ClientError; moto never sees the call
    AnswerDropped,  // moto carries it out, the caller gets no answer (a ConnectionError)
    AnswerLate,     // moto carries it out, the answer comes after the client's read limit, so
                    // the client sends it again and gets moto's answer to that second one
};

class MotoPassThrough : public fakes::aws::PassThrough {
public:
    base::Dict invoke(const cloud::aws::CallContext& ctx, const base::Dict& params) override;

    // The nth changing call from now on (1 is the next one) fails as fault says; 0 fails none.
    void failChangingCall(int nth, Fault fault = Fault::Refused);
    // Changing calls since the last failChangingCall (or since the start).
    int changingCalls() const;

private:
    base::Dict call(const cloud::aws::CallContext& ctx, const std::string& operation, const base::Dict& params);
    void withTargets(const std::string& table, base::Dict& reply);
    static void keepRoutesOfFilteredAttachment(const base::Dict& params, base::Dict& reply);
    base::Dict attachmentPropagations(const cloud::aws::CallContext& ctx, const base::Dict& params);
    bool propagationEnabled(const cloud::aws::CallContext& ctx, const base::Dict& params);
    // Counts a changing call; true for the one to fail.
    bool countChange(const std::string& operation);
    base::Dict carriedOut(const cloud::aws::CallContext& ctx, const base::Dict& params);

    std::map<std::pair<std::string, std::string>, std::string> targets_;  // (table, CIDR) -> attachment
    int failAt_ = 0;
    Fault fault_ = Fault::Refused;
    int changes_ = 0;
};

}  // namespace testsupport::moto
