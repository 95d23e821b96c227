/*
 * Turns a raw table into a numeric one: the target and the ignored columns are resolved to
 * positions, then one pass writes the kept cells as clean text with the class id last. clean()
 * runs these steps in order and assembles the result. In the pass each row's label goes through
 * LabelTable, which decides whether the row is kept and holds its class id, while each cell takes
 * a fast decimal path or, when that refuses, its column's TextCache. The output is committed only
 * after the last row, so an exception on the way skips the commit.
 */
#include "prep/cleaning.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>

#include "core/exitcodes.h"
#include "core/logging.h"
#include "core/logme.h"
#include "support/pyformat.h"
#include "prep/cleaning_internal.h"

namespace tessaro::velmora::cleaning {

namespace {

constexpr const char* kLogger = "velmora.cleaning";
const std::string kBar(100, '#');
const std::string kPad(50, ' ');

// The level is tested here, after the caller has built the text, so a concatenated message costs
// its allocation even when debug is off.
void debug(std::string_view text) {
  if (core::logging::enabled_for(core::logging::DEBUG))
    core::logging::emit(kLogger, core::logging::DEBUG, __FILE__, text);
}

}  // namespace

// An exception_ptr does not show its type, so it is rethrown and sorted by the catch clauses. A
// null pointer throws nothing and falls through to the general failure code.
int exit_code_for(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return core::exitcodes::kCleanOutOfMemory;
  } catch (const ValueError&) {
    return core::exitcodes::kCleanValueError;
  } catch (...) {
    return core::exitcodes::kCleanFailed;
  }
  return core::exitcodes::kCleanFailed;
}

void setup_logging() {
  static bool done = false;
  if (done) return;
  // Set before the attempt, so a configuration that throws is not tried again for the next table.
  done = true;
  try {
    core::logme::configure_from_env();
  } catch (const std::exception&) {
    // A KIVDEBUG that names no level leaves the cleaner silent rather than
    // failing the table.
  }
}

// ---- header, target and kept columns --------------------------------------

HeaderAndTarget get_header_and_target_column(const std::string& filename, const std::string& target,
                                             bool headerless) {
  // This reader is used for the first record only; the conversion pass opens its own and starts
  // again from the top. That matters for a headerless table, whose first record is data and serves
  // here just to count the columns.
  RecordReader reader(filename);
  if (!reader.next()) throw std::runtime_error("the input " + shown(filename) + " is empty");
  HeaderAndTarget out;
  const long long fields = static_cast<long long>(reader.size());
  if (headerless) {
    // Columns are named by their decimal position, so a headerless target is matched as text: "3"
    // finds the fourth column, "03" finds none.
    for (long long i = 0; i < fields; ++i) out.header.push_back(std::to_string(i));
  } else {
    out.header = reader.row();
  }
  if (target.empty()) {
    out.target_column = fields - 1;
  } else {
    // With duplicate header names the leftmost column wins.
    auto it = std::find(out.header.begin(), out.header.end(), target);
    if (it == out.header.end()) {
      if (headerless)
        throw ValueError("target " + shown(target) + " is not a column number of the table (0 to " +
                         std::to_string(fields - 1) + ")");
      throw ValueError("target " + shown(target) + " is not a column name of the header");
    }
    out.target_column = it - out.header.begin();
  }
  return out;
}

std::vector<long long> get_idxs_to_keep(const std::vector<std::string>& header,
                                        const std::vector<std::string>& ignorecolumns, bool headerless,
                                        long long target_column) {
  std::vector<long long> ignored;
  for (const auto& name : ignorecolumns) {
    if (headerless) {
      auto v = parse_int(name);
      if (!v) throw ValueError("ignored column " + shown(name) + " is not a column number");
      // No range check is made: a number that is no position in the table matches nothing in the
      // loop below and has no effect.
      ignored.push_back(*v);
    } else {
      auto it = std::find(header.begin(), header.end(), name);
      if (it == header.end())
        throw ValueError("ignored column " + shown(name) + " is not a column name of the header");
      ignored.push_back(it - header.begin());
    }
  }
  // The loop below leaves the target out anyway, so without this check a request to ignore it
  // would pass unnoticed.
  if (std::find(ignored.begin(), ignored.end(), target_column) != ignored.end())
    throw ValueError("The target column " + std::to_string(target_column) +
                     " is among those columns being ignored.");
  std::vector<long long> keep;
  // The result is in table order, whatever the order of the ignored names. Five columns with
  // target 4 and column 1 ignored give 0, 2, 3.
  for (long long i = 0; i < static_cast<long long>(header.size()); ++i)
    if (i != target_column && std::find(ignored.begin(), ignored.end(), i) == ignored.end())
      keep.push_back(i);
  return keep;
}

