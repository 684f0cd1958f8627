// Keeping the registry in step with devices.json: a poll of the file's modification time, and the
// task that polls on a timer for the life of a context. A hand edit (or the bridge's own Add) is
// seen at the first poll after the modification time moves forward; size and content are not
// compared.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "devstore/store.h"
#include "util/context.h"
#include "util/result.h"

namespace tidelink::devstore {

// One poll at a time, from one task.
class RegistryPoller {
 public:
  // Notes the file's current modification time (the zero time when it cannot be stat'ed).
  explicit RegistryPoller(std::shared_ptr<Store> store);

  // Stats the file; when that fails or the time is not later than the noted one, nothing.
  // Otherwise reloads the store, notes the new time whether or not the reload succeeded, and
  // returns the reload's result.
  std::optional<util::Result<void>> Poll();

 private:
  std::shared_ptr<Store> store_;
  std::int64_t noted_ = 0;
};

using OnChange = std::function<void(const util::Result<void>&)>;

// Polls every interval until ctx ends, calling on_change (when set) with the result of each
// reload. co_spawn it as a task of its own; it returns soon after ctx ends.
boost::asio::awaitable<void> Watch(std::shared_ptr<Store> store, util::ContextPtr ctx,
                                   std::chrono::steady_clock::duration interval,
                                   OnChange on_change);

}  // namespace tidelink::devstore
