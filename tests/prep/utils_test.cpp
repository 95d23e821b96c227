#include "prep/utils.h"

#include <gtest/gtest.h>

#include "prep_fixture.h"
#include "prep/cleaning.h"

namespace ut = tessaro::velmora::utils;
namespace cl = tessaro::velmora::cleaning;
using prep_test::exists;
using prep_test::slurp;

namespace {

class Merge : public prep_test::Scratch {};

TEST_F(Merge, HeadersBlankLinesAndLineEnds) {
  auto a = put("a.csv", "h1,h2\r\n1,2");  // no line end after the data line
  auto b = put("b.csv", "h1,h2\n3,4\n");
  ut::concatcsv(at("m.csv"), {a, b});
  EXPECT_EQ(slurp(at("m.csv")), "h1,h2\n1,2\n3,4\n");
  ut::concatcsv(at("m2.csv"), {a, b}, true);
  EXPECT_EQ(slurp(at("m2.csv")), "h1,h2\n1,2\nh1,h2\n3,4\n");

  // Blank lines go (also Unicode blanks), comma-only lines stay; a further
  // file's first line is its header even when blank; empty files add nothing.
  auto c = put("c.csv", "\n h\t\n x ,\"q\"\r \t \r,,,\n\xe2\x80\x83\n");
  auto d = put("d.csv", "\nH1,H2\n5,6\n");
  auto e = put("e.csv", "");
  auto f = put("f.csv", "only,header\n");
  ut::concatcsv(at("m3.csv"), {c, d, e, f});
  EXPECT_EQ(slurp(at("m3.csv")), " h\t\n x ,\"q\"\n,,,\nH1,H2\n5,6\n");
}

// A blank line inside a quoted field is part of the cell, whatever its
// line ends, and a header's quoted line end is no record; a last quoted
// field that never closes ends with its file, as it does when the file is
// read alone, and takes in no line of the next: the merge holds the same
// records as its inputs.
TEST_F(Merge, BlankLinesInsideQuotedFieldsStay) {
  const std::vector<std::string> tables{put("a.csv", "x,y\n\"multi\n\nline\",a\n\n\"sp\n \t\n\",b\n"),
                                        put("open.csv", "x,y\n1,\"never\n\nclosed\n"),
                                        put("b.csv", "x,y\r\n\"crlf\r\n\r\nend\",c\r\n\r\n\"cr\r\rend\",d\r"),
                                        put("open_at_end.csv", "x,y\n2,\"no line end"),
                                        put("c.csv", "\"x\n\n\",y\n\"\n\n\"\n")};
  auto rows_of = [](const std::string& table, bool skip_header) {
    std::vector<std::vector<std::string>> rows;
    cl::RecordReader reader(table);
    if (skip_header) reader.next();
    while (reader.next())
      if (reader.size() > 0) rows.push_back(reader.row());
    return rows;
  };
  ut::concatcsv(at("m.csv"), tables);
  std::vector<std::vector<std::string>> expected{{"x", "y"}};
  for (const auto& t : tables)
    for (auto& row : rows_of(t, true)) expected.push_back(row);
  EXPECT_EQ(rows_of(at("m.csv"), false), expected);
  EXPECT_EQ(expected[1][0], "multi\n\nline");
  EXPECT_EQ(expected[3][1], "never\n\nclosed\n");
}

// A header whose quoted field never closes holds its whole file: alone the
// file is all header and no rows, so a merge refuses it, first or further,
// naming its place, and writes nothing. Without headers it is one record.
TEST_F(Merge, AHeaderThatNeverEndsIsRefused) {
  const std::string a = put("a.csv", "x,size,y\n1,2,a\n"), open = put("open.csv", "x,\"size,y\n1,2\n3,4\n");
  for (const auto& [tables, input] : {std::pair<std::vector<std::string>, std::size_t>{{a, open}, 1},
                                      {{open, a}, 0},
                                      {{a, a, open}, 2}}) {
    try {
      ut::concatcsv(at("m.csv"), tables);
      ADD_FAILURE() << "merged " << tables.size() << " tables";
    } catch (const ut::HeaderNeverEnds& e) {
      EXPECT_EQ(e.input, input);
      EXPECT_STREQ(e.what(), ("The header of " + open + " opens a quoted field that never closes").c_str());
    }
    EXPECT_FALSE(exists(at("m.csv")));
  }
  ut::concatcsv(at("m.csv"), {a, open}, /*headerless=*/true);
  EXPECT_EQ(slurp(at("m.csv")), "x,size,y\n1,2,a\nx,\"size,y\n1,2\n3,4\n\"\n");
}

TEST_F(Merge, NeverReplacesAnExistingFileAndLeavesNoPart) {
  auto a = put("a.csv", "h\n1\n");
  put("mergedfiles.csv", "user's own table\n");
  EXPECT_THROW(ut::concatcsv(at("mergedfiles.csv"), {a, a}), std::runtime_error);
  EXPECT_EQ(slurp(at("mergedfiles.csv")), "user's own table\n");

  // A failing input leaves no merged file behind.
  EXPECT_THROW(ut::concatcsv(at("m.csv"), {a, at("missing.csv")}), std::runtime_error);
  EXPECT_THROW(ut::concatcsv(at("m.csv"), {a, put("bad.csv", "h\n\xff\n")}), cl::ValueError);
  EXPECT_THROW(ut::concatcsv(at("m.csv"), {}), std::invalid_argument);
  EXPECT_FALSE(exists(at("m.csv")));
  ut::concatcsv(at("m.csv"), {a}, false, /*replace=*/true);
  ut::concatcsv(at("m.csv"), {a, a}, false, /*replace=*/true);
  EXPECT_EQ(slurp(at("m.csv")), "h\n1\n1\n");
}

// Every record of a merge, and of a sample drawn from it, is traced to the
// same record of the table it came from, numbered as the record reader
// numbers that table: quoted line ends, blank and blank-looking lines, a
// last line without its end and the headers a merge leaves out all count.
TEST_F(Merge, EachRecordIsTracedToItsOwnTable) {
  const std::vector<std::string> tables{put("a.csv", "x,y\n\"1\n2\",a\n\n3,\"b\"\"\"\r\n  \n4,c"),
                                        put("b.csv", "x,y\n\n5,\"d\r\ne\"\n6,\"f,\"\n"),
                                        put("c.csv", "\nx,y\n7,g\n")};
  auto rows_of = [](const std::string& table) {
    std::vector<std::vector<std::string>> rows;
    cl::RecordReader reader(table);
    while (reader.next()) rows.push_back(reader.row());
    return rows;
  };
  for (const bool headerless : {false, true}) {
    ut::RowOrigins merged;
    ut::concatcsv(at("m.csv"), tables, headerless, /*replace=*/true, &merged);
    const auto rows = rows_of(at("m.csv"));
    ASSERT_EQ(rows.size(), headerless ? 9u : 8u);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto from = merged.locate(static_cast<long long>(r) + 1);
      ASSERT_TRUE(from) << r;
      EXPECT_EQ(rows_of(tables.at(from->source)).at(static_cast<std::size_t>(from->record) - 1), rows[r])
          << "merged record " << r + 1 << (headerless ? " headerless" : "");
    }
    ut::RowOrigins sampled;
    ut::subsample(at("m.csv"), at("s.csv"), 4, headerless, &sampled);
    const auto sample = rows_of(at("s.csv"));
    for (std::size_t r = 0; r < sample.size(); ++r) {
      const auto from = sampled.locate(static_cast<long long>(r) + 1);
      ASSERT_TRUE(from) << r;
      EXPECT_EQ(from->source, 0u);
      EXPECT_EQ(rows.at(static_cast<std::size_t>(from->record) - 1), sample[r]) << "sampled record " << r + 1;
    }
  }
}