// ---- the conversion pass --------------------------------------------------

namespace {

// Distinct raw labels in order of first appearance, looked up without
// building a string per row.
class LabelTable {
 public:
  // class_id stays -1 until the first kept row with this label. An ignored label keeps -1 and a
  // count of 0, yet is still listed among all the classes.
  struct Entry {
    std::string text;
    bool ignored = false;
    long long class_id = -1;
    long long count = 0;
  };
  // Only a reference to the list is held, so it must outlive the table.
  explicit LabelTable(const std::vector<std::string>& ignorelabels) : ignore_(ignorelabels) {}
  // The returned reference stays valid while further labels are added, since a deque does not move
  // its elements when it grows at the end; the pass stores pointers to entries on that ground. The
  // ignore list is searched once per distinct label, not once per row.
  Entry& find_or_add(std::string_view label) {
    auto it = index_.find(label);
    if (it != index_.end()) return entries_[it->second];
    Entry& e = entries_.emplace_back();
    e.text.assign(label.data(), label.size());
    e.ignored = std::find(ignore_.begin(), ignore_.end(), e.text) != ignore_.end();
    // The key views the entry's own copy of the text, so the caller's view need not outlive this
    // call.
    index_.emplace(std::string_view(e.text), entries_.size() - 1);
    return e;
  }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  const std::vector<std::string>& ignore_;
  std::deque<Entry> entries_;  // stable addresses for the views in index_
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The clean texts of a column's text cells (those put_plain_decimal
// refused), by cell. Text columns repeat a few values, whose check for a
// number and checksum cost far more than a look-up. Holds at most kMaxTexts
// cells, so that a column of distinct texts costs little memory. An
// open-addressing table of small slots over one arena of keys and texts: a
// hit costs a short hash, one probe and one compare.
class TextCache {
 public:
  // Writes the clean text of `field` at p and returns its end. A hit copies the stored text; a
  // miss converts the cell and stores the outcome while there is room.
  char* put(char* p, std::string_view field) {
    if (field.size() > kMaxKey) return put_number_or_hash(p, field);
    const uint64_t h = hash(field);
    std::size_t i = h & mask_;
    // Linear probing. At least half of the slots stay free, so the loop ends, and on a miss i is
    // left at the free slot where the new entry goes.
    for (; slots_[i].used; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.hash == h && s.key_len == field.size() && same(arena_.data() + s.offset, field)) {
        return put_short(p, arena_.data() + s.offset + s.key_len, s.text_len);
      }
    }
    char* end = put_number_or_hash(p, field);
    // Nothing is evicted: once the cache is full, texts already held still hit and new ones are
    // converted every time.
    if (count_ < kMaxTexts) {
      Slot& s = slots_[i];
      s = Slot{h, static_cast<uint32_t>(arena_.size()), static_cast<uint16_t>(field.size()),
               static_cast<uint8_t>(end - p), true};
      arena_.append(field);
      arena_.append(p, end);
      // The 33rd entry in 64 slots makes 66 > 64 and doubles the table. With 4096 entries at most
      // it stops at 8192 slots. `s` dangles after grow() and must not be used past this point.
      if (++count_ * 2 > slots_.size()) grow();
    }
    return end;
  }

 private:
  static constexpr std::size_t kMaxTexts = 4096, kMaxKey = 256;
  // Offsets are stored instead of pointers because the arena reallocates as it grows. A key may be
  // 256 bytes long, one more than 8 bits can hold, hence the 16-bit key length; a clean text has
  // to stay below 256 bytes.
  struct Slot {
    uint64_t hash = 0;
    uint32_t offset = 0;
    uint16_t key_len = 0;
    uint8_t text_len = 0;
    bool used = false;
  };

