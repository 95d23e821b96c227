// Time stamps and spans: local times, rough spans in words or clock form,
// exact spans split into years, months, days, hours, minutes and seconds.
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "reporting/filter_util.h"

namespace tessaro::reporting::filters {

using namespace util;

namespace {

// Answers an Undefined time, while kFailed answers a value that is defined but cannot be used as
// one.
const std::string kTenBlanks(10, ' ');
const std::string kFailed = "--------";

// Floats are cut toward zero, texts must spell a whole number; other values
// pass unchanged and fail later where they cannot serve.
Value whole_seconds(const Value& v) {
  if (v.is_number_float()) {
    double x = v.get<double>();
    // 9.2e18 lies just under the long long limit of about 9.223e18. Casting a larger double, an
    // infinity or NaN would be undefined behaviour, so these throw first.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
      throw std::invalid_argument("cannot convert float to integer");
    return static_cast<long long>(std::trunc(x));
  }
  if (v.is_string()) {
    // " 42 " gives 42, while "4.2" throws, because a text is never cut to a whole number as a
    // float is.
    auto n = parse_int(v.get<std::string>());
    if (!n) throw std::invalid_argument("invalid literal for int()");
    return *n;
  }
  return v;
}

// The second gate after whole_seconds: null, lists and mappings, which passed through there, are
// refused here. Bools count as 0 or 1.
long long seconds_of(const Value& v) {
  if (!is_whole(v)) throw std::invalid_argument("not a whole number of seconds");
  return whole(v, "seconds");
}

long long difference(long long a, long long b) {
  long long d = 0;
  // Signed overflow is undefined in C++, so the builtin does the subtraction and reports it
  // instead.
  if (__builtin_sub_overflow(a, b, &d)) throw std::overflow_error("span out of range");
  return d;
}

// Expects a span that is not negative; secondsToDuration passes 3600 or more. 90061 gives "1 day,
// 1:01:01", and 7325, being under a day, gives "2:02:05".
std::string clock_form(long long secs) {
  // The day count of a span is bounded as Python's timedelta bounds it.
  long long days = secs / 86400;
  long long rest = secs % 86400;
  if (days > 999999999) throw std::overflow_error("days out of range");
  char hms[32];
  std::snprintf(hms, sizeof hms, "%lld:%02lld:%02lld", rest / 3600, rest % 3600 / 60, rest % 60);
  if (days == 0) return hms;
  return std::to_string(days) + (days == 1 ? " day, " : " days, ") + hms;
}

}  // namespace

namespace util {

// strftime with the format as given. A naive time has no zone, so its %Z
// and %z expand to nothing, as Python writes them, instead of the C
// library's local zone.
std::string format_time(const std::string& format, const std::tm& tm, bool naive) {
  std::string fmt;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      // The mark and its letter are consumed as a pair, so in "%%Z" the Z stays plain text even
      // for a naive time.
      char c = format[i + 1];
      ++i;
      if (naive && (c == 'Z' || c == 'z')) continue;
      fmt += '%';
      fmt += c;
    } else {
      fmt += format[i];
    }
  }
  // A trailing mark tells an empty result from a buffer too small.
  fmt += '|';
  std::vector<char> buf(256);
  for (;;) {
    std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
    // The count includes the trailing mark, so n - 1 drops it, and a format that expands to
    // nothing returns an empty text.
    if (n > 0) return std::string(buf.data(), n - 1);
    // The buffer grows fourfold from 256 bytes. The test runs after a failed try, so the last
    // attempt has 4194304 bytes before this throws.
    if (buf.size() > (1u << 20)) throw std::length_error("time format too long");
    buf.resize(buf.size() * 4);
  }
}

std::tm local_time(long long seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // localtime_r fills the caller's struct, so no static buffer is shared between threads.
  if (localtime_r(&t, &tm) == nullptr) throw std::out_of_range("timestamp out of range");
  // tm_year counts from 1900; the long long constant keeps the sum from overflowing an int.
  long long year = tm.tm_year + 1900LL;
  if (year < 1 || year > 9999) throw std::out_of_range("year out of range");
  return tm;
}

}  // namespace util

