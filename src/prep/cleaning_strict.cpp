/*
 * Rewrites a comma-separated table as numbers only, with the label in the last column, and
 * separately reports a table's shape and classes without writing any output. The cleaner streams
 * records from a reader straight into the output's buffer: attribute cells become number text or a
 * CRC-32, while labels become class ids that are registered in a caller-owned StrictState. Once
 * the rows are done, that state supplies the class counts, the contiguity test and the label
 * mapping. The inspector first resolves the header and target column once, and its reports build
 * on that result.
 */
#include "prep/cleaning.h"

#include <sys/stat.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "support/pyformat.h"
#include "prep/cleaning_internal.h"

namespace tessaro::velmora::cleaning {

// ---- the strict cleaner ---------------------------------------------------

namespace {

std::string list_repr(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += support::pyformat::repr_string(names[i]);
  }
  return s + "]";
}

// 10**r as the double Python multiplies by; nullopt when it is not finite
// or underflows to zero.
std::optional<double> power_of_ten(int r) {
  // Parsing the literal gives the double nearest to the decimal power, e.g. r = 2 reads "1e2" as
  // 100. An exponent such as 400 is out of range and yields nullopt.
  std::string lit = "1e" + std::to_string(r);
  double p = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), p);
  if (res.ec != std::errc() || !std::isfinite(p) || p == 0) return std::nullopt;
  return p;
}

// Works on the digit text, so integers of any length keep all their digits. Leading zeros go
// ("-007" becomes "-7"), and a run of zeros becomes a plain "0" without a sign.
void append_digits_text(std::string& out, bool neg, const std::string& digits) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) { out.push_back('0'); return; }
  if (neg) out.push_back('-');
  out.append(digits, first, std::string::npos);
}

// Holds references to the state and the user mapping, so both must outlive it. One instance serves
// one table, because positions_ stores indexes into state_.classlist.
class StrictCleaner {
 public:
  StrictCleaner(StrictState& state, int rounding, const Value& user_mapping)
      : state_(state), rounding_(rounding), user_(user_mapping) {
    // With rounding -1 pow_ stays empty and numbers are written unrounded. With another rounding
    // whose power is not usable it is empty too, and attribute cells that are not whole numbers
    // are then hashed.
    if (rounding_ != -1) pow_ = power_of_ten(rounding_);
  }

  // An attribute cell (already without the four characters).
  void convert(std::string& out, std::string_view cell) {
    bool neg = false;
    // Whole numbers are tried first so that they bypass double conversion and rounding, which
    // could alter long digit runs.
    if (whole_number(cell, neg, digits_)) { append_digits_text(out, neg, digits_); return; }
    // NaN is left to the hash below. An infinity is written as text only when rounding is -1;
    // otherwise it is hashed as well.
    if (auto x = parse_float(cell); x && !std::isnan(*x)) {
      if (rounding_ == -1) { append_number_text(out, *x); return; }
      if (pow_ && std::isfinite(*x) && std::isfinite(*x * *pow_)) {
        // Cuts toward zero instead of rounding to nearest: with rounding 2, 3.149 scales to about
        // 314.9, is cut to 314 and comes out as 3.14.
        append_number_text(out, std::trunc(*x * *pow_) / *pow_);
        return;
      }
    }
    append_uint(out, crc32_of(cell));
  }

