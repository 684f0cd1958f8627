// Approval helpers shared by the dispatcher and connection re-synchronisation.
#pragma once
#include <string>
#include <string_view>

#include "bridge/conn.h"

namespace tidelink::bridge {

struct PendingApproval;

// Maps a phone's decision onto the answers the app-server accepts: "accept"/"decline", or
// "approved"/"denied" for methods of the command-and-patch family (execCommand, applyPatch,
// ExecCommand, ApplyPatch anywhere in the name). Yes is exactly one of accept, approve, approved,
// allow, yes; everything else is no.
std::string ClampDecision(std::string_view method, std::string_view decision);

// {"type":"approval","id","method","params"}
Frame ApprovalFrame(const PendingApproval& a);

}  // namespace tidelink::bridge
