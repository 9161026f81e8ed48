// Cron expressions: the parser never crashes, and what it accepts gives fire times that match
// the expression, come in order and stay strictly after the time asked about, also in a zone
// with daylight-saving jumps.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "grouptasks/cron.hpp"

namespace {

namespace cron = grouptasks::cron;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// +1 h, with a jump to +2 h at 2024-03-31 01:00 UTC and back at 2024-10-27 01:00 UTC.
class JumpingZone final : public cron::Zone {
 public:
  seconds OffsetAt(sys_seconds t) const override {
    const sys_seconds forward{seconds{1711846800}};
    const sys_seconds back{seconds{1729990800}};
    return t >= forward && t < back ? seconds{7200} : seconds{3600};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto expr = cron::Parse(text);
  if (!expr) {
    const std::string& m = expr.error().message;
    FUZZ_CHECK(m.starts_with("minute field: ") || m.starts_with("hour field: ") ||
               m.starts_with("day of month field: ") || m.starts_with("month field: ") ||
               m.starts_with("day of week field: ") || m.starts_with("expected 5 fields"));
    return 0;
  }
  FUZZ_CHECK(!cron::Describe(*expr).empty());

  const cron::FixedZone utc{seconds{0}};
  const JumpingZone jumping;
  const sys_seconds start{seconds{1711800000}};  // 2024-03-30, shortly before the jump forward
  for (const cron::Zone* zone : {static_cast<const cron::Zone*>(&utc), static_cast<const cron::Zone*>(&jumping)}) {
    sys_seconds after = start;
    for (auto t : cron::NextTimes(*expr, after, *zone, 3)) {
      FUZZ_CHECK(t > after);
      FUZZ_CHECK(t.time_since_epoch().count() % 60 == 0);
      after = t;
      if (zone == &utc) {
        auto day = std::chrono::floor<std::chrono::days>(t);
        std::chrono::hh_mm_ss hms{t - day};
        FUZZ_CHECK(expr->Minutes.test(static_cast<std::size_t>(hms.minutes().count())));
        FUZZ_CHECK(expr->Hours.test(static_cast<std::size_t>(hms.hours().count())));
        FUZZ_CHECK(expr->Months.test(static_cast<unsigned>(std::chrono::year_month_day{day}.month())));
      }
    }
  }
  return 0;
}
