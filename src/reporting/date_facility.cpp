/*
 * Gives templates a small imitation of Python's datetime type. The shared type object hands out
 * fromtimestamp, which splits epoch seconds into local calendar fields and microseconds and wraps
 * them in a date object. That object answers attribute lookups and strftime, and prints itself in
 * Python's default form.
 */
#include "reporting/date_facility.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "jinja/errors.h"
#include "reporting/filter_util.h"

namespace tessaro::reporting {

namespace {

namespace util = filters::util;

// A local date and time without a zone, to the microsecond.
class DateTime final : public jinja::Object {
 public:
  DateTime(std::tm tm, long micro) : tm_(tm), micro_(micro) {}
  std::string type_name() const override { return "datetime"; }

  jinja::Value getattr(const std::string& name) const override {
    if (name == "strftime") {
      // The returned function holds its own copy of the fields, so it stays valid after this
      // object is gone.
      std::tm tm = tm_;
      return jinja::Value::function("strftime", [tm](const jinja::CallArgs& a) {
        const jinja::Value& fmt = a.get(0, "format", jinja::Value());
        if (!fmt.is_string()) throw jinja::RenderError("strftime() argument must be str");
        return jinja::Value(util::format_time(fmt.as_string(), tm, true));
      });
    }
    // std::tm counts years from 1900 and months from 0.
    if (name == "year") return tm_.tm_year + 1900;
    if (name == "month") return tm_.tm_mon + 1;
    if (name == "day") return tm_.tm_mday;
    if (name == "hour") return tm_.tm_hour;
    if (name == "minute") return tm_.tm_min;
    if (name == "second") return tm_.tm_sec;
    if (name == "microsecond") return micro_;
    return jinja::Value::undefined("'datetime' object has no attribute '" + name + "'");
  }

  std::string str() const override {
    std::string text = util::format_time("%Y-%m-%d %H:%M:%S", tm_, true);
    // The fraction is left out when zero. Otherwise it is padded to six digits, so 5000
    // microseconds print as .005000.
    if (micro_ != 0) {
      char frac[16];
      std::snprintf(frac, sizeof frac, ".%06ld", micro_);
      text += frac;
    }
    return text;
  }

 private:
  std::tm tm_;
  long micro_;
};

jinja::Value from_timestamp(const jinja::CallArgs& a) {
  const jinja::Value& t = a.get(0, "t", jinja::Value());
  if (!t.is_number()) throw jinja::RenderError("fromtimestamp() needs a number of seconds");
  double x = t.as_double();
  // Must precede the cast to long long below, which is undefined for NaN, infinities and values
  // out of range.
  if (!std::isfinite(x) || std::fabs(x) > 1e15)
    throw jinja::RenderError("timestamp out of range for platform time_t");
  // Rounding down keeps the fraction non-negative before the epoch too: -1.25 becomes second -2
  // and 750000 microseconds.
  double whole = std::floor(x);
  long micro = std::lround((x - whole) * 1e6);
  // Rounding can reach a full second: 1.9999997 gives 1000000 microseconds, which is carried to
  // second 2 and 0.
  if (micro == 1000000) {
    whole += 1;
    micro = 0;
  }
  try {
    std::tm tm = util::local_time(static_cast<long long>(whole));
    return jinja::Value::object(std::make_shared<DateTime>(tm, micro));
  } catch (const std::exception& e) {
    throw jinja::RenderError(std::string("fromtimestamp(): ") + e.what());
  }
}

class DateTimeType final : public jinja::Object {
 public:
  std::string type_name() const override { return "type"; }
  jinja::Value getattr(const std::string& name) const override {
    if (name == "fromtimestamp") return jinja::Value::function("fromtimestamp", from_timestamp);
    return jinja::Value::undefined("type object 'datetime' has no attribute '" + name + "'");
  }
  std::string str() const override { return "<class 'datetime.datetime'>"; }
};

}  // namespace

jinja::Value date_facility() {
  // Built on the first call and shared by later ones, which works because the object has no state.
  static const jinja::Value facility = jinja::Value::object(std::make_shared<DateTimeType>());
  return facility;
}

}  // namespace tessaro::reporting