  // A label cell (already without the four characters); appends its id.
  void convertclassid(std::string& out, std::string_view label) {
    if (label.empty()) throw ValueError("All cells in the target column must contain a class label.");
    if (!user_.empty()) {
      auto it = user_.find(std::string(label));
      if (it == user_.end())
        throw ValueError("Class label '" + std::string(label) +
                         "' encountered in input not defined in user-provided mapping.");
      const Value& v = *it;
      if (!v.is_number() || (v.is_number_float() && v.get<double>() != std::trunc(v.get<double>())))
        throw ValueError("Class labels must be mapped to integer values.");
      // The id keeps the type of the mapped value: an integer 2 gives "2" but a float 2.0 gives
      // "2.0", and these count as two different classes.
      std::string id = v.is_number_float() ? number_text(v.get<double>()) : v.dump();
      // Passing false keeps revmapping empty, which strict_clean later takes as the sign to use
      // the id texts as mapping keys.
      remember(ClassKey{false, id, 0}, label, false);
      out += id;
      return;
    }
    if (auto x = parse_float(label); x && std::isfinite(*x)) {
      std::optional<double> whole;
      if (rounding_ == -1) {
        double scaled = *x * 100;
        // The fraction is dropped in the end, so "2.7" goes through 270 and 2.7 to 2 and shares
        // class "2" with the label "2".
        if (std::isfinite(scaled)) whole = std::trunc(std::trunc(scaled) / 100);
      } else if (pow_ && std::isfinite(*x * *pow_)) {
        whole = std::trunc(*x * *pow_ / *pow_);
      }
      if (whole) {
        std::string id = integer_text(*whole);
        remember(ClassKey{false, id, 0}, label, true);
        out += id;
        return;
      }
    }
    // A label without a usable number is identified by its CRC-32, but what is written is its
    // position in classlist: the third distinct class gets 2.
    const std::size_t pos = remember(ClassKey{true, "", crc32_of(label)}, label, true);
    append_uint(out, pos);
  }

 private:
  // Returns the position of a class, adding it on first sight. Later labels with the same key
  // change nothing, so raw_classlist keeps the first spelling met.
  std::size_t remember(ClassKey key, std::string_view label, bool reverse) {
    // The prefix keeps a hash apart from a numeric id that has the same digits.
    key_buf_.assign(key.is_hash ? "h" : "t");
    key_buf_ += key.is_hash ? std::to_string(key.hash) : key.text;
    auto it = positions_.find(key_buf_);
    if (it != positions_.end()) return it->second;
    const std::size_t pos = state_.classlist.size();
    positions_.emplace(key_buf_, pos);
    // The key is copied here before it is moved into revmapping, so this order matters.
    state_.classlist.push_back(key);
    state_.raw_classlist.emplace_back(label);
    if (reverse) state_.revmapping.emplace_back(std::move(key), std::string(label));
    return pos;
  }

  StrictState& state_;
  int rounding_;
  const Value& user_;
  std::optional<double> pow_;
  std::string digits_, key_buf_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// True when the ids, in numeric order, are exactly "0", "1", "2" and so on. Ids 1, 0, 2 pass in
// that order of appearance; 1, 2 fails because 0 is absent, and a hashed class makes it false.
bool keys_contiguous(const std::vector<ClassKey>& classlist) {
  std::vector<std::pair<double, const ClassKey*>> sorted;
  for (const auto& k : classlist) {
    if (k.is_hash) {
      sorted.emplace_back(static_cast<double>(k.hash), &k);
    } else {
      auto v = parse_float(k.text);
      if (!v) return false;
      sorted.emplace_back(*v, &k);
    }
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i].second->is_hash || sorted[i].second->text != std::to_string(i)) return false;
  return true;
}

}  // namespace

