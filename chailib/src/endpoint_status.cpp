/*
 * Reports the OSC endpoint's state: an open endpoint gives its address and an empty reason,
 * otherwise a stored error gives Failed with its text, and neither gives None.
 */
#include "chai/endpoint.h"

#include "osc/endpoint.h"

namespace CPNS {

OscEndpoint::State OscEndpoint::Query(CPT::UTF8String& address, CPT::UTF8String& reason) {
    if (std::optional<Osc::CNetAddress> open = Osc::EndpointAddress()) {
        address = open->ToString();
        reason = CPT::UTF8String();
        return State::Open;
    }
    address = CPT::UTF8String();
    std::string error = Osc::EndpointError();
    if (error.empty()) {
        reason = CPT::UTF8String();
        return State::None;
    }
    reason = error;
    return State::Failed;
}

}  // namespace CPNS
