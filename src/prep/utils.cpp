/*
 * Streams CSV tables through a record reader into a buffered output in three ways: joining files
 * line by line, drawing a fixed-size random sample, and selecting columns with the target moved
 * last. Each of the three commits its output as the last step, so an exception on the way leaves
 * the output uncommitted. The merge and the sample can also note where each written record came
 * from. These notes are kept as runs of consecutive records, which a later lookup turns back into
 * a source and a record number.
 */
#include "prep/utils.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "support/pyformat.h"
#include "support/rng.h"
#include "prep/cleaning.h"

namespace tessaro::velmora::utils {

using cleaning::BufferedOutput;
using cleaning::RecordReader;

void RowOrigins::add(long long made, Place from) {
  if (!stretches_.empty()) {
    // A record that continues the last stretch needs no entry. With a stretch starting at made 1
    // from record 1, made 2 from record 2 fits, since 1 + (2 - 1) = 2. If a blank record 3 was
    // dropped, made 3 comes from record 4 and opens a new stretch.
    const Stretch& last = stretches_.back();
    if (last.from.source == from.source && last.from.record + (made - last.made) == from.record) return;
  }
  stretches_.push_back({made, from});
}

std::optional<RowOrigins::Place> RowOrigins::locate(long long made) const {
  // The search finds the first stretch that starts after made, so the one before it covers made.
  // This relies on add having been called in rising order. With stretches at made 1 from record 1
  // and made 3 from record 4, made 5 gives 4 + (5 - 3) = 6. Numbers past the last one added are
  // extrapolated in the same way.
  auto after = std::upper_bound(stretches_.begin(), stretches_.end(), made,
                                [](long long m, const Stretch& s) { return m < s.made; });
  if (after == stretches_.begin()) return std::nullopt;
  const Stretch& s = *std::prev(after);
  return Place{s.from.source, s.from.record + (made - s.made)};
}

namespace {

// Whether a record is still open after this line: a quoted field whose
// closing quote is yet to come, with fields read as the record reader
// reads them (a quote opens a field only at its start; two quotes in one
// stand for a quote).
bool open_after(std::string_view line, bool open) {
  // Without a quote character no field can open, so most plain lines skip the scan. A line that
  // begins inside a quoted field must still be scanned or reported as open.
  if (!open && line.find('"') == std::string_view::npos) return false;
  enum { Start, Plain, Quoted, QuoteInQuoted } state = open ? Quoted : Start;
  for (char c : line) {
    switch (state) {
      case Start: state = c == '"' ? Quoted : c == ',' ? Start : Plain; break;
      case Plain: if (c == ',') state = Start; break;
      case Quoted: if (c == '"') state = QuoteInQuoted; break;
      // The character after a quote decides what the quote meant: a second quote is data and the
      // field goes on, a comma ends the field, and anything else continues it as plain text. A
      // line ending in this state counts as closed.
      case QuoteInQuoted: state = c == '"' ? Quoted : c == ',' ? Start : Plain; break;
    }
  }
  return state == Quoted;
}

}  // namespace

void concatcsv(const std::string& targetfile, const std::vector<std::string>& filelist, bool headerless,
               bool replace, RowOrigins* origins) {
  // Checked before the output is opened.
  if (filelist.empty()) throw std::invalid_argument("no input files to merge");
  BufferedOutput out(targetfile);
  long long made = 0;  // records written
  for (std::size_t f = 0; f < filelist.size(); ++f) {
    RecordReader reader(filelist[f]);
    long long own = 0;  // the file's records begun so far
    bool open = false;  // the last line ended inside a quoted field
    bool left_out = f > 0 && !headerless;  // a further file's header: every line of it
    bool header_seen = headerless, in_header = false;
    bool line_due = false;  // a copied line still waits for its line feed
    while (reader.next_line()) {
      const bool starts = !open;
      std::string_view line = reader[0];
      if (starts) {
        // Counted before any line is dropped, so that skipped headers and blank lines keep later
        // numbers equal to those of the input file.
        own += 1;
        // The record the merged table takes for this file's header.
        in_header = !header_seen && (f > 0 || !cleaning::is_blank(line));
        header_seen = header_seen || in_header;
      }
      open = open_after(line, open);
      // A left-out header may span several lines. The flag stays set until the line on which its
      // last quoted field closes.
      if (left_out) {
        left_out = open;
        continue;
      }
      // A blank line inside a quoted field is part of the cell.
      if (starts && cleaning::is_blank(line)) continue;
      // The line feed of a copied line is held back until the next one arrives. At the file's end
      // this leaves room to put a closing quote before it.
      if (line_due) out.buffer().push_back('\n');
      out.buffer().append(line);
      line_due = true;
      out.maybe_flush();
      // Only the line that starts a record is noted; its continuation lines belong to the same
      // number. The counter advances only here, when origins are wanted, and nothing else reads
      // it.
      if (starts && origins) origins->add(++made, {f, own});
    }
    // Must come before the repair below, which would otherwise close the header's field and let
    // the file pass as a table without rows.
    if (open && in_header) throw HeaderNeverEnds(f, filelist[f]);
    if (open) {
      // Alone, the file's last record ends with the file, its last line end
      // inside the field: so it does here, rather than with the lines of
      // the files after it.
      if (reader.line_ended()) out.buffer().push_back('\n');
      out.buffer().push_back('"');
    }
    // Ends the file's last line even if the input had no final line feed, so the next file's first
    // line is not glued to it.
    if (line_due) out.buffer().push_back('\n');
  }
  out.commit(replace);
}

namespace {

void write_record(std::string& out, const std::vector<std::string>& fields) {
  // A lone empty field is written as a pair of quotes, since an empty line would read back as a
  // blank record.
  if (fields.size() == 1 && fields[0].empty()) {
    out += "\"\"";
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out.push_back(',');
      const std::string& f = fields[i];
      // Only a comma, a quote or a line-end character forces quoting. Quotes inside are doubled,
      // so a"b becomes "a""b".
      if (f.find_first_of(",\"\r\n") == std::string::npos) {
        out += f;
        continue;
      }
      out.push_back('"');
      for (char c : f) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
  }
  out += "\r\n";
}

}  // namespace

bool subsample(const std::string& inputfile, const std::string& outputfile, long long n, bool headerless,
               RowOrigins* origins) {
  // The constant seed makes the same input and n give the same sample on every call.
  support::rng::PyRandom rng(0);
  RecordReader reader(inputfile);
  std::vector<std::string> header;
  if (!headerless) {
    if (!reader.next()) throw cleaning::ValueError("Empty file.");
    header = reader.row();
  }
  // A zero or negative n keeps no rows. The cast is made only for positive values, as a negative
  // one would wrap to a huge size.
  const std::size_t keep = n > 0 ? static_cast<std::size_t>(n) : 0;
  std::vector<std::vector<std::string>> reservoir;
  std::vector<long long> records;  // each kept record's number in the input
  unsigned long long t = 0;
  while (reader.next()) {
    // Blank records are not candidates and do not advance t, though they still count in the record
    // number noted for origins.
    if (reader.size() == 0) continue;
    if (t < keep) {
      reservoir.push_back(reader.row());
      records.push_back(reader.record_number());
    } else {
      // Row t takes a random slot among t + 1 and is kept only if that slot lies in the reservoir.
      // With keep = 2 and t = 2, slots 0 and 1 of three replace a row, a chance of 2/3.
      const uint64_t m = rng.randbelow(t + 1);
      if (m < keep) {
        reservoir[m] = reader.row();
        // Both vectors are indexed by slot and must change together, or origins would name the
        // wrong record. After replacements the slots are no longer in input order.
        records[m] = reader.record_number();
      }
    }
    ++t;
  }
  BufferedOutput out(outputfile);
  if (!headerless) {
    if (header.empty()) out.buffer() += "\r\n";
    else write_record(out.buffer(), header);
    if (origins) origins->add(1, {0, 1});
  }
  for (std::size_t k = 0; k < reservoir.size(); ++k) {
    write_record(out.buffer(), reservoir[k]);
    out.maybe_flush();
    // Slot k becomes record k + 1, or k + 2 when the header takes record 1.
    if (origins) origins->add(static_cast<long long>(k) + (headerless ? 1 : 2), {0, records[k]});
  }
  out.commit();
  // t counts the candidate rows, so exactly n of them means none was left out.
  return t > keep;
}

namespace {

std::string printed_header(const std::vector<std::string>* header) {
  if (!header) return "None";
  std::string s = "[";
  for (std::size_t i = 0; i < header->size(); ++i) {
    if (i) s += ", ";
    s += support::pyformat::repr_string((*header)[i]);
  }
  return s + "]";
}

// A target cell's class: a finite number stands for its whole part.
std::string class_text(std::string_view cell) {
  // Cells such as 1.0 and 1.9 both count as class 1. Text that is no number, or not a finite one,
  // stands for itself.
  if (auto v = cleaning::parse_float(cell); v && std::isfinite(*v)) return cleaning::integer_text(std::trunc(*v));
  return std::string(cell);
}

void add_class(std::vector<std::string>& classes, std::string_view cell) {
  std::string c = class_text(cell);
  if (std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(std::move(c));
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void append_clean(std::string& out, std::string_view cell) {
  for (char c : cell)
    if (c != '"' && c != ',' && c != '(' && c != ')') out.push_back(c);
}

[[noreturn]] void short_row(const RecordReader& reader) {
  throw cleaning::IndexError("row " + std::to_string(reader.record_number()) + " of " +
                             support::pyformat::repr_string(reader.path()) +
                             " has too few cells for the columns asked for");
}

// The kept cells without the four characters, then the target cell as read.
void write_row(BufferedOutput& out, const RecordReader& reader, const std::vector<std::size_t>& kept,
               std::string_view label) {
  std::string& buf = out.buffer();
  for (std::size_t k : kept) {
    // Tested before each access, because rows may be shorter than the header or the first row.
    if (k >= reader.size()) short_row(reader);
    append_clean(buf, reader[k]);
    buf.push_back(',');
  }
  buf += label;
  buf.push_back('\n');
  out.maybe_flush();
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> preprocess(
    const std::string& inputcsvfile, const std::string& outputcsvfile, const std::string& target_in,
    bool headerless, const std::vector<std::string>& ignorecolumns, const std::vector<std::string>& ignorelabels) {
  std::string target = target_in;
  std::vector<std::string> header, unique_classes;
  std::vector<long long> il;
  BufferedOutput out(outputcsvfile);
  std::string& buf = out.buffer();  // the header line

  if (!headerless) {
    bool have_header = false;
    {
      RecordReader first(inputcsvfile);
      if (first.next()) {
        header = first.row();
        have_header = true;
      }
    }
    const auto not_found = [&] {
      return cleaning::KeyError("Target '" + target + "' not found! Header is: " +
                                printed_header(have_header ? &header : nullptr));
    };
    long long hc = -1;
    if (!target.empty()) {
      auto it = std::find(header.begin(), header.end(), target);
      if (it == header.end()) throw not_found();
      hc = it - header.begin();
    } else {
      if (header.empty()) throw not_found();
      hc = static_cast<long long>(header.size()) - 1;
      // The default target is given its name here because the data rows below are read by name,
      // not by this position.
      target = header.back();
    }
    for (const auto& entry : ignorecolumns) {
      auto it = std::find(header.begin(), header.end(), entry);
      if (it == header.end())
        throw cleaning::KeyError("Attribute '" + entry + "' not found in header. Header is: " +
                                 printed_header(&header));
      if (it - header.begin() == hc)
        throw cleaning::ValueError("Attribute '" + entry + "' is the target. Cannot ignore.");
      il.push_back(it - header.begin());
    }
    for (long long i = 0; i < static_cast<long long>(header.size()); ++i) {
      if (i == hc || std::find(il.begin(), il.end(), i) != il.end()) continue;
      buf += header[static_cast<std::size_t>(i)];
      buf.push_back(',');
    }
    buf += header[static_cast<std::size_t>(hc)];
    buf.push_back('\n');

    // Rows are read by column name, as a name-keyed reader would: a
    // repeated name stands for its last column.
    auto last_pos = [&](const std::string& name) {
      // The base of a reverse iterator points one past the element found, hence the - 1. For a, b,
      // a the name a gives 3 - 1 = 2.
      return static_cast<std::size_t>(std::find(header.rbegin(), header.rend(), name).base() - header.begin() - 1);
    };
    const std::size_t target_pos = last_pos(target);
    std::vector<std::size_t> kept;
    for (const auto& name : header)
      if (name != target && !contains(ignorecolumns, name)) kept.push_back(last_pos(name));

    RecordReader reader(inputcsvfile);
    // The second reader starts at the top again, so the header has to be stepped over.
    reader.next();
    while (reader.next()) {
      if (reader.size() == 0) continue;
      if (target_pos >= reader.size()) short_row(reader);
      std::string_view label = reader[target_pos];
      // Recorded before the label filter, so the returned classes include those whose rows are
      // ignored. The filter compares the cell as read, not its class text.
      add_class(unique_classes, label);
      if (contains(ignorelabels, label)) continue;
      write_row(out, reader, kept, label);
    }
  } else {
    long long hc = -1;
    if (!target.empty()) {
      auto v = cleaning::parse_int(target);
      if (!v) throw cleaning::KeyError("No header found but attribute name given as target. Specify index instead.");
      if (*v < -1) throw cleaning::ValueError("Target column " + target + " is not a column number.");
      hc = *v;
    }
    for (const auto& entry : ignorecolumns) {
      auto v = cleaning::parse_int(entry);
      if (!v)
        throw cleaning::ValueError(
            "No header found but attribute name given in ignore column list. Specify index instead.");
      if (*v == hc) throw cleaning::ValueError("Attribute " + std::to_string(*v) + " is the target. Cannot ignore.");
      il.push_back(*v);
    }
    RecordReader reader(inputcsvfile);
    std::vector<std::size_t> kept;
    long long row = 0;
    while (reader.next()) {
      const long long n = static_cast<long long>(reader.size());
      if (n == 0) throw cleaning::IndexError("blank line " + std::to_string(reader.record_number()) + " in " +
                                             support::pyformat::repr_string(inputcsvfile));
      // A negative hc means the last column, which is known only once a row has been read.
      const long long t = hc < 0 ? n - 1 : hc;
      if (t >= n) short_row(reader);
      add_class(unique_classes, reader[static_cast<std::size_t>(t)]);
      if (row == 0) {
        // The target is written last, so it never counts as a kept column.
        for (long long i = 0; i < n; ++i) {
          std::string name = std::to_string(i);
          header.push_back(name);
          if (i != t && (name == target || !contains(ignorecolumns, name)))
            kept.push_back(static_cast<std::size_t>(i));
        }
        // The first row fixes the target column for the rest. If it has 4 cells, hc becomes 3, and
        // a later row of 5 still takes cell 3 while one of 3 cells is refused.
        hc = t;
      }
      ++row;
      std::string_view label = reader[static_cast<std::size_t>(hc)];
      if (contains(ignorelabels, label)) continue;
      write_row(out, reader, kept, label);
    }
    if (row == 0) throw std::runtime_error("the input " + support::pyformat::repr_string(inputcsvfile) + " is empty");
  }
  out.commit();
  return {header, unique_classes};
}

}  // namespace tessaro::velmora::utils