  // memcpy makes the load valid at any alignment.
  static uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint32_t load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // Compares in word loads: a library call costs more than these few bytes.
  static bool same(const char* a, std::string_view t) {
    // The caller has already found the lengths equal; only t's length is known here.
    const char* b = t.data();
    const std::size_t n = t.size();
    if (n >= 8) {
      // The loop leaves the last 1 to 8 bytes to the final load, which may overlap it: 11 bytes
      // are compared as 0-7 and then 3-10, and 8 bytes by the final load alone.
      for (std::size_t i = 0; i + 8 < n; i += 8)
        if (load8(a + i) != load8(b + i)) return false;
      return load8(a + n - 8) == load8(b + n - 8);
    }
    // Two overlapping loads cover 4 to 7 bytes; for 5 they are 0-3 and 1-4.
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  // Reads the text in overlapping word loads (no byte outside it).
  static uint64_t hash(std::string_view t) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    const char* d = t.data();
    const std::size_t n = t.size();
    // Seeding with the length separates texts whose loads are alike, such as "a" and "aa".
    uint64_t h = n * kMul;
    auto mix = [&](uint64_t v) { h = (h ^ v) * kMul; h ^= h >> 32; };
    if (n >= 8) {
      std::size_t i = 0;
      for (; i + 8 < n; i += 8) mix(load8(d + i));
      mix(load8(d + n - 8));
    } else if (n >= 4) {
      mix((uint64_t{load4(d)} << 32) | load4(d + n - 4));
    } else if (n > 0) {
      // First, middle and last byte cover every text of 1 to 3 bytes: "ab" is read as a, b, b. The
      // unsigned casts keep a byte above 127 from spreading its sign over the other two.
      mix((uint64_t{static_cast<unsigned char>(d[0])} << 16) |
          (uint64_t{static_cast<unsigned char>(d[n / 2])} << 8) | static_cast<unsigned char>(d[n - 1]));
    }
    // Every bit of the text reaches the low bits that pick the slot.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    return h ^ (h >> 33);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    // The mask works as a modulo only for a power of two, which doubling from 64 preserves.
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.used) continue;
      // The stored hash places the entry again without reading its text. Keys are distinct
      // already, so no comparison is needed.
      std::size_t i = s.hash & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(64);
  std::size_t mask_ = 63, count_ = 0;
  std::string arena_;  // each cached cell's text, then its clean text
};

// Whether a clean cell's text (a double's repr) is a finite number that no
// 32-bit float holds: one that rounds to an infinity. Only numbers of 1e16
// and more are written with "e+", near the text's end, so most cells are
// told apart by their last bytes.
bool beyond_float32(const char* p, const char* end) {
  const std::string_view t(p, static_cast<std::size_t>(end - p));
  // The longest exponent of a double, as in "e+308", takes five characters, so the last six are
  // enough to find it.
  const std::size_t e = t.find("e+", t.size() > 6 ? t.size() - 6 : 0);
  if (e == std::string_view::npos) return false;
  double v = 0;
  std::from_chars(p, end, v);
  // 1e+39 is reported, being finite as a double but infinite as a float; 3e+38 still fits and is
  // not.
  return std::isfinite(v) && std::isinf(static_cast<float>(v));
}

[[noreturn]] void too_short(const RecordReader& reader, long long column) {
  throw IndexError("row " + std::to_string(reader.record_number()) + " of " + shown(reader.path()) +
                   " has " + std::to_string(reader.size()) + " fields, too few for column " +
                   std::to_string(column));
}

}  // namespace

PassResult preprocess_with_reader(const std::string& inputfile, const std::string& outputfile,
                                  bool headerless, const std::vector<std::string>& ignorelabels,
                                  const std::vector<long long>& columns_to_keep,
                                  long long target_column) {
  debug("");
  RecordReader reader(inputfile);
  BufferedOutput out(outputfile);
  std::string& buf = out.buffer();
  // Each row is written into one buffer of its widest size, then appended.
  std::vector<char> row((columns_to_keep.size() + 1) * (kMaxCellText + 1));
  std::vector<TextCache> texts(columns_to_keep.size());
  LabelTable labels(ignorelabels);
  // The pointers go into the deque held by `labels`, which must live as long as they are used.
  std::vector<const LabelTable::Entry*> mapped;  // class id -> entry
  long long n_instances = 0;
  std::optional<CellPlace> first_non_finite, first_beyond_float32;
  // Skips the header record, which would otherwise be converted as a row.
  if (!headerless) reader.next();
  while (reader.next()) {
    const long long n = static_cast<long long>(reader.size());
    if (n == 0) continue;
    // A negative target counts from the end of each row: -1 in a row of 5 fields is column 4.
    // clean() passes -1 when no target is named and the first record of a headerless table has no
    // fields.
    const long long t = target_column < 0 ? n + target_column : target_column;
    if (t < 0 || t >= n) too_short(reader, target_column);
    auto& entry = labels.find_or_add(reader[static_cast<std::size_t>(t)]);
    // The row is dropped before its cells are looked at, so a missing or non-finite cell in it is
    // not reported.
    if (entry.ignored) continue;
    // Ids follow the first kept row of each label: labels b, x, a with x ignored give b 0 and a 1,
    // without a gap.
    if (entry.class_id < 0) {
      entry.class_id = static_cast<long long>(mapped.size());
      mapped.push_back(&entry);
    }
    ++entry.count;
    char* p = row.data();
    const bool in_place = reader.in_place();
    for (std::size_t i = 0; i < columns_to_keep.size(); ++i) {
      const long long k = columns_to_keep[i];
      // Checked per cell, as rows may differ in length; fields beyond the needed columns are not
      // looked at. A throw here leaves the partial row out of the output buffer.
      if (k >= n) too_short(reader, k);
      const std::string_view field = reader[static_cast<std::size_t>(k)];
      char* end = in_place ? put_decimal_in_place(p, field) : put_plain_decimal(p, field);
      // A null end means that the fast path refused the cell. Each kept column has its own cache,
      // so one column of many distinct texts cannot fill up another's.
      end = end ? end : texts[i].put(p, field);
      // Only nan, inf and -inf start with a letter or "-i".
      if ((*p == 'n' || *p == 'i' || (*p == '-' && p[1] == 'i')) && !first_non_finite)
        first_non_finite = CellPlace{reader.record_number(), k, std::string(field)};
      // The place holds the raw field, not its clean text. Once one is found, the left operand
      // spares later cells the search.
      if (!first_beyond_float32 && beyond_float32(p, end))
        first_beyond_float32 = CellPlace{reader.record_number(), k, std::string(field)};
      p = end;
      *p++ = ',';
    }
    p = put_uint(p, static_cast<uint64_t>(entry.class_id));
    *p++ = '\n';
    buf.append(row.data(), p);
    out.maybe_flush();
    ++n_instances;
  }
  out.commit();

  PassResult r;
  r.n_instances = n_instances;
  r.n_classes = static_cast<long long>(mapped.size());
  r.first_non_finite = std::move(first_non_finite);
  r.first_beyond_float32 = std::move(first_beyond_float32);
  // `mapped` is in class id order, so both lists are filled by ascending id and hold no ignored
  // label.
  for (const auto* e : mapped) {
    push_unique(r.mapping, e->text, e->class_id);
    push_unique(r.class_counts, e->text, e->count);
  }
  // Ignored labels are included here, in order of first appearance, so this list can be longer
  // than n_classes.
  for (const auto& e : labels.entries()) r.all_classes.push_back(e.text);
  return r;
}