class Sample : public prep_test::Scratch {};

std::string records(int n, const char* end = "\n") {
  std::string s = "head";
  s += end;
  for (int i = 0; i < n; ++i) s += "r" + std::to_string(i) + end;
  return s;
}

TEST_F(Sample, ReservoirDrawsAreFixed) {
  auto ten = put("ten.csv", records(10));
  EXPECT_TRUE(ut::subsample(ten, at("s.csv"), 3));
  EXPECT_EQ(slurp(at("s.csv")), "head\r\nr5\r\nr1\r\nr6\r\n");
  ut::subsample(ten, at("s2.csv"), 3);
  EXPECT_EQ(slurp(at("s2.csv")), slurp(at("s.csv")));

  auto five = put("five.csv", records(5, "\r\n"));
  EXPECT_TRUE(ut::subsample(five, at("s.csv"), 2));
  EXPECT_EQ(slurp(at("s.csv")), "head\r\nr4\r\nr2\r\n");

  // Blank lines are neither counted nor written; n records exactly: all, in order.
  auto blanks = put("b.csv", "head\n\nr0\n\nr1\n");
  EXPECT_FALSE(ut::subsample(blanks, at("s.csv"), 2));
  EXPECT_EQ(slurp(at("s.csv")), "head\r\nr0\r\nr1\r\n");
  EXPECT_FALSE(ut::subsample(blanks, at("s.csv"), 5));

  EXPECT_TRUE(ut::subsample(ten, at("s.csv"), 0));
  EXPECT_EQ(slurp(at("s.csv")), "head\r\n");
  EXPECT_FALSE(ut::subsample(put("h.csv", "head\n"), at("s.csv"), 0));
  EXPECT_FALSE(ut::subsample(put("hb.csv", "\nr0\n"), at("s.csv"), 4));
  EXPECT_EQ(slurp(at("s.csv")), "\r\nr0\r\n");
}

