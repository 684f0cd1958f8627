// Builders of the frames sent to phones.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "appserver/protocol.h"
#include "bridge/conn.h"

namespace tidelink::bridge {

// {"type":"error","message":text}
Frame ErrorFrame(std::string_view message);
// {"type":"sessions","data":[summaries]}
Frame SessionsFrame(const std::vector<appserver::ThreadSummary>& list);
// {"type":type} plus members given as (key, raw JSON value) pairs, in order.
Frame TypedFrame(std::string_view type,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> raw_members);

}  // namespace tidelink::bridge