CleanResult clean(const std::string& inputfile, const std::string& outputfile, const std::string& target,
                  bool headerless, const std::vector<std::string>& ignorecolumns,
                  const std::vector<std::string>& ignorelabels, bool /*alphanumeric*/, bool /*numeric*/) {
  setup_logging();
  debug("\n");
  debug(kBar);
  debug(kPad + "Starting data cleaning process.");
  debug(kBar);
  debug("Getting header and target column.");
  auto [header, target_column] = get_header_and_target_column(inputfile, target, headerless);
  debug("Getting columns to keep.");
  std::vector<long long> keep;
  if (!ignorecolumns.empty()) {
    keep = get_idxs_to_keep(header, ignorecolumns, headerless, target_column);
  } else {
    // Without ignored columns, every column but the target is kept.
    for (long long i = 0; i < static_cast<long long>(header.size()); ++i)
      if (i != target_column) keep.push_back(i);
  }
  CleanResult r;
  if (headerless) {
    // The names count output columns, not input ones: keeping 0, 2, 3 gives "0", "1", "2",
    // "target". The way back to the input is map_processed_indices_to_originals.
    for (std::size_t i = 0; i < keep.size(); ++i) r.processed_header.push_back(std::to_string(i));
    r.processed_header.push_back("target");
  } else {
    for (long long k : keep) r.processed_header.push_back(header[static_cast<std::size_t>(k)]);
    // A first record with no fields and no named target gives -1, which must be stopped before it
    // is used as an index.
    if (target_column < 0 || target_column >= static_cast<long long>(header.size()))
      throw IndexError("the header of " + shown(inputfile) + " has no target column");
    r.processed_header.push_back(header[static_cast<std::size_t>(target_column)]);
  }
  r.n_attrs = static_cast<long long>(keep.size());
  // The time reported covers the conversion pass, not the reading of the header.
  const auto start = std::chrono::steady_clock::now();
  debug("Processing with reader.");
  PassResult pass = preprocess_with_reader(inputfile, outputfile, headerless, ignorelabels, keep, target_column);
  r.map_processed_indices_to_originals = keep;
  // The target goes last because the pass writes the class id after the kept cells; positions here
  // must match the output columns and processed_header.
  r.map_processed_indices_to_originals.push_back(target_column);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  debug("Total Time to Process: " + support::pyformat::float_repr(support::pyformat::round(secs, 4)) +
        " seconds");
  debug(kBar);
  debug(kPad + "Ending data cleaning process.");
  debug(kBar);
  r.n_classes = pass.n_classes;
  r.n_instances = pass.n_instances;
  r.mapping = std::move(pass.mapping);
  r.all_classes = std::move(pass.all_classes);
  r.class_counts = std::move(pass.class_counts);
  r.first_non_finite = std::move(pass.first_non_finite);
  r.first_beyond_float32 = std::move(pass.first_beyond_float32);
  return r;
}

}  // namespace tessaro::velmora::cleaning