TEST_F(Sample, RecordsAreWrittenAnew) {
  auto in = put("q.csv", "\"a\",b\n\"x,y\",\"he said \"\"hi\"\"\"\n\"\"\n\"line\nbreak\",z\n");
  EXPECT_FALSE(ut::subsample(in, at("s.csv"), 10));
  EXPECT_EQ(slurp(at("s.csv")), "a,b\r\n\"x,y\",\"he said \"\"hi\"\"\"\r\n\"\"\r\n\"line\nbreak\",z\r\n");
}

TEST_F(Sample, EmptyInput) {
  auto empty = put("e.csv", "");
  try {
    ut::subsample(empty, at("s.csv"), 3);
    FAIL();
  } catch (const cl::ValueError& e) {
    EXPECT_STREQ(e.what(), "Empty file.");
  }
  EXPECT_FALSE(exists(at("s.csv")));
  EXPECT_EQ(cl::exit_code_for(std::make_exception_ptr(cl::ValueError("Empty file."))), 54);
  EXPECT_FALSE(ut::subsample(empty, at("s.csv"), 3, true));
  EXPECT_EQ(slurp(at("s.csv")), "");
}

class Preprocess : public prep_test::Scratch {};

TEST_F(Preprocess, HeaderMode) {
  auto in = put("p.csv", "name,age,(city),label\nDoe,35,(Rome),1.0\n\n\"Smith, J\",27,Paris,2\n");
  auto [header, classes] = ut::preprocess(in, at("o.csv"), "", false, {"age"});
  EXPECT_EQ(header, (std::vector<std::string>{"name", "age", "(city)", "label"}));
  EXPECT_EQ(classes, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(slurp(at("o.csv")), "name,(city),label\nDoe,Rome,1.0\nSmith J,Paris,2\n");

  auto r = ut::preprocess(in, at("o.csv"), "", false, {"age"}, {"2"});
  EXPECT_EQ(r.second, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(slurp(at("o.csv")), "name,(city),label\nDoe,Rome,1.0\n");
}

TEST_F(Preprocess, HeaderlessMode) {
  auto in = put("p.csv", "5,a,0\n6,b,1\n");
  auto [header, classes] = ut::preprocess(in, at("o.csv"), "", true, {"1"});
  EXPECT_EQ(header, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(classes, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(slurp(at("o.csv")), "5,0\n6,1\n");

  // "02" passes as column 2 but only the exact text "2" leaves a column out.
  auto four = put("f.csv", "1,2,3,-2.9\n");
  auto r = ut::preprocess(four, at("o.csv"), "", true, {"02"});
  EXPECT_EQ(slurp(at("o.csv")), "1,2,3,-2.9\n");
  EXPECT_EQ(r.second, (std::vector<std::string>{"-2"}));
  EXPECT_THROW(ut::preprocess(put("b.csv", "1,2\n\n3,4\n"), at("o.csv"), "", true), cl::IndexError);
}

TEST_F(Preprocess, ClassTextsByWholePart) {
  auto in = put("c.csv", "t\n2\n2.0\n2.9\n-0.5\n-2.9\n1e3\nnan\ninf\nyes\n");
  auto r = ut::preprocess(in, at("o.csv"));
  EXPECT_EQ(r.second, (std::vector<std::string>{"2", "0", "-2", "1000", "nan", "inf", "yes"}));
}

TEST_F(Preprocess, Errors) {
  auto in = put("p.csv", "a,b,c\n1,2,3\n");
  struct Case {
    std::string file, target;
    bool headerless;
    std::vector<std::string> ignore;
    bool key_error;
    std::string message;
  };
  const Case cases[] = {
      {in, "z", false, {}, true, "Target 'z' not found! Header is: ['a', 'b', 'c']"},
      {put("e.csv", ""), "", false, {}, true, "Target '' not found! Header is: None"},
      {in, "", false, {"c"}, false, "Attribute 'c' is the target. Cannot ignore."},
      {in, "", false, {"q"}, true, "Attribute 'q' not found in header. Header is: ['a', 'b', 'c']"},
      {in, "b", true, {}, true, "No header found but attribute name given as target. Specify index instead."},
      {in, "0", true, {"0"}, false, "Attribute 0 is the target. Cannot ignore."},
      {in, "", true, {"a"}, false,
       "No header found but attribute name given in ignore column list. Specify index instead."},
  };
  for (const auto& c : cases) {
    put("o.csv", "old");
    try {
      ut::preprocess(c.file, at("o.csv"), c.target, c.headerless, c.ignore);
      ADD_FAILURE() << c.message;
    } catch (const cl::KeyError& e) {
      EXPECT_TRUE(c.key_error);
      EXPECT_EQ(e.what(), c.message);
    } catch (const cl::ValueError& e) {
      EXPECT_FALSE(c.key_error);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(slurp(at("o.csv")), "old");
  }
}

}  // namespace
