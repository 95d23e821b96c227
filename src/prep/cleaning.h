// The table cleaner: turns a user's comma-separated table into the numeric
// clean table every tool reads (no header, kept attributes in file order,
// class id last), plus the strict cleaner of the client facade and the
// table inspector. Also the streaming reader and atomic writer that the
// whole table-preparation area shares.
#pragma once
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fs.h"

namespace tessaro::velmora::cleaning {

using Value = nlohmann::ordered_json;

// Error kinds of table preparation. The driver tells them apart for its
// exit code (see exit_code_for).
struct ValueError : std::runtime_error {    // bad value in the input or options
  using std::runtime_error::runtime_error;
};
struct KeyError : std::runtime_error {      // a name that cannot be found
  using std::runtime_error::runtime_error;
};
struct IndexError : std::runtime_error {    // a row too short for a column
  using std::runtime_error::runtime_error;
};

// The driver's exit code for a failure of cleaning or sampling: 54 for
// invalid values (undecodable text included), 53 when memory ran out, 50
// for anything else.
int exit_code_for(std::exception_ptr failure);

// ---- reading and writing --------------------------------------------------

// Streams the records of a UTF-8 comma-separated file: quoted fields with
// doubled quotes, LF/CRLF/lone CR line ends (read as LF, also inside quotes),
// a blank line is a record of no fields, a leading UTF-8 BOM is dropped.
// Bytes that are not UTF-8 and NUL bytes raise ValueError; a field longer
// than 131072 characters raises std::runtime_error. Memory is one read
// buffer plus the longest record.
class RecordReader {
 public:
  explicit RecordReader(const std::string& path);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Reads the next record; false at the end of the input.
  bool next();
  std::size_t size() const { return fields_.size(); }
  // Valid until the next read.
  std::string_view operator[](std::size_t i) const { return fields_[i]; }
  std::vector<std::string> row() const;
  // Reads the next line as plain text (no field splitting), its line end
  // removed; the text is (*this)[0]. False at the end of the input.
  bool next_line();
  // Whether the line next_line() read had a line end (the last line of an
  // input may lack one).
  bool line_ended() const { return line_ended_; }
  // 1-based number of the current record among all records read.
  long long record_number() const { return records_; }
  // True when the current record's fields lie in the read buffer, where 16
  // bytes from the start of any field may be read.
  bool in_place() const { return in_place_; }
  const std::string& path() const { return path_; }

 private:
  int get();
  bool refill();
  bool next_in_buffer();
  void fields_from_data();
  void check_utf8(const unsigned char* p, std::size_t n);

