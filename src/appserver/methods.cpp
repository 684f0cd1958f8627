// The typed calls of the app-server client.
#include <boost/json.hpp>

#include "appserver/client.h"
#include "util/json_raw.h"

namespace tidelink::appserver {

namespace asio = boost::asio;
using asio::awaitable;
using util::Result;

// With experimental_api true the params end in "capabilities":{"experimentalApi":true}}; with
// false they end in "capabilities":{}}. The appended tail closes both the capabilities and the
// outer object.
awaitable<Result<std::string>> Client::Initialize(util::ContextPtr ctx, bool experimental_api) {
  std::string params = R"({"clientInfo":{"name":"tidelink-bridge","version":"0.1.0"},"capabilities":)";
  params += experimental_api ? R"({"experimentalApi":true}})" : "{}}";
  auto r = co_await Call(ctx, "initialize", std::move(params));
  if (!r) co_return r;
  // initialized goes out only after a successful answer; if it fails, its error replaces the
  // successful result.
  if (auto n = co_await Notify("initialized", std::string("{}")); !n) co_return n.error();
  co_return r;
}

awaitable<Result<ThreadListResult>> Client::ThreadList(util::ContextPtr ctx, int64_t limit) {
  ThreadListParams p;
  p.limit = limit;
  auto r = co_await Call(ctx, "thread/list", p.ToJson());
  if (!r) co_return r.error();
  // Decode errors are returned unchanged as the method's error.
  co_return DecodeThreadList(r.value());
}

awaitable<Result<std::vector<std::string>>> Client::ThreadListArchivedIDs(util::ContextPtr ctx,
                                                                         int64_t limit) {
  ThreadListParams p;
  p.limit = limit;
  p.archived = true;
  auto r = co_await Call(ctx, "thread/list", p.ToJson());
  if (!r) co_return r.error();
  auto list = DecodeThreadList(r.value());
  if (!list) co_return list.error();
  std::vector<std::string> ids;
  // The ids are moved out, since the decoded list is discarded.
  for (auto& t : list->data) ids.push_back(std::move(t.id));
  co_return ids;
}

awaitable<Result<std::string>> Client::ThreadStart(util::ContextPtr ctx, ThreadStartParams params) {
  auto r = co_await Call(ctx, "thread/start", params.ToJson());
  // Call errors pass through unchanged. A result without a thread decodes to "" with success.
  if (!r) co_return r;
  co_return DecodeThreadStartID(r.value());
}

}  // namespace tidelink::appserver