StrictCleanResult strict_clean(const std::string& filename, const std::string& outfile, StrictState& state,
                               int rounding, bool headerless, const Value& user_mapping) {
  // The new cleaner starts with no known positions, so classlist must start empty too or the
  // indexes would not match.
  state = StrictState{};
  RecordReader reader(filename);
  BufferedOutput out(outfile);
  StrictCleaner cleaner(state, rounding, user_mapping);
  std::vector<std::string> header;
  if (!headerless && reader.next()) header = reader.row();
  long long rowcount = 0, rowlen = 0;
  std::string cell;
  std::string& buf = out.buffer();
  while (reader.next()) {
    const long long n = static_cast<long long>(reader.size());
    // Empty records are not counted, so the row number in the error below counts data rows and not
    // lines of the file.
    if (n == 0) continue;
    ++rowcount;
    if (rowcount == 1) {
      rowlen = n;
      if (!headerless) {
        std::vector<std::string> dups;
        for (std::size_t i = 0; i < header.size(); ++i) {
          bool repeated = std::find(header.begin() + static_cast<long>(i) + 1, header.end(), header[i]) != header.end();
          // Each repeated name is listed once: a, b, a, a reports only a.
          if (repeated && std::find(dups.begin(), dups.end(), header[i]) == dups.end()) dups.push_back(header[i]);
        }
        if (!dups.empty())
          throw ValueError("RFC 4180 CSV format violation in header: Each column must have unique name. "
                           "Duplicates: " + list_repr(dups) + "\nHeader:" + list_repr(header));
      }
      if (n < 2) throw ValueError("Table must contain at least 1 input attribute column and 1 label column.");
    }
    if (n != rowlen)
      throw ValueError("RFC 4180 CSV format violation in row " + std::to_string(rowcount) +
                       ": Each line must contain the same number of fields throughout the file.");
    for (long long i = 0; i < n; ++i) {
      cell.clear();
      for (char c : reader[static_cast<std::size_t>(i)])
        if (!bad_char(c)) cell.push_back(c);
      if (i + 1 < n) {
        cleaner.convert(buf, cell);
        buf.push_back(',');
      } else {
        cleaner.convertclassid(buf, cell);
      }
    }
    buf.push_back('\n');
    // Offered only between rows, after the cleaner has finished appending to the shared buffer.
    out.maybe_flush();
  }
  out.commit();

  StrictCleanResult r;
  r.n_classes = static_cast<long long>(state.classlist.size());
  // The class count is known only after the last row, so these checks come after the commit.
  if (r.n_classes < 2) throw ValueError("Minimum amount classes must be 2.");
  if (r.n_classes == rowcount)
    throw ValueError("This looks like a regression problem. This version can only deal with classification.");
  r.n_instances = rowcount;
  r.n_attrs = rowlen - 1;
  r.contiguous = keys_contiguous(state.classlist);
  if (!r.contiguous) {
    for (std::size_t i = 0; i < state.classlist.size(); ++i) {
      // revmapping is either empty or grown in step with classlist, so index i names the same
      // class in both.
      const std::string& key =
          state.revmapping.empty() ? state.classlist[i].text : state.revmapping[i].second;
      push_unique(r.mapping, key, static_cast<long long>(i));
    }
  }
  if (headerless) {
    // Three columns give the header 0, 1, target, while ogheader keeps 0, 1, 2.
    for (long long i = 0; i + 1 < rowlen; ++i) r.header.push_back(std::to_string(i));
    r.header.push_back("target");
    for (long long i = 0; i < rowlen; ++i) r.ogheader.push_back(std::to_string(i));
  } else {
    r.header = header;
    r.ogheader = header;
  }
  r.raw_classlist = state.raw_classlist;
  return r;
}

// ---- the table inspector --------------------------------------------------

CSVinfo::CSVinfo(int vebosity, const std::string& input_file, bool headerless, const Value& target_field_name,
                 long long sample_data_rows)
    : vebosity_(vebosity),
      path_(input_file),
      headerless_(headerless),
      target_(target_field_name),
      sample_rows_(sample_data_rows) {}

