#include "app/web/http_date.hpp"

#include <charconv>
#include <ctime>

namespace troupe::app::web {

namespace {

constexpr std::string_view weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendTwo(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// Reads exactly `width` digits at `at`, moving past them.
std::optional<int> digitsAt(std::string_view text, std::size_t& at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += width;
  return value;
}

bool literalAt(std::string_view text, std::size_t& at, std::string_view literal) {
  if (text.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
}

std::optional<int> monthAt(std::string_view text, std::size_t& at) {
  for (int m = 0; m < 12; ++m) {
    if (literalAt(text, at, months[m])) return m;
  }
  return std::nullopt;
}

// "hh:mm:ss" at `at` into `tm`.
bool timeAt(std::string_view text, std::size_t& at, std::tm& tm) {
  auto h = digitsAt(text, at, 2);
  if (!h || !literalAt(text, at, ":")) return false;
  auto m = digitsAt(text, at, 2);
  if (!m || !literalAt(text, at, ":")) return false;
  auto s = digitsAt(text, at, 2);
  if (!s || *h > 23 || *m > 59 || *s > 60) return false;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *s;
  return true;
}

constexpr std::string_view weekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};

// The weekday whose name (three letters, or in full when `full`) begins `text`; -1 for none.
int weekdayOf(std::string_view text, bool full) {
  for (int d = 0; d < 7; ++d) {
    std::string_view name = full ? weekdayNames[d] : weekdays[d];
    if (text == name) return d;
  }
  return -1;
}

bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The date in `tm`, when it is one the calendar has and falls on `weekday` (0 for Sunday): a
// 29 February of a common year, or a weekday that does not match the date, makes the whole
// text no date, so a condition built on it is ignored rather than read as another day.
std::optional<std::int64_t> seconds(std::tm& tm, int weekday) {
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = tm.tm_year + 1900;
  int last = monthDays[tm.tm_mon] + (tm.tm_mon == 1 && leapYear(year) ? 1 : 0);
  if (tm.tm_mday < 1 || tm.tm_mday > last || weekday < 0) return std::nullopt;
  auto t = static_cast<std::int64_t>(timegm(&tm));
  std::int64_t days = t / 86400 - (t % 86400 < 0 ? 1 : 0);
  if ((days % 7 + 11) % 7 != weekday) return std::nullopt;  // 1970-01-01 was a Thursday
  return t;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parseFixdate(std::string_view text) {
  std::size_t at = 0;
  std::tm tm{};
  if (text.size() != 29 || text[3] != ',') return std::nullopt;
  at = 4;
  auto day = literalAt(text, at, " ") ? digitsAt(text, at, 2) : std::nullopt;
  auto month = day && literalAt(text, at, " ") ? monthAt(text, at) : std::nullopt;
  auto year = month && literalAt(text, at, " ") ? digitsAt(text, at, 4) : std::nullopt;
  if (!year || !literalAt(text, at, " ") || !timeAt(text, at, tm)) return std::nullopt;
  if (!literalAt(text, at, " GMT")) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year - 1900;
  return seconds(tm, weekdayOf(text.substr(0, 3), false));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are taken as this century.
std::optional<std::int64_t> parseRfc850(std::string_view text) {
  std::size_t comma = text.find(", ");
  if (comma == std::string_view::npos || comma < 6 || comma > 9) return std::nullopt;
  std::size_t at = comma + 2;
  std::tm tm{};
  auto day = digitsAt(text, at, 2);
  auto month = day && literalAt(text, at, "-") ? monthAt(text, at) : std::nullopt;
  auto year = month && literalAt(text, at, "-") ? digitsAt(text, at, 2) : std::nullopt;
  if (!year || !literalAt(text, at, " ") || !timeAt(text, at, tm)) return std::nullopt;
  if (!literalAt(text, at, " GMT") || at != text.size()) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year < 70 ? *year + 100 : *year;
  return seconds(tm, weekdayOf(text.substr(0, comma), true));
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parseAsctime(std::string_view text) {
  if (text.size() != 24) return std::nullopt;
  std::size_t at = 4;
  std::tm tm{};
  auto month = monthAt(text, at);
  if (!month || !literalAt(text, at, " ")) return std::nullopt;
  // The day of the month is padded with a space, not a zero.
  std::string copy(text);
  if (copy[at] == ' ') copy[at] = '0';
  auto day = digitsAt(copy, at, 2);
  if (!day || !literalAt(copy, at, " ") || !timeAt(copy, at, tm)) return std::nullopt;
  auto year = literalAt(copy, at, " ") ? digitsAt(copy, at, 4) : std::nullopt;
  if (!year) return std::nullopt;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year - 1900;
  return seconds(tm, text[3] == ' ' ? weekdayOf(text.substr(0, 3), false) : -1);
}

}  // namespace

std::string httpDate(std::int64_t seconds) {
  // Worked out by arithmetic rather than gmtime_r, which takes the time-zone lock on every
  // call: this runs for every file answered, on every worker at once.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01, in eras of 400 years starting on March 1st.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t dayOfEra = z - era * 146097;
  std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t shifted = (5 * dayOfYear + 2) / 153;
  int day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  int month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);  // 1 to 12
  std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  int weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday

  std::string out;
  out.reserve(29);
  out += weekdays[weekday];
  out += ", ";
  appendTwo(out, day);
  out += ' ';
  out += months[month - 1];
  out += ' ';
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, year).ptr;
  out.append(digits, end);
  out += ' ';
  appendTwo(out, static_cast<int>(rest / 3600));
  out += ':';
  appendTwo(out, static_cast<int>(rest / 60 % 60));
  out += ':';
  appendTwo(out, static_cast<int>(rest % 60));
  out += " GMT";
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  if (auto t = parseFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

const std::string& currentHttpDate() {
  thread_local std::time_t madeAt = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != madeAt) {
    madeAt = now;
    text = httpDate(static_cast<std::int64_t>(now));
  }
  return text;
}

}  // namespace troupe::app::web
