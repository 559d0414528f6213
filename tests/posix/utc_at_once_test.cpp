// The exit at once's clock text, which a signal handler writes without the C library: every
// day of four centuries and the leap days, and the ends of the years it covers, read as
// gmtime reads the same seconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/posix/signals.h"

namespace {

std::string gmtime_text(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&time, &utc) == nullptr) return "<none>";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

TEST(UtcAtOnceTest, ReadsAsGmtimeDoes) {
  char text[21];
  // Each day from 1900 to 2300 at a second that moves through the day, so that every
  // month, every leap rule (1900, 2000, 2100) and every hour, minute and second is met.
  const std::int64_t day = 86400;
  for (std::int64_t days = -25567; days < 120000; ++days) {
    const std::int64_t seconds = days * day + (days * 7919) % day;
    ASSERT_TRUE(posix_detail::utc_text_at_once(seconds, text)) << seconds;
    ASSERT_EQ(std::string(text), gmtime_text(seconds)) << seconds;
  }
  for (std::int64_t seconds : {INT64_C(0), INT64_C(-1), INT64_C(951782400), INT64_C(253402300799)}) {
    ASSERT_TRUE(posix_detail::utc_text_at_once(seconds, text)) << seconds;
    EXPECT_EQ(std::string(text), gmtime_text(seconds)) << seconds;
  }
  // The first second of year 0, in four digits (strftime writes the year shorter).
  ASSERT_TRUE(posix_detail::utc_text_at_once(INT64_C(-62167219200), text));
  EXPECT_EQ(std::string(text), "0000-01-01T00:00:00Z");
  // Past the four digits of the year the text is not given.
  EXPECT_FALSE(posix_detail::utc_text_at_once(INT64_C(253402300800), text));
  EXPECT_FALSE(posix_detail::utc_text_at_once(INT64_C(-62167219201), text));
}

}  // namespace
