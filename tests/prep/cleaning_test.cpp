#include "prep/cleaning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "prep_fixture.h"
#include "support/pyformat.h"
#include "support/rng.h"

namespace cl = tessaro::velmora::cleaning;
using prep_test::exists;
using prep_test::slurp;

namespace {

TEST(ConvertField, NumberTextsAndHashes) {
  struct Case { const char* cell; const char* written; };
  const Case cases[] = {
      {"1", "1.0"}, {"1.5", "1.5"}, {" 2 ", "2.0"}, {"+3", "3.0"}, {"-0", "-0.0"},
      {"007", "7.0"}, {".5", "0.5"}, {"5.", "5.0"}, {"1e3", "1000.0"}, {"1E16", "1e+16"},
      {"1e15", "1000000000000000.0"}, {"0.0001", "0.0001"}, {"0.00001", "1e-05"},
      {"1_000", "1000.0"}, {"3.14159265358979323846", "3.141592653589793"}, {"NaN", "nan"},
      {"-nan", "nan"}, {"inf", "inf"}, {"-Infinity", "-inf"}, {"1e400", "inf"}, {"-1e400", "-inf"},
      {"1e-400", "0.0"}, {"-1e-400", "-0.0"}, {"1.5e-05", "1.5e-05"}, {"2.5e300", "2.5e+300"},
      {"123.456", "123.456"}, {"1e16", "1e+16"}, {"9999999999999998", "9999999999999998.0"},
      {"1_0.5e1_0", "105000000000.0"}, {"\t\n7\r", "7.0"},
      // Python's float() takes digits of any script and Unicode blanks.
      {"\u0661\u0662", "12.0"}, {"\u0661.\u0665", "1.5"}, {"\u20031\u3000", "1.0"}, {"\u00857", "7.0"},
      {"\uff11\uff10", "10.0"},
      // Not number texts: hashed after removing " , ( ).
      {"abc", "891568578"}, {"(abc)", "891568578"}, {"\"abc\"", "891568578"}, {"", "0"},
      {"yes", "1978086825"}, {"Yes", "1303016265"}, {" ", "3916222277"}, {"(5)", "2226203566"},
      {"1,000", "3022496535"}, {"0x10", "1795762507"}, {"1__0", nullptr}, {"_1", nullptr},
      {"1_", nullptr}, {"1_.5", nullptr}, {"1e", nullptr}, {".", nullptr}, {"infinit", nullptr},
      {"\x1c" "1", nullptr}, {"12abc", nullptr}, {"1/2", nullptr}, {"1.2.3", nullptr}, {"1 2", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = cl::convert_field(c.cell);
    if (c.written) {
      EXPECT_EQ(got, c.written) << "cell [" << c.cell << "]";
    } else {
      EXPECT_EQ(got, std::to_string(cl::crc32_of(cl::remove_bad_chars(c.cell)))) << "cell [" << c.cell << "]";
    }
  }
}

TEST(ConvertField, NumberTextAgreesWithPythonRepr) {
  tessaro::support::rng::RandomState rs(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = (static_cast<uint64_t>(rs.next_uint32()) << 32) | rs.next_uint32();
    double x;
    std::memcpy(&x, &bits, 8);
    if (i % 2) x = std::ldexp(rs.random_sample(), static_cast<int>(rs.randint(-70, 70)));
    if (i % 3 == 0) x = std::round(x * 1000) / 1000;
    ASSERT_EQ(cl::number_text(x), tessaro::support::pyformat::float_repr(x)) << bits;
  }
  EXPECT_EQ(cl::integer_text(1e300).size(), 301u);
  EXPECT_EQ(cl::integer_text(-2.0), "-2");
  EXPECT_EQ(cl::integer_text(-0.0), "0");
  EXPECT_EQ(cl::integer_text(18446744073709551616.0), "18446744073709551616");
}

// A decimal text of up to 20 digits, many of them zeros, with or without a
// sign, a point and an exponent.
std::string random_decimal(tessaro::support::rng::RandomState& rs) {
  std::string cell = rs.interval(3) == 0 ? "-" : "";
  const auto digits = rs.interval(20), point = rs.interval(digits + 1);
  for (uint64_t d = 0; d < digits; ++d) {
    if (d == point) cell += '.';
    cell += static_cast<char>('0' + (rs.interval(2) == 0 ? 0 : rs.interval(9)));
  }
  if (digits == 0) cell += '7';
  if (rs.interval(1)) cell += "e" + std::to_string(static_cast<int>(rs.interval(640)) - 320);
  return cell;
}

// Plain decimal cells are written from their own digits; the text must be
// what reading them as a double and writing its repr gives, at the limits of
// that shortcut (15 significant digits, the exponent layout switch at 1e-5
// and 1e16, the edge of the normal range) and on texts of every shape.
TEST(ConvertField, DecimalsWrittenFromTheirDigitsMatchTheirDouble) {
  auto through_double = [](const std::string& cell) { return cl::number_text(*cl::parse_float(cell)); };
  const char* cases[] = {"0", "-0", "+0.000", "007", "100", "1.50", "-.5", "5.", "0.0001", "0.00001",
                         "123456789012345", "1234567890123456", "999999999999999e1", "1e15", "1e16",
                         "9.99999999999999e15", "0.1000000000000000", "12345.678901234567", "1e300",
                         "1e-300", "1E+301", "1e-301", "2.5e-320", "0.000000000000000000001e20", "1e0000"};
  for (const char* c : cases) EXPECT_EQ(cl::convert_field(c), through_double(c)) << c;
  tessaro::support::rng::RandomState rs(11);
  for (int i = 0; i < 20000; ++i) {
    const std::string cell = random_decimal(rs);
    ASSERT_EQ(cl::convert_field(cell), through_double(cell)) << cell;
  }
}

TEST(ParseInt, PythonIntGrammar) {
  EXPECT_EQ(cl::parse_int(" 0 "), 0);
  EXPECT_EQ(cl::parse_int("-0_7"), -7);
  EXPECT_EQ(cl::parse_int("+1"), 1);
  EXPECT_EQ(cl::parse_int("\u0663"), 3);
  EXPECT_FALSE(cl::parse_int("1.0"));
  EXPECT_FALSE(cl::parse_int("a"));
  EXPECT_FALSE(cl::parse_int(""));
}

class Clean : public prep_test::Scratch {};

TEST_F(Clean, HeaderlessDefaultsToLastColumn) {
  auto in = put("t.csv", "1,2,3,x\n4,5,6,y\n");
  auto r = cl::clean(in, at("out.csv"), "", true);
  EXPECT_EQ(r.processed_header, (std::vector<std::string>{"0", "1", "2", "target"}));
  EXPECT_EQ(r.map_processed_indices_to_originals, (std::vector<long long>{0, 1, 2, 3}));
  EXPECT_EQ(r.n_attrs, 3);
  EXPECT_EQ(slurp(at("out.csv")), "1.0,2.0,3.0,0\n4.0,5.0,6.0,1\n");
}

TEST_F(Clean, TargetMovesLastAndIgnoredColumnsGo) {
  auto in = put("t.csv", "a,b,c,d\n1,yes,3,4\n");
  auto r = cl::clean(in, at("out.csv"), "b", false, {"d"});
  EXPECT_EQ(r.processed_header, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(r.map_processed_indices_to_originals, (std::vector<long long>{0, 2, 1}));
  EXPECT_EQ(slurp(at("out.csv")), "1.0,3.0,0\n");

  auto in2 = put("h.csv", "5,t,x\n6,u,y\n");
  auto r2 = cl::clean(in2, at("out2.csv"), "1", true, {"0"});
  EXPECT_EQ(r2.processed_header, (std::vector<std::string>{"0", "target"}));
  EXPECT_EQ(r2.map_processed_indices_to_originals, (std::vector<long long>{2, 1}));
  EXPECT_EQ(slurp(at("out2.csv")), std::to_string(cl::crc32_of("x")) + ",0\n" +
                                       std::to_string(cl::crc32_of("y")) + ",1\n");
}

TEST_F(Clean, LabelsIgnoredBlankAndLongRows) {
  // Blank lines (also right after the header) count nothing; a record longer
  // than the first line keeps its label at the first line's target position.
  auto in = put("t.csv", "v,label\r\n\r\n1,b\r\n2,a\n3,b,extra\r4,c\n5,a\n\n");
  auto r = cl::clean(in, at("out.csv"), "", false, {}, {"c"});
  EXPECT_EQ(r.mapping, (cl::Value{{"b", 0}, {"a", 1}}));
  EXPECT_EQ(r.class_counts, (cl::Value{{"b", 2}, {"a", 2}}));
  EXPECT_EQ(r.all_classes, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(r.n_instances, 4);
  EXPECT_EQ(r.n_classes, 2);
  EXPECT_EQ(slurp(at("out.csv")), "1.0,0\n2.0,1\n3.0,0\n5.0,1\n");
}

// The clean table keeps nan and inf cells; the first one written is
// reported by its record (header and blank lines counted) and input column.
// Cells of dropped columns and rows, and labels, are no attribute cells.
TEST_F(Clean, FirstNonFiniteCellWritten) {
  const struct {
    const char* table;
    std::vector<std::string> ignorecolumns, ignorelabels;
    long long record, column;  // record 0: none reported
    const char* text;
  } cases[] = {
      {"a,b,y\n1,2,p\n\n3, -Infinity ,q\nnan,4,p\n", {}, {}, 4, 1, " -Infinity "},
      {"a,b,y\n1,nan,p\n1e999,2,q\n", {"b"}, {}, 3, 0, "1e999"},
      {"a,b,y\nnan,1,c\n1,2,p\n2,3,inf\n", {}, {"c"}, 0, 0, ""},
      {"a,b,y\n(nan),infinite,p\n", {}, {}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = cl::clean(put("t.csv", c.table), at("out.csv"), "y", false, c.ignorecolumns, c.ignorelabels);
    if (c.record == 0) {
      EXPECT_FALSE(r.first_non_finite) << c.table;
      continue;
    }
    ASSERT_TRUE(r.first_non_finite) << c.table;
    EXPECT_EQ(r.first_non_finite->record, c.record) << c.table;
    EXPECT_EQ(r.first_non_finite->column, c.column) << c.table;
    EXPECT_EQ(r.first_non_finite->text, c.text) << c.table;
  }
}

// A finite cell that no 32-bit float holds (it would round to an infinity)
// is reported as the non-finite ones are; 3.4028235e38 rounds to the
// largest float and 1e999 is no finite number.
TEST_F(Clean, FirstCellBeyondTheFloatRange) {
  const struct {
    const char* table;
    long long record, column;  // record 0: none reported
    const char* text;
  } cases[] = {
      {"a,b,y\n1,3.4028235e38,p\n-3.4e38,2,q\n1e999,1,p\n", 0, 0, ""},
      {"a,b,y\n1,2,p\n3,1e39,q\n-3.5e38,1,p\n", 3, 1, "1e39"},
      {"a,b,y\n\n-350000000000000000000000000000000000000,2,p\n", 3, 0, "-350000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    auto r = cl::clean(put("t.csv", c.table), at("out.csv"), "y");
    if (c.record == 0) {
      EXPECT_FALSE(r.first_beyond_float32) << c.table;
      continue;
    }
    ASSERT_TRUE(r.first_beyond_float32) << c.table;
    EXPECT_EQ(r.first_beyond_float32->record, c.record) << c.table;
    EXPECT_EQ(r.first_beyond_float32->column, c.column) << c.table;
    EXPECT_EQ(r.first_beyond_float32->text, c.text) << c.table;
  }
}

TEST_F(Clean, QuotingBomAndRawLabels) {
  // Quoted cells keep commas and line breaks; labels are raw texts, so 1 and
  // 1.0 (and " a" and "a") are different classes; a leading BOM is no part
  // of the first name.
  auto in = put("t.csv", "\xEF\xBB\xBFn,\"lab\"\n\"1,000\",1\n\"\"\"abc\"\"\",1.0\n\"x\ny\"z, a\n7,a\n");
  auto r = cl::clean(in, at("out.csv"));
  EXPECT_EQ(r.processed_header, (std::vector<std::string>{"n", "lab"}));
  EXPECT_EQ(r.mapping, (cl::Value{{"1", 0}, {"1.0", 1}, {" a", 2}, {"a", 3}}));
  EXPECT_EQ(slurp(at("out.csv")), "3022496535,0\n891568578,1\n" +
                                      std::to_string(cl::crc32_of("x\nyz")) + ",2\n7.0,3\n");
  EXPECT_EQ(cl::clean(in, at("o.csv"), "n").processed_header, (std::vector<std::string>{"lab", "n"}));
}

TEST_F(Clean, RecordsAcrossReadBuffers) {
  // Records are read in place while whole in the read buffer and byte by
  // byte across its end; either way a row reads the same.
  std::string text = "q,n,lab\n", want;
  const std::string row[] = {"\"a,b\",1.50,x\n", "\"a\"\"b\",-2e3,y\r\n", "c,,x\n"};
  const std::string clean[] = {std::to_string(cl::crc32_of("ab")) + ",1.5,0\n",
                               std::to_string(cl::crc32_of("ab")) + ",-2000.0,1\n",
                               std::to_string(cl::crc32_of("c")) + ",0,0\n"};
  for (int i = 0; i < 120000; ++i) {
    text += row[i % 3];
    want += clean[i % 3];
  }
  cl::clean(put("t.csv", text), at("out.csv"));
  EXPECT_EQ(slurp(at("out.csv")), want);
}

TEST_F(Clean, RecordsReadTheSameInPlaceAndByteByByte) {
  // Each record is read twice: once across the end of the 1 MiB read buffer
  // (byte by byte; at several split points) and once whole inside it (in
  // place), and must give the same fields both times.
  struct Case { std::string text; std::vector<std::string> fields; };
  const Case cases[] = {
      {"\"a,b\",1.50,x\r\n", {"a,b", "1.50", "x"}},
      {"\"a\"\"b\",\"\",y\n", {"a\"b", "", "y"}},
      {"\"q\"z,d\"e,\"\"\r\n", {"qz", "d\"e", ""}},
      {"c,,x,\r\n", {"c", "", "x", ""}},
      {"\"x\r\ny\",2\n", {"x\ny", "2"}},
      {"e,3,y\r", {"e", "3", "y"}},
      {"\r\n", {}},
  };
  constexpr std::size_t kBuffer = 1 << 20;
  for (const auto& c : cases) {
    for (std::size_t split : {std::size_t{1}, std::size_t{2}, c.text.size() - 1}) {
      std::string text;
      while (text.size() + 200 < kBuffer - split) text += std::string(99, 'f') + "\n";
      text += std::string(kBuffer - split - text.size() - 1, 'g') + "\n";
      text += c.text + "h\n" + c.text + "h\n";
      cl::RecordReader reader(put("r.csv", text));
      int seen = 0;
      while (reader.next()) {
        const std::string_view first = reader.size() == 1 ? reader[0].substr(0, 1) : "";
        if (first == "f" || first == "g" || first == "h") continue;
        ++seen;
        std::vector<std::string> got;
        for (std::size_t i = 0; i < reader.size(); ++i) got.emplace_back(reader[i]);
        EXPECT_EQ(got, c.fields) << "record " << seen << " of " << c.text << " split " << split;
      }
      EXPECT_EQ(seen, 2) << c.text;
    }
  }
}

TEST_F(Clean, RepeatedTextCellsKeepTheirCleanTexts) {
  // Text cells are remembered per column up to a bound: more distinct texts
  // than that, repeated, of every length, and texts that are numbers in
  // another spelling, all come out as a cell converted alone.
  std::string text = "t,u,lab\n", want;
  tessaro::support::rng::RandomState rs(3);
  const char* numbers[] = {" 1", "+2", "1e400", "nan", "0x1", "\u0661"};
  for (int i = 0; i < 30000; ++i) {
    const auto k = rs.interval(6000);
    std::string t = std::string(k % 40, 'w') + std::to_string(k);
    const std::string u = numbers[k % 6];
    text += t + "," + u + ",x\n";
    want += cl::convert_field(t) + "," + cl::convert_field(u) + ",0\n";
  }
  cl::clean(put("t.csv", text), at("out.csv"));
  EXPECT_EQ(slurp(at("out.csv")), want);
}

TEST_F(Clean, DecimalCellsReadInPlaceAsConvertedAlone) {
  // Cells read in place from the read buffer take their own decimal writer;
  // each must come out as the cell converted alone (shapes near its limits
  // first: 15 and 16 digits, a point at either end, "0.000" and "0.0000").
  std::vector<std::string> cells = {"0",    "-0",   "0.000", "-0.0", "5.",   "-5.",  "-.5", ".5",
                                    "00",   "-",    ".",     "-.",   "0.0001", "0.00001", "-0.00012",
                                    "123456789012345", "1234567890123456", "-123456789012345",
                                    "12345678901234.5", "1234567890123.45", "0.123456789012345",
                                    "0.1234567890123456", "10.10", "7e1", "1-2", "12a", "1.5.",
                                    "\u0661", " 1", "+1.50"};
  tessaro::support::rng::RandomState rs(12);
  for (int i = 0; i < 20000; ++i) cells.push_back(random_decimal(rs));
  std::string text = "v,lab\n";
  for (const auto& c : cells) text += c + ",x\n";
  cl::clean(put("t.csv", text), at("out.csv"));
  std::istringstream out(slurp(at("out.csv")));
  std::string line;
  for (const auto& c : cells) {
    ASSERT_TRUE(std::getline(out, line));
    ASSERT_EQ(line, cl::convert_field(c) + ",0") << "cell [" << c << "]";
  }
  EXPECT_FALSE(std::getline(out, line));
}

TEST_F(Clean, HeaderOnlyAndFlagsThatChangeNothing) {
  auto in = put("t.csv", "a,b\n");
  auto r = cl::clean(in, at("out.csv"));
  EXPECT_EQ(r.n_classes, 0);
  EXPECT_EQ(r.n_instances, 0);
  EXPECT_TRUE(r.mapping.empty());
  EXPECT_TRUE(r.all_classes.empty());
  EXPECT_EQ(slurp(at("out.csv")), "");

  auto in2 = put("u.csv", "x,y,c\n1,p,a\n2,q,b\n");
  cl::clean(in2, at("plain.csv"));
  auto flagged = cl::clean(in2, at("flags.csv"), "", false, {}, {}, true, true);
  EXPECT_EQ(slurp(at("plain.csv")), slurp(at("flags.csv")));
  EXPECT_EQ(flagged.n_instances, 2);
}

TEST(HeaderAndKeep, ColumnRules) {
  EXPECT_EQ(cl::get_idxs_to_keep({"x", "y", "x"}, {"x"}, false, 1), (std::vector<long long>{2}));
  EXPECT_EQ(cl::get_idxs_to_keep({"a", "b", "c", "d"}, {"d", "d"}, false, 1), (std::vector<long long>{0, 2}));
  EXPECT_EQ(cl::get_idxs_to_keep({"0", "1", "2"}, {" 0", "7"}, true, 1), (std::vector<long long>{2}));
  EXPECT_EQ(cl::get_idxs_to_keep({"0", "1", "2"}, {"-5"}, true, 2), (std::vector<long long>{0, 1}));
  try {
    cl::get_idxs_to_keep({"a", "b", "c"}, {"c"}, false, 2);
    FAIL();
  } catch (const cl::ValueError& e) {
    EXPECT_STREQ(e.what(), "The target column 2 is among those columns being ignored.");
  }
  EXPECT_THROW(cl::get_idxs_to_keep({"0", "1"}, {"a"}, true, 1), cl::ValueError);
  EXPECT_THROW(cl::get_idxs_to_keep({"a", "b"}, {"3"}, false, 1), cl::ValueError);
}

TEST_F(Clean, HeaderlessTargetTexts) {
  auto in = put("t.csv", "a,\"b,c\",d\n1,2,3\n");
  EXPECT_EQ(cl::get_header_and_target_column(in).header, (std::vector<std::string>{"a", "b,c", "d"}));
  EXPECT_EQ(cl::get_header_and_target_column(in, "1", true).target_column, 1);
  EXPECT_THROW(cl::get_header_and_target_column(in, "01", true), cl::ValueError);
  EXPECT_THROW(cl::get_header_and_target_column(in, " 1", true), cl::ValueError);
  auto blank = put("b.csv", "\n1,2\n");
  auto ht = cl::get_header_and_target_column(blank);
  EXPECT_TRUE(ht.header.empty());
  EXPECT_EQ(ht.target_column, -1);
}

// Bad input: each failure has its exit code, and neither a new output nor a
// half-written one is left; an earlier file of the output's name survives.
TEST_F(Clean, BadInputFailsCleanly) {
  struct Case {
    const char* name;
    std::string text;  // empty name: the file is not created
    std::string target;
    std::vector<std::string> ignore;
    int code;
    const char* message_part;
  };
  std::string binary("\x7f" "ELF\x02\x01\x01\x00\x00\x00\xff\xfe", 12);
  const Case cases[] = {
      {"missing", "", "", {}, 50, "cannot open"},
      {"empty", "-", "", {}, 50, "is empty"},
      {"unknown target", "a,b\n1,2\n", "zz", {}, 54, "'zz'"},
      {"target ignored", "a,b\n1,2\n", "b", {"b"}, 54, "The target column 1 is among"},
      {"unknown ignored", "a,b\n1,2\n", "", {"q"}, 54, "'q'"},
      {"short row", "a,b,c\n1,2,3\n4,5\n", "", {}, 50, "row 3"},
      {"bad utf-8", "a,b\n1,\xc3\x28\n", "", {}, 54, "not UTF-8"},
      {"surrogate", "a,b\n1,\xed\xa0\x80\n", "", {}, 54, "not UTF-8"},
      {"truncated char", "a,b\n1,\xe2\x82", "", {}, 54, "not UTF-8"},
      {"binary", binary, "", {}, 54, ""},
      {"nul byte", std::string("a,b\n1,\0\n", 8), "", {}, 54, "NUL"},
      {"huge cell", "a,b\n" + std::string(200000, 'x') + ",1\n", "", {}, 50, "field limit"},
  };
  for (const auto& c : cases) {
    std::string in = at("in.csv");
    ::unlink(in.c_str());
    if (!c.text.empty()) put("in.csv", c.text == "-" ? "" : c.text);
    put("out.csv", "previous");
    try {
      cl::clean(in, at("out.csv"), c.target, false, c.ignore);
      ADD_FAILURE() << c.name << ": no error";
    } catch (...) {
      auto e = std::current_exception();
      EXPECT_EQ(cl::exit_code_for(e), c.code) << c.name;
      try { std::rethrow_exception(e); } catch (const std::exception& ex) {
        EXPECT_NE(std::string(ex.what()).find(c.message_part), std::string::npos) << c.name << ": " << ex.what();
        EXPECT_EQ(std::string(ex.what()).find('\n'), std::string::npos) << c.name;
      }
    }
    EXPECT_EQ(slurp(at("out.csv")), "previous") << c.name;
  }
  // Only the earlier output and the input remain: no temporary files.
  int files = 0;
  for (const char* n : {"in.csv", "out.csv"}) files += exists(at(n));
  EXPECT_EQ(files, 2);
  EXPECT_EQ(cl::exit_code_for(std::make_exception_ptr(std::bad_alloc())), 53);
}

TEST(RealTables, CleanWithSourceCountsAndMappings) {
  struct Case {
    const char* file;
    long long rows, attrs;
    std::vector<std::pair<std::string, long long>> counts;
    const char* first_line;
  };
  const Case cases[] = {
      {"vote.csv", 435, 16, {{"republican", 168}, {"democrat", 267}},
       "2013832146,4225443349,2013832146,4225443349,4225443349,4225443349,2013832146,2013832146,"
       "2013832146,4225443349,1684325040,4225443349,4225443349,4225443349,2013832146,4225443349,0"},
      {"credit-g.csv", 1000, 20, {{"good", 700}, {"bad", 300}},
       "351493036,6.0,3003639204,61921494,1169.0,871387176,65141817,4.0,1483106004,2140143823,4.0,"
       "3295557482,67.0,2140143823,1992226401,2.0,3566583601,1.0,1978086825,1978086825,0"},
      {"breast-cancer.csv", 286, 9, {{"recurrence-events", 85}, {"no-recurrence-events", 201}},
       "3054682038,3340715863,878392497,869742573,1978086825,3.0,3033167124,515983138,1739204639,0"},
      {"contact-lenses.csv", 24, 4, {{"none", 15}, {"soft", 5}, {"hard", 4}}, nullptr},
      {"iris.csv", 150, 4, {{"Iris-setosa", 50}, {"Iris-versicolor", 50}, {"Iris-virginica", 50}},
       "5.1,3.5,1.4,0.2,0"},
  };
  tessaro::support::fs::ScratchDir dir("prep_real");
  for (const auto& c : cases) {
    std::string out = dir.path() + "/clean.csv";
    auto r = cl::clean(prep_test::data(c.file), out);
    EXPECT_EQ(r.n_instances, c.rows) << c.file;
    EXPECT_EQ(r.n_attrs, c.attrs) << c.file;
    EXPECT_EQ(r.n_classes, static_cast<long long>(c.counts.size())) << c.file;
    cl::Value counts = cl::Value::object(), mapping = cl::Value::object();
    long long id = 0;
    for (const auto& [label, n] : c.counts) {
      counts[label] = n;
      mapping[label] = id++;
    }
    EXPECT_EQ(r.class_counts, counts) << c.file;
    EXPECT_EQ(r.mapping, mapping) << c.file;
    std::string text = slurp(out);
    EXPECT_EQ(static_cast<long long>(std::count(text.begin(), text.end(), '\n')), c.rows);
    if (c.first_line) {
      EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.file;
    }
  }
}

}  // namespace

namespace {

// The bundled sample table: quoted names (some with doubled quotes) and
// empty cells must not break rows, and it cleans with either way of naming
// its target.
TEST(SampleTable, LayoutAndCleaning) {
  const std::string path = std::string(TESSARO_SOURCE_DIR) + "/templates/titanic_train.csv";
  const std::string text = slurp(path);
  EXPECT_EQ(text.size(), 60195u);
  EXPECT_NE(text.back(), '\n');
  cl::RecordReader reader(path);
  ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.row(), (std::vector<std::string>{"PassengerId", "Pclass", "Name", "Sex", "Age", "SibSp",
                                                    "Parch", "Ticket", "Fare", "Cabin", "Embarked", "Survived"}));
  int rows = 0;
  while (reader.next()) {
    ++rows;
    EXPECT_EQ(reader.size(), 12u) << "row " << rows;
  }
  EXPECT_EQ(rows, 891);

  tessaro::support::fs::ScratchDir dir("prep_sample");
  auto named = cl::clean(path, dir.path() + "/a.csv", "Survived", false, {"PassengerId", "Name"});
  auto last = cl::clean(path, dir.path() + "/b.csv", "", false, {"PassengerId", "Name"});
  EXPECT_EQ(named.class_counts, (cl::Value{{"0", 549}, {"1", 342}}));
  EXPECT_EQ(named.n_attrs, 9);
  EXPECT_EQ(slurp(dir.path() + "/a.csv"), slurp(dir.path() + "/b.csv"));
  EXPECT_EQ(last.map_processed_indices_to_originals, (std::vector<long long>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

}  // namespace
