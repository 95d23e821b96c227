// Rates of a confusion-count record and the fixed-width number fields.
#include <cmath>
#include <stdexcept>

#include "reporting/filter_util.h"
#include "support/pyformat.h"

namespace tessaro::reporting::filters {

using namespace util;

namespace {

// A missing or non-numeric count throws, so a malformed record is not mistaken for a rate of zero.
double count(const Value& stats, const char* key) {
  if (!stats.is_object() || !stats.contains(key))
    throw std::invalid_argument(std::string("confusion counts lack '") + key + "'");
  auto n = number(stats.at(key));
  if (!n) throw std::invalid_argument(std::string("confusion count '") + key + "' is not a number");
  return *n;
}

double ratio(double numerator, double denominator) {
  // With no cases to divide by, the rate is 0 rather than NaN. Complementary rates such as TPR and
  // FNR therefore add up to 1 only when their shared denominator is positive; otherwise both are
  // 0.
  return denominator > 0 ? numerator / denominator : 0.0;
}

}  // namespace

double TPR(const Value& s) { return ratio(count(s, "TP"), count(s, "TP") + count(s, "FN")); }
double PPV(const Value& s) { return ratio(count(s, "TP"), count(s, "TP") + count(s, "FP")); }
double NPV(const Value& s) { return ratio(count(s, "TN"), count(s, "TN") + count(s, "FN")); }
double FPR(const Value& s) { return ratio(count(s, "FP"), count(s, "FP") + count(s, "TN")); }
double FNR(const Value& s) { return ratio(count(s, "FN"), count(s, "TP") + count(s, "FN")); }
double FDR(const Value& s) { return ratio(count(s, "FP"), count(s, "TP") + count(s, "FP")); }
double FOR(const Value& s) { return ratio(count(s, "FN"), count(s, "FN") + count(s, "TN")); }
double TS(const Value& s) {
  return ratio(count(s, "TP"), count(s, "FN") + count(s, "TP") + count(s, "FP"));
}
double F1(const Value& s) {
  // Equals 2TP / (2TP + FP + FN). With TP 8, FP 1 and FN 3 it is 8 / (8 + 2) = 0.8.
  return ratio(count(s, "TP"), count(s, "TP") + 0.5 * (count(s, "FP") + count(s, "FN")));
}
double ACC(const Value& s) {
  double tp = count(s, "TP"), tn = count(s, "TN");
  return ratio(tp + tn, tp + tn + count(s, "FP") + count(s, "FN"));
}
double TNR(const Value& s) { return ratio(count(s, "TN"), count(s, "TN") + count(s, "FP")); }

long long countDigits(const Value& value) {
  // An undefined value gets a width of 10 instead of an error.
  if (is_undefined(value)) return 10;
  auto x = number(value);
  if (!x) throw std::invalid_argument("countDigits needs a number, got '" + pystr(value) + "'");
  // A count below 1 has no logarithm; one digit is the sound width for it.
  if (!(*x >= 1)) return 1;
  // A quotient of natural logarithms, not log10: for 1000 it lies just below
  // 3, so powers of ten come out one less than their digit count.
  double digits = std::ceil(std::log(*x) / std::log(10.0));
  // For 250 the quotient is about 2.4, giving 3; for 1 it is 0, giving 0.
  return static_cast<long long>(digits);
}

namespace {

// float() of ints, bools and texts; floats and other kinds pass unchanged.
Value to_float(const Value& v) {
  if (v.is_string()) {
    auto x = parse_float(v.get<std::string>());
    if (!x) throw std::invalid_argument("could not convert string to float");
    return *x;
  }
  if (is_whole(v)) return *number(v);
  return v;
}

// Joins the parts of a Python format spec: head >, width 8, precision 2 and type % give >8.2%. A
// null precision leaves out the point and what follows.
std::string spec(const char* head, const Value& width, const Value* precision, const char* type) {
  std::string s = head + support::pyformat::str(width);
  if (precision) s += "." + support::pyformat::str(*precision);
  return s + type;
}

std::string write_number(const Value& v, const std::string& spec_text) {
  // Kinds that to_float passed through unchanged, such as null or a list, are stopped here and
  // reach the caller's catch.
  if (!v.is_number()) throw std::invalid_argument("not a number");
  return support::pyformat::format_value(v, spec_text);
}

// The shared body of percent and percentChange.
std::string percent_with(const char* head, const Value& number_in, const Value& width,
                         const Value& precision) {
  // Null counts as blank here, while rightInt and rightFloat blank only undefined values and show
  // dashes for null.
  if (is_undefined(number_in) || number_in.is_null()) return fill(width, ' ');
  // Declared outside the try so that the warning can print the value as far as it was converted.
  Value held = number_in;
  try {
    held = to_float(number_in);
    return write_number(held, spec(head, width, &precision, "%"));
  } catch (const std::exception&) {
    warning("formatting conversion error '" + pystr(held) + "' to float");
    return fill(width, '-');
  }
}

}  // namespace

std::string percent(const Value& number, const Value& width, const Value& precision) {
  return percent_with(">", number, width, precision);
}

std::string percentChange(const Value& number, const Value& width, const Value& precision) {
  // The plus in the head shows the sign of gains as well: 0.05 with width 8 and precision 1 gives
  // +5.0% after three spaces.
  return percent_with(">+", number, width, precision);
}

std::string percent100(const Value& number_in, const Value& width, const Value& precision) {
  if (is_undefined(number_in)) return fill(width, ' ');
  Value held = number_in;
  double quotient = 0;
  try {
    held = to_float(number_in);
    auto x = number(held);
    if (!x) throw std::invalid_argument("cannot divide");
    // The % type multiplies by 100 again, so 25.6 goes in as 0.256 and prints as 25.6%.
    quotient = *x / 100.0;
  } catch (const std::exception&) {
    warning("formatting conversion error '" + pystr(held) + "' to float");
    return fill(width, '-');
  }
  return percent(quotient, width, precision);
}

std::string rightInt(const Value& number_in, const Value& width) {
  if (is_undefined(number_in)) return fill(width, ' ');
  Value held = number_in;
  try {
    if (held.is_number_float()) {
      // Casting NaN, an infinity or a value beyond long long is undefined. The limit lies just
      // below 2^63, about 9.22e18.
      double x = held.get<double>();
      if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
        throw std::invalid_argument("cannot convert float to integer");
      // The fraction is cut towards zero, so -2.7 becomes -2.
      held = static_cast<long long>(std::trunc(x));
    } else if (held.is_string()) {
      auto n = parse_int(held.get<std::string>());
      if (!n) throw std::invalid_argument("invalid literal for int()");
      held = *n;
    } else if (held.is_boolean()) {
      // The JSON library does not count a bool as an integer, so without this step the check below
      // would refuse it.
      held = held.get<bool>() ? 1 : 0;
    }
    if (!held.is_number_integer()) throw std::invalid_argument("not a whole number");
    return support::pyformat::format_value(held, spec(">", width, nullptr, ""));
  } catch (const std::exception&) {
    warning("formatting conversion error '" + pystr(held) + "' to int");
    return fill(width, '-');
  }
}

std::string rightFloat(const Value& number_in, const Value& width, const Value& precision) {
  if (is_undefined(number_in)) return fill(width, ' ');
  Value held = number_in;
  try {
    held = to_float(number_in);
    return write_number(held, spec(">", width, &precision, "f"));
  } catch (const std::exception&) {
    warning("formatting conversion error '" + pystr(held) + "' to float");
    return fill(width, '-');
  }
}

std::string rightStr(const Value& label, const Value& width) {
  if (is_undefined(label)) return fill(width, ' ');
  // Unlike the numeric fields, an unsuitable kind throws to the caller here instead of being shown
  // as dashes.
  if (!label.is_string() && !label.is_number() && !label.is_boolean())
    throw std::invalid_argument("rightStr: unsupported format string passed to " +
                                type_name(label) + ".__format__");
  Value v = label;
  // Python formats a bool with a width as 1 or 0, not as True or False.
  if (v.is_boolean()) v = v.get<bool>() ? 1 : 0;
  return support::pyformat::format_value(v, spec(">", width, nullptr, ""));
}

}  // namespace tessaro::reporting::filters
