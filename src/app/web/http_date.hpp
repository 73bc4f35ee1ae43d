#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace troupe::app::web {

/// `seconds` since the epoch as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t seconds);

/// The seconds since the epoch an HTTP date stands for: the form httpDate writes, and the two
/// older forms a client may still send ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37
/// 1994"); nothing for any other text, and for a day the calendar lacks (29 February of a
/// common year) or a weekday that does not match the date.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

/// The current time as an HTTP date. Made at most once a second on each thread, so a busy
/// worker formats it once for thousands of responses.
const std::string& currentHttpDate();

}  // namespace troupe::app::web