// Resolves the target to a column index. The flag is set last, so a call that throws leaves the
// next one to start over.
void CSVinfo::inspect() {
  if (inspected_) return;
  RecordReader reader(path_);
  if (!reader.next()) throw ValueError("the table " + shown(path_) + " is empty");
  const long long fields = static_cast<long long>(reader.size());
  header_.clear();
  if (headerless_) {
    for (long long i = 0; i < fields; ++i) header_.push_back(std::to_string(i));
  } else {
    header_ = reader.row();
  }
  if (target_.is_null()) {
    // A record without fields gives -1 here, which the check at the end turns into an error.
    target_index_ = fields - 1;
  } else if (target_.is_number_integer()) {
    target_index_ = target_.get<long long>();
    if (target_index_ < 0 || target_index_ >= fields)
      throw ValueError("target index " + std::to_string(target_index_) + " is outside the table's " +
                       std::to_string(fields) + " fields");
  } else if (target_.is_string()) {
    // With duplicate names the first matching column is the target.
    auto it = std::find(header_.begin(), header_.end(), target_.get<std::string>());
    if (it == header_.end()) throw ValueError("target " + shown(target_.get<std::string>()) + " names no column");
    target_index_ = it - header_.begin();
  } else {
    throw ValueError("the target must be a column name, a column index or none");
  }
  if (target_index_ < 0) throw ValueError("the table " + shown(path_) + " has no columns");
  inspected_ = true;
}

Value CSVinfo::fingerprint_file() {
  inspect();
  Value r = Value::object();
  r["success"] = true;
  r["input_file"] = path_;
  struct stat st {};
  r["file_size_bytes"] = ::stat(path_.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL;
  r["fields_length"] = header_.size();
  bool dup = false;
  for (std::size_t i = 0; i < header_.size() && !dup; ++i)
    dup = std::find(header_.begin() + static_cast<long>(i) + 1, header_.end(), header_[i]) != header_.end();
  r["has_duplicate_column_headers"] = dup;
  // The digest covers the column names alone, so it is one value per table.
  std::string joined;
  for (const auto& h : header_) {
    // The length prefix keeps column borders in the digest: ab, c joins as "2:ab1:c" but a, bc as
    // "1:a2:bc".
    joined += std::to_string(h.size());
    joined.push_back(':');
    joined += h;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  r["header_hash"] = hex;
  // A target given by index is reported as an index; one given by name, or left to default to the
  // last column, is reported by name.
  if (target_.is_number_integer()) r["target_field"] = target_index_;
  else r["target_field"] = header_[static_cast<std::size_t>(target_index_)];
  if (headerless_) r["headerless"] = true;
  if (vebosity_ == 1) r["header"] = header_;
  return r;
}

Value CSVinfo::class_report() {
  Value r = fingerprint_file();
  RecordReader reader(path_);
  long long rows = 0, inconsistent = 0, sampled = 0;
  std::vector<std::string> names;
  std::vector<long long> populations;
  std::unordered_map<std::string, std::size_t> index;
  Value sample = Value::array();
  const bool want_sample = vebosity_ == 1 && sample_rows_ > 0;
  bool first = true;
  while (reader.next()) {
    if (reader.size() == 0) continue;
    // Sampling comes before the header is skipped, so the header takes one of the sample rows when
    // there is one.
    if (want_sample && sampled < sample_rows_) {
      sample.push_back(reader.row());
      ++sampled;
    }
    if (first && !headerless_) { first = false; continue; }
    first = false;
    ++rows;
    if (reader.size() != header_.size()) ++inconsistent;
    // A row too short to reach the target still counts in both row totals but adds to no class.
    if (static_cast<std::size_t>(target_index_) >= reader.size()) continue;
    std::string label(reader[static_cast<std::size_t>(target_index_)]);
    // The index offered is the slot the label is about to take, which keeps names and populations
    // aligned. Labels are compared as raw text, so "1" and "1.0" are separate classes here.
    auto [it, added] = index.emplace(label, names.size());
    if (added) {
      names.push_back(label);
      populations.push_back(0);
    }
    ++populations[it->second];
  }
  r["row_count"] = rows;
  r["inconsistent_row_count"] = inconsistent;
  r["class_names"] = names;
  r["class_populations"] = populations;
  if (want_sample) r["csv_sample"] = sample;
  return r;
}


}  // namespace tessaro::velmora::cleaning
