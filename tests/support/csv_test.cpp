/*
 * Checks the CSV parser on text in memory, as rows of strings and as a column-major table of
 * doubles, then its readers on real paths. Expected rows, cells and messages are written out in
 * full, so a change in what is accepted fails a particular case. Bad input must end in a
 * std::runtime_error, and for numeric text and files the tests also look in its message for the
 * row and column or the path. The last test counts the process's open descriptors before and
 * after, so nothing else may open or close one meanwhile.
 */
#include "support/csv.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <string>

#include "../common/bounded.h"
#include "support/fs.h"

namespace csv = tessaro::support::csv;
using Rows = std::vector<csv::Row>;

TEST(CsvParse, RecordForms) {
  struct Case {
    const char* name;
    std::string text;
    Rows want;
  };
  const Case cases[] = {
      {"plain, no final newline", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"CRLF and lone CR", "a,b\r\nc\rd\r\n", {{"a", "b"}, {"c"}, {"d"}}},
      {"BOM stripped", "\xEF\xBB\xBFx,y\n", {{"x", "y"}}},
      {"blank lines skipped", "\n\na\r\n\r\n\rb\n\n", {{"a"}, {"b"}}},
      {"empty fields", ",\na,,\n", {{"", ""}, {"a", "", ""}}},
      {"quoted delimiter, doubled quote", "\"a,b\",\"say \"\"hi\"\"\"\n",
       {{"a,b", "say \"hi\""}}},
      {"line breaks inside quotes read as LF", "\"1\r\n2\r3\n4\",x\n", {{"1\n2\n3\n4", "x"}}},
      {"empty quoted field is not blank", "\"\"\n", {{""}}},
      {"text after closing quote is kept", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"quote inside unquoted field is ordinary", "a\"b,c\"\n", {{"a\"b", "c\""}}},
      {"blank before quote makes it unquoted", " \"a\",b\n", {{" \"a\"", "b"}}},
      {"ragged rows kept as they are", "a\nb,c,d\n", {{"a"}, {"b", "c", "d"}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(csv::parse_all(c.text), c.want) << c.name;
}

TEST(CsvParse, DialectKeepsBomAndBlankRecords) {
  csv::Dialect d;
  d.strip_bom = false;
  d.skip_blank_lines = false;
  d.delimiter = ';';
  Rows got;
  // The literal is split after the BOM because a hex escape takes in every hex digit that follows,
  // and the a would become part of it. With blank lines kept, the empty record arrives as a row of
  // no fields, not one empty field, and under the ; delimiter the comma in c,d is plain text.
  csv::parse("\xEF\xBB\xBF" "a;b\n\r\nc,d\n", [&](const csv::Row& r) {
    got.push_back(r);
    return true;
  }, d);
  EXPECT_EQ(got, (Rows{{"\xEF\xBB\xBF" "a", "b"}, {}, {"c,d"}}));
}

TEST(CsvParse, StopsEarlyAndRejectsUnterminatedQuote) {
  int seen = 0;
  // The callback's result says whether to go on: the first row gives 1 < 2, the second 2 < 2,
  // which stops the parse before c is handed over.
  csv::parse("a\nb\nc\n", [&](const csv::Row&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  EXPECT_THROW(csv::parse_all("a,\"open\nb\n"), std::runtime_error);
}

TEST(CsvNumeric, ReadsColumnMajorWithNumpyCellForms) {
  // The empty line and the one of two blanks add no row, so five lines make three rows; blanks
  // around +2.5 are dropped.
  auto t = csv::parse_numeric("\xEF\xBB\xBF" "1, +2.5 ,nan\r\n\n  \n-inf,1e-5,inf\n4,5,1e400");
  ASSERT_EQ(t.rows, 3u);
  ASSERT_EQ(t.cols, 3u);
  EXPECT_EQ(t.at(0, 0), 1.0);
  EXPECT_EQ(t.at(0, 1), 2.5);
  EXPECT_TRUE(std::isnan(t.at(0, 2)));
  EXPECT_EQ(t.at(1, 0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(t.at(1, 1), 1e-5);
  // 1e400 is beyond the range of a double and reads as infinity instead of raising an error.
  EXPECT_EQ(t.at(2, 2), std::numeric_limits<double>::infinity());
  EXPECT_EQ(t.column(1)[2], 5.0);
  // Column-major: the first column's three rows come first.
  EXPECT_EQ((std::vector<double>(t.data.begin(), t.data.begin() + 4)),
            (std::vector<double>{1, -INFINITY, 4, 2.5}));
}

TEST(CsvNumeric, EmptySingleColumnAndMixedLineEnds) {
  auto e = csv::parse_numeric("");
  EXPECT_EQ(e.rows, 0u);
  EXPECT_EQ(e.cols, 0u);
  auto one = csv::parse_numeric("3\n4\n");
  EXPECT_EQ(one.rows, 2u);
  EXPECT_EQ(one.cols, 1u);
  // Mixed line ends hold more rows than either count of line-end bytes.
  auto mixed = csv::parse_numeric("1,-1\r2,-2\n3,-3\r\n4,-4\r5,-5");
  // Three CRs and two LFs make four line ends, as the CRLF is one, and the last row has none: five
  // rows.
  ASSERT_EQ(mixed.rows, 5u);
  EXPECT_EQ(mixed.data, (std::vector<double>{1, 2, 3, 4, 5, -1, -2, -3, -4, -5}));
}

TEST(CsvNumeric, ErrorsNameRowAndColumn) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Row numbers in messages count blank lines too: in the second case the short row is the second
  // with data but is named row 3. An empty cell, a double sign, a blank inside a number and a
  // quoted number are all refused, though the row parser accepts quotes.
  const Case cases[] = {
      {"1,2\n3,x\n", "row 2, column 2"},
      {"1,2\n\n3\n", "row 3 has 1 columns, expected 2"},
      {"1,2\n3,4,5\n", "row 2 has more than 2 columns"},
      {"1,2,\n", "row 1, column 3"},
      {"1,+-2\n", "row 1, column 2"},
      {"1,2 3\n", "row 1, column 2"},
      {"\"1\",2\n", "row 1, column 1"},
  };
  for (const auto& c : cases) {
    try {
      csv::parse_numeric(c.text);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
}

TEST(CsvFiles, ReadFileAndMissingPath) {
  std::string path = ::testing::TempDir() + "csv_test_table.csv";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("1,0\n2,1\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(csv::read_file(path), "1,0\n2,1\n");
  auto t = csv::read_numeric(path);
  EXPECT_EQ(t.rows, 2u);
  EXPECT_EQ(t.at(1, 1), 1.0);
  std::remove(path.c_str());
  // The same path, now removed, must give an error that names it.
  try {
    csv::read_numeric(path);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
  }
}

namespace {

// Counts the entries of /proc/self/fd, which include the two dot entries and the descriptor
// opendir itself holds. Only the difference between two calls means anything.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

// A table named by a FIFO would hold the reader until a writer came, and a
// device would be read without end: both readers refuse anything but a
// regular file at once, with one line, and keep no descriptor.
TEST(CsvFiles, OnlyRegularFilesAreRead) {
  tessaro::support::fs::ScratchDir dir("csvfifo");
  const std::string fifo = dir.path() + "/table.csv", zero = dir.path() + "/zero.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", zero);
  // Taken once the folder, the FIFO and the link exist, so that whatever their making leaves open
  // is in both counts.
  const std::size_t before = open_descriptors();
  const std::function<void(const std::string&)> readers[] = {
      [](const std::string& p) { csv::read_numeric(p); },
      [](const std::string& p) { csv::read_file(p); },
  };
  // The link to /dev/zero shows that what a name leads to is judged, not the name itself; the
  // folder is refused with the same words.
  for (const std::string& path : {fifo, zero, std::string("/dev/urandom"), dir.path()}) {
    for (const auto& read : readers) {
      // A reader that waits or reads without end is left behind and fails
      // the test, rather than holding it.
      const auto outcome = tessaro::bounded::within(60, [path, read]() -> std::string {
        // The path and the reader are captured by copy, since a call left behind after the wait
        // may outlive this turn of the loop.
        try {
          read(path);
          return "read";
        } catch (const std::runtime_error& e) {
          return e.what();
        }
      });
      if (!outcome) {
        // Let a reader stuck on the FIFO go before failing.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening the write end lets a reader blocked in its own open go on, and closing it gives
        // that reader end of file. With O_NONBLOCK this open fails at once if nobody is reading,
        // so it cannot hang in turn.
        if (writer >= 0) ::close(writer);
        FAIL() << path << " was waited on or read without end";
      }
      EXPECT_EQ(*outcome, "cannot read " + path + ": not a regular file");
    }
  }
  // Eight refused reads, four paths by two readers, must leave the count where it was.
  EXPECT_EQ(open_descriptors(), before);
}