// Chooses the wording by size: 59 gives "less than a minute", 60 "1 minute", 3599 "59 minutes",
// and from 3600 on the clock form. Negative spans also fall under the first test.
std::string secondsToDuration(const Value& secs_in) {
  if (is_undefined(secs_in)) return kTenBlanks;
  // Declared outside the try so that the warning can print it: the input if conversion failed, the
  // converted number if a later step did.
  Value secs = secs_in;
  try {
    secs = whole_seconds(secs_in);
    long long s = seconds_of(secs);
    if (s < 60) return "less than a minute";
    if (s < 3600) {
      long long minutes = s / 60;
      return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return clock_form(s);
  } catch (const std::exception&) {
    warning("secondsToDuration timedelta error '" + pystr(secs) + "'");
    return kFailed;
  }
}

std::string formatTime(const Value& timestamp_in, const Value& format_string) {
  if (is_undefined(timestamp_in)) return kTenBlanks;
  Value timestamp = timestamp_in;
  try {
    timestamp = whole_seconds(timestamp_in);
    std::tm tm = local_time(seconds_of(timestamp));
    if (!format_string.is_string()) throw std::invalid_argument("format is not text");
    // The time is passed as not naive, so %Z and %z expand to the C library's local zone, unlike
    // in formatTimeNow.
    return format_time(format_string.get<std::string>(), tm, false);
  } catch (const std::exception&) {
    warning("formatTime timestamp error '" + pystr(timestamp) + "'");
    return kFailed;
  }
}

// Nothing is caught here: a format that is not text throws to the caller instead of giving hyphens
// as formatTime does.
std::string formatTimeNow(const Value& format_string) {
  if (!format_string.is_string())
    throw std::invalid_argument("formatTimeNow: the format must be text");
  std::tm tm = local_time(static_cast<long long>(std::time(nullptr)));
  return format_time(format_string.get<std::string>(), tm, true);
}

std::string formatDuration(const Value& now_in, const Value& then_in, const Value&) {
  if (is_undefined(now_in) || is_undefined(then_in)) return kTenBlanks;
  Value now = now_in;
  try {
    now = whole_seconds(now_in);
    Value then = whole_seconds(then_in);
    // The span is then minus now, so now 100 and then 3700 give "1:00:00". formatDurationExact
    // subtracts the other way round.
    return secondsToDuration(difference(seconds_of(then), seconds_of(now)));
  } catch (const std::exception&) {
    warning("formatTime timestamp error '" + pystr(now) + "'");
    return kFailed;
  }
}

// True when now is more than 3 seconds after then; exactly 3 is false. Texts are not parsed here
// and throw, as do null and Undefined.
bool isDurationSignificant(const Value& now, const Value& then) {
  auto a = number(now), b = number(then);
  if (!a || !b)
    throw std::invalid_argument("isDurationSignificant: unsupported operand types for -: '" +
                                type_name(now) + "' and '" + type_name(then) + "'");
  // Two whole numbers are subtracted as integers, because large values would lose digits as
  // doubles. If either is a float, both go through double: 10.5 and 7 give 3.5, which is true.
  if (is_whole(now) && is_whole(then))
    return difference(whole(now, "now"), whole(then, "then")) > 3;
  return *a - *b > 3;
}

std::string formatDurationExact(const Value& now_in, const Value& then_in) {
  if (is_undefined(now_in)) {
    warning("undefined now timestamp encountered.");
    return kTenBlanks;
  }
  if (is_undefined(then_in)) {
    warning("undefined then timestamp encountered.");
    return kTenBlanks;
  }
  // Largest unit first, as each step works on what the last one left. A year is 365 days and a
  // month 30. The letter m stands for both months and minutes, told apart only by position:
  // 2682061 gives "1m 1d 1h 1m 1s".
  static const std::pair<char, long long> periods[] = {
      {'y', 31536000}, {'m', 2592000}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  Value then = then_in;
  try {
    Value now = whole_seconds(now_in);
    then = whole_seconds(then_in);
    long long span = difference(seconds_of(now), seconds_of(then));
    // Zero and negative spans stop here, so the loop starts with at least 1 and yields at least
    // one part.
    if (span < 1) return "< 1s";
    std::vector<std::string> parts;
    for (const auto& [letter, seconds] : periods) {
      // Units that do not fit are left out, not written as zero: 86405 gives "1d 5s". Once the
      // span is 0, all remaining units are skipped.
      if (seconds > span) continue;
      parts.push_back(std::to_string(span / seconds) + letter);
      span %= seconds;
    }
    std::string joined, listed;
    for (const auto& p : parts) {
      joined += (joined.empty() ? "" : " ") + p;
      listed += (listed.empty() ? "'" : ", '") + p + "'";
    }
    debug("[" + listed + "]");
    return joined;
  } catch (const std::exception&) {
    warning("formatTime timestamp error '" + pystr(then) + "'");
    return kFailed;
  }
}

}  // namespace tessaro::reporting::filters
