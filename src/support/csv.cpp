#include "support/csv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fs.h"
#include "support/regular_file.h"
#include "support/scratch.h"

namespace tessaro::support::csv {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

using scratch::advise_huge;

}  // namespace

void parse(std::string_view text, const std::function<bool(const Row&)>& on_row,
           const Dialect& dialect) {
  const char delim = dialect.delimiter;
  std::size_t pos = 0;
  if (dialect.strip_bom && text.substr(0, kBom.size()) == kBom) pos = kBom.size();
  const std::size_t n = text.size();

  // One row object is reused so that field strings keep their capacity.
  Row row;
  std::size_t nf = 0;
  auto field = [&]() -> std::string& {
    if (nf == row.size()) row.emplace_back();
    std::string& f = row[nf++];
    f.clear();
    return f;
  };

  while (pos < n) {
    if (is_line_end(text[pos])) {
      // A blank line.
      pos = (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') ? pos + 2 : pos + 1;
      if (!dialect.skip_blank_lines) {
        row.clear();
        if (!on_row(row)) return;
      }
      continue;
    }
    nf = 0;
    bool line_done = false;
    while (!line_done) {
      std::string& f = field();
      if (pos < n && text[pos] == '"') {
        ++pos;
        bool closed = false;
        while (pos < n) {
          char c = text[pos];
          if (c == '"') {
            if (pos + 1 < n && text[pos + 1] == '"') {
              f += '"';
              pos += 2;
              continue;
            }
            ++pos;
            closed = true;
            break;
          }
          if (c == '\r') {
            // A line break inside quotes reads as LF whatever its form.
            f += '\n';
            pos += (pos + 1 < n && text[pos + 1] == '\n') ? 2 : 1;
            continue;
          }
          std::size_t end = pos;
          while (end < n && text[end] != '"' && text[end] != '\r') ++end;
          f.append(text.data() + pos, end - pos);
          pos = end;
        }
        if (!closed) throw std::runtime_error("CSV: unexpected end of data inside a quoted field");
      }
      // Unquoted text, or what follows a closing quote, up to the delimiter
      // or the line end.
      std::size_t end = pos;
      while (end < n && text[end] != delim && !is_line_end(text[end])) ++end;
      f.append(text.data() + pos, end - pos);
      pos = end;
      if (pos < n && text[pos] == delim) {
        ++pos;
        continue;
      }
      if (pos < n) pos = (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') ? pos + 2 : pos + 1;
      line_done = true;
    }
    row.resize(nf);
    if (!on_row(row)) return;
  }
}

void parse(std::string_view text, const std::function<bool(const Row&)>& on_row,
           char delimiter) {
  Dialect d;
  d.delimiter = delimiter;
  parse(text, on_row, d);
}

std::vector<Row> parse_all(std::string_view text, char delimiter) {
  std::vector<Row> rows;
  parse(
      text,
      [&](const Row& r) {
        rows.push_back(r);
        return true;
      },
      delimiter);
  return rows;
}

// A table is read only from a regular file: a FIFO would hold the reader
// until some writer comes, a device such as /dev/zero would never end.
std::string read_file(const std::string& path) {
  return fs::read_regular(path, std::numeric_limits<std::size_t>::max() / 2);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

[[noreturn]] void bad_cell(std::size_t line, std::size_t col, std::string_view cell) {
  std::string shown(cell.substr(0, 40));
  if (cell.size() > 40) shown += "...";
  throw std::runtime_error("row " + std::to_string(line) + ", column " + std::to_string(col) +
                           ": not a number: '" + shown + "'");
}

// Parses one trimmed cell. Overflow and underflow give inf and 0 as Python's
// float() does; from_chars reports them as errors, so strtod settles them.
bool parse_number(const char* b, const char* e, double& out) {
  if (b < e && *b == '+') {
    ++b;
    if (b < e && (*b == '-' || *b == '+')) return false;
  }
  if (b == e) return false;
  auto [ptr, ec] = std::from_chars(b, e, out);
  if (ptr != e) return false;
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  std::string copy(b, e);
  out = std::strtod(copy.c_str(), nullptr);
  return true;
}

}  // namespace

NumericTable parse_numeric(std::string_view text, char delimiter) {
  std::size_t pos = text.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
  const std::size_t n = text.size();
  const char* s = text.data();

  // Cells go straight to their column-major place. The row capacity comes
  // from counting line ends, which bounds the row count for LF, CRLF and
  // lone-CR files alike; mixed line ends fall back to growing.
  std::size_t cap = std::max(std::count(s, s + n, '\n'), std::count(s, s + n, '\r')) + 1;
  std::vector<double> data;
  std::size_t cols = 0, rows = 0, line = 0;
  std::vector<double> first_row;
  auto relayout = [&](std::size_t new_cap) {
    std::vector<double> grown;
    grown.reserve(new_cap * cols);
    advise_huge(grown.data(), new_cap * cols * sizeof(double));
    grown.resize(new_cap * cols);
    for (std::size_t c = 0; c < cols; ++c) {
      std::copy(data.begin() + c * cap, data.begin() + c * cap + rows, grown.begin() + c * new_cap);
    }
    data.swap(grown);
    cap = new_cap;
  };

  while (pos < n) {
    ++line;
    // Lines holding nothing but blanks are skipped, as numpy does.
    std::size_t p = pos;
    while (p < n && is_blank(s[p])) ++p;
    if (p == n || is_line_end(s[p])) {
      pos = p < n ? ((s[p] == '\r' && p + 1 < n && s[p + 1] == '\n') ? p + 2 : p + 1) : n;
      continue;
    }
    if (rows > 0 && rows == cap) relayout(cap * 2);
    std::size_t col = 0;
    for (;;) {
      std::size_t b = pos;
      std::size_t end = b;
      while (end < n && s[end] != delimiter && !is_line_end(s[end])) ++end;
      std::size_t e = end;
      while (b < e && is_blank(s[b])) ++b;
      while (e > b && is_blank(s[e - 1])) --e;
      double v;
      if (!parse_number(s + b, s + e, v)) bad_cell(line, col + 1, text.substr(pos, end - pos));
      if (rows == 0) {
        first_row.push_back(v);
      } else if (col >= cols) {
        throw std::runtime_error("row " + std::to_string(line) + " has more than " +
                                 std::to_string(cols) + " columns");
      } else {
        data[col * cap + rows] = v;
      }
      ++col;
      pos = end;
      if (pos < n && s[pos] == delimiter) {
        ++pos;
        continue;
      }
      if (pos < n) pos = (s[pos] == '\r' && pos + 1 < n && s[pos + 1] == '\n') ? pos + 2 : pos + 1;
      break;
    }
    if (rows == 0) {
      cols = col;
      data.reserve(cap * cols);
      advise_huge(data.data(), cap * cols * sizeof(double));
      data.resize(cap * cols);
      for (std::size_t c = 0; c < cols; ++c) data[c * cap] = first_row[c];
    } else if (col != cols) {
      throw std::runtime_error("row " + std::to_string(line) + " has " + std::to_string(col) +
                               " columns, expected " + std::to_string(cols));
    }
    ++rows;
  }

  // Close the gaps that blank lines left at the end of each column.
  if (rows < cap) {
    for (std::size_t c = 1; c < cols; ++c) {
      std::copy(data.begin() + c * cap, data.begin() + c * cap + rows, data.begin() + c * rows);
    }
    data.resize(rows * cols);
  }
  NumericTable t;
  t.rows = rows;
  t.cols = cols;
  t.data = std::move(data);
  return t;
}

NumericTable read_numeric(const std::string& path, char delimiter) {
  auto parse_named = [&](std::string_view text) {
    try {
      return parse_numeric(text, delimiter);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(path + ": " + e.what());
    }
  };
  // A regular file is mapped rather than copied: the page cache serves it
  // without faulting in a second buffer of the same size.
  struct stat st;
  const int fd = fs::open_regular(path, st);
  if (st.st_size == 0) {  // empty, or a file that does not tell its size
    ::close(fd);
    return parse_named(read_file(path));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return parse_named(read_file(path));
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() { ::munmap(p, n); }
  } unmap{map, size};
  return parse_named(std::string_view(static_cast<const char*>(map), size));
}

}  // namespace tessaro::support::csv
