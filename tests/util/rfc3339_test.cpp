// RFC 3339 times as state files hold them: local time with the zone offset, "Z" in UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/rfc3339.h"

namespace tidelink::util {
namespace {

using namespace std::chrono;

// Switches the process's local zone for one test.
class LocalZone {
 public:
  // Keeps the previous TZ value so the destructor can put it back.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

// The fraction is dropped, not rounded (.750 stays :09). XST-8 is UTC+8, UTC0 prints Z, and
// NST+3:30 gives 02:35 with -03:30.
TEST(Rfc3339, FormatsLocalTimeWithWholeSecondsAndOffset) {
  // 2026-06-10 06:05:09.750 UTC
  const auto t = sys_days{2026y / June / 10} + 6h + 5min + 9s + 750ms;
  {
    LocalZone z("XST-8");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-06-10T14:05:09+08:00");
  }
  {
    LocalZone z("UTC0");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-06-10T06:05:09Z");
  }
  {
    LocalZone z("NST+3:30");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-06-10T02:35:09-03:30");
  }
}

// Only a "T" separator, seconds, and a zone written as "Z" or "±hh:mm" are accepted. Impossible
// dates, hour 24, second 60, an empty fraction and trailing text each give nullopt.
TEST(Rfc3339, ParsesOffsetsAndFractionsAndRefusesTheRest) {
  const auto base = sys_days{2026y / June / 10} + 6h + 5min + 9s;
  struct Case {
    const char* text;
    std::optional<sys_time<nanoseconds>> want;
  };
  const Case cases[] = {
      {"2026-06-10T06:05:09Z", base},
      {"2026-06-10T14:05:09+08:00", base},
      {"2026-06-10T02:35:09-03:30", base},
      {"2026-06-10T06:05:09.25Z", base + 250ms},
      {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-06-10T24:00:00Z", std::nullopt},
      {"2026-06-10T06:05:60Z", std::nullopt},
      {"2026-06-10T06:05:09", std::nullopt},
      {"2026-06-10 06:05:09Z", std::nullopt},
      {"2026-06-10T06:05:09+0800", std::nullopt},
      {"2026-06-10T06:05:09+24:00", std::nullopt},
      {"2026-06-10T06:05:09.Z", std::nullopt},
      {"2026-06-10T06:05:09Zjunk", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
  LocalZone z("XST-8");
  // FormatRFC3339Local drops fractions, so the time is floored to whole seconds for the round trip
  // to compare equal.
  const auto now = floor<seconds>(system_clock::now());
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Local(now)), now);
}

}  // namespace
}  // namespace tidelink::util