  std::string path_;
  int fd_ = -1;
  std::vector<unsigned char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  long long offset_ = 0;  // bytes consumed before buf_
  int utf8_need_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
  std::string data_;
  std::vector<std::size_t> ends_;
  std::vector<std::string_view> fields_;  // into buf_ or data_
  long long records_ = 0;
  bool in_place_ = false;
  bool line_ended_ = false;
};

// A buffer in front of the writer of every output (support::fs::OutputFile),
// so a table goes out in large pieces. Atomic only as the writer is: a
// file is replaced whole on commit() or not at all (dropped uncommitted, it
// stays as it was); a device, a pipe or a descriptor gets each piece as the
// buffer fills.
class BufferedOutput {
 public:
  explicit BufferedOutput(const std::string& path);
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  // Append here, then call maybe_flush() now and then.
  std::string& buffer() { return buf_; }
  void write(std::string_view s) { buf_.append(s); maybe_flush(); }
  void maybe_flush() { if (buf_.size() >= kFlushAt) flush(); }
  // replace=false refuses (std::runtime_error) to take the place of an
  // existing file, atomically.
  void commit(bool replace = true);

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  void flush();
  support::fs::OutputFile out_;
  std::string buf_;
};

// ---- cells ----------------------------------------------------------------

// Python float() of text: Unicode digits and white space, single
// underscores between digits, inf/infinity/nan in any case.
std::optional<double> parse_float(std::string_view text);
// Python int() of text (base 10), saturated to the 64-bit range.
std::optional<long long> parse_int(std::string_view text);
// The shortest text that reads back as x, in Python's repr layout.
void append_number_text(std::string& out, double x);
std::string number_text(double x);
// A numeric table (any Eigen matrix) as the tools write it: each row's
// numbers in the form above, separated by commas, one row per line.
template <class Matrix>
std::string table_text(const Matrix& t) {
  std::string s;
  for (decltype(t.rows()) r = 0; r < t.rows(); ++r) {
    for (decltype(t.cols()) c = 0; c < t.cols(); ++c) {
      if (c) s.push_back(',');
      append_number_text(s, t(r, c));
    }
    s.push_back('\n');
  }
  return s;
}
// The decimal digits of a double that holds a whole number (any size).
std::string integer_text(double whole);
// CRC-32 (zlib) of text as unsigned decimal.
uint32_t crc32_of(std::string_view text);

// True when text is empty once Unicode white space is stripped from it.
bool is_blank(std::string_view text);

// The four characters that never reach a hashed or cleaned cell.
std::string remove_bad_chars(std::string_view x);
// A cell's clean-table text: number text of a number, else the CRC-32 of the
// cell without the four characters.
std::string convert_field(std::string_view field);
void append_converted(std::string& out, std::string_view field);

// ---- the table cleaner ----------------------------------------------------

// A written attribute cell whose value is not finite (nan, inf, -inf): the
// clean table keeps it, though no learner can use it.
struct CellPlace {
  long long record = 0;  // 1-based among the input's records, header included
  long long column = 0;  // 0-based position in the input
  std::string text;      // the cell as read
};

struct CleanResult {
  long long n_classes = 0;
  long long n_instances = 0;
  long long n_attrs = 0;
  Value mapping = Value::object();        // raw label -> class id
  std::vector<std::string> processed_header;
  std::vector<long long> map_processed_indices_to_originals;
  std::vector<std::string> all_classes;   // ignored labels included
  Value class_counts = Value::object();   // raw label -> rows written
  std::optional<CellPlace> first_non_finite;
  // A finite attribute cell that no 32-bit float holds (1e39).
  std::optional<CellPlace> first_beyond_float32;
};

// Cleans inputfile into the clean table outputfile (replaced on success,
// untouched on failure). target: header name, or column number as text when
// headerless; empty: the last column. alphanumeric/numeric change nothing.
CleanResult clean(const std::string& inputfile, const std::string& outputfile,
                  const std::string& target = "", bool headerless = false,
                  const std::vector<std::string>& ignorecolumns = {},
                  const std::vector<std::string>& ignorelabels = {},
                  bool alphanumeric = false, bool numeric = false);

struct HeaderAndTarget {
  std::vector<std::string> header;
  long long target_column = -1;
};
HeaderAndTarget get_header_and_target_column(const std::string& filename,
                                             const std::string& target = "",
                                             bool headerless = false);
std::vector<long long> get_idxs_to_keep(const std::vector<std::string>& header,
                                        const std::vector<std::string>& ignorecolumns,
                                        bool headerless = false, long long target_column = -1);

struct PassResult {
  Value mapping = Value::object();
  long long n_classes = 0;
  long long n_instances = 0;
  std::vector<std::string> all_classes;
  Value class_counts = Value::object();
  std::optional<CellPlace> first_non_finite;
  // A finite attribute cell that no 32-bit float holds (1e39).
  std::optional<CellPlace> first_beyond_float32;
};
// The conversion pass. target_column -1 stands for each row's last field.
PassResult preprocess_with_reader(const std::string& inputfile, const std::string& outputfile,
                                  bool headerless, const std::vector<std::string>& ignorelabels,
                                  const std::vector<long long>& columns_to_keep,
                                  long long target_column);

// Sets up the module's logging from KIVDEBUG unless the process has done so.
void setup_logging();

// ---- the strict cleaner (core of Meter.clean) -----------------------------

// A class key: the decimal text of a class id, or the CRC-32 of a text label.
struct ClassKey {
  bool is_hash = false;
  std::string text;   // when !is_hash
  uint32_t hash = 0;  // when is_hash
  bool operator==(const ClassKey& o) const {
    return is_hash == o.is_hash && (is_hash ? hash == o.hash : text == o.text);
  }
  std::string str() const { return is_hash ? std::to_string(hash) : text; }
};

// The state the strict cleaner keeps between calls, emptied at each start.
struct StrictState {
  std::vector<ClassKey> classlist;
  std::vector<std::pair<ClassKey, std::string>> revmapping;  // in insertion order
  std::vector<std::string> raw_classlist;
};

struct StrictCleanResult {
  long long n_classes = 0;
  long long n_instances = 0;
  long long n_attrs = 0;
  bool contiguous = false;
  Value mapping = Value::object();
  std::vector<std::string> header;
  std::vector<std::string> ogheader;
  std::vector<std::string> raw_classlist;
};

constexpr long long IOBUF = 100000000;

// Refusals raise ValueError with the rule's message. user_mapping: an
// object of label text -> number, empty for none.
StrictCleanResult strict_clean(const std::string& filename, const std::string& outfile,
                               StrictState& state, int rounding = -1, bool headerless = false,
                               const Value& user_mapping = Value::object());

// ---- the table inspector --------------------------------------------------

class CSVinfo {
 public:
  // target_field_name: null (last column), an integer index or a name.
  CSVinfo(int vebosity, const std::string& input_file, bool headerless,
          const Value& target_field_name, long long sample_data_rows);
  Value fingerprint_file();
  Value class_report();

 private:
  void inspect();
  int vebosity_;
  std::string path_;
  bool headerless_;
  Value target_;
  long long sample_rows_;
  std::vector<std::string> header_;
  long long target_index_ = -1;
  bool inspected_ = false;
};

}  // namespace tessaro::velmora::cleaning
