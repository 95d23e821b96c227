/*
 * Feeds small tables to strict_clean and compares the cleaned file, the returned counts, headers
 * and label mapping, and the exact refusal texts. Each run writes in.csv and cleans it into
 * out.csv in the test's scratch folder, and refusal wraps run to turn a ValueError into its
 * message. Runs within one test share the state object and overwrite the same two files, so a
 * check on out.csv or state has to come before the next run. The last test leaves the cleaner
 * aside and checks the reports that CSVinfo builds from a file.
 */
#include <gtest/gtest.h>

#include "prep_fixture.h"
#include "prep/cleaning.h"

namespace cl = tessaro::velmora::cleaning;
using prep_test::exists;
using prep_test::slurp;

namespace {

class Strict : public prep_test::Scratch {
 protected:
  cl::StrictState state;
  cl::StrictCleanResult run(const std::string& text, int rounding = -1, bool headerless = false,
                            const cl::Value& mapping = cl::Value::object()) {
    return cl::strict_clean(put("in.csv", text), at("out.csv"), state, rounding, headerless, mapping);
  }
  std::string refusal(const std::string& text, const cl::Value& mapping = cl::Value::object()) {
    try {
      run(text, -1, false, mapping);
    } catch (const cl::ValueError& e) {
      // Only a ValueError counts as a refusal; another exception type escapes and fails the test.
      return e.what();
    }
    return "no refusal";
  }
};

TEST_F(Strict, TextLabelsTakeTheirPositions) {
  // The blank line is dropped, which leaves three instances. Text labels are numbered in order of
  // first appearance, x as 0 and y as 1, and the state keeps them as CRC-32 hashes.
  auto r = run("a,b,c\n1,2,x\n3,4,y\n\n5,6,x\n");
  EXPECT_EQ(slurp(at("out.csv")), "1,2,0\n3,4,1\n5,6,0\n");
  EXPECT_EQ(r.n_classes, 2);
  EXPECT_EQ(r.n_instances, 3);
  EXPECT_EQ(r.n_attrs, 2);
  EXPECT_FALSE(r.contiguous);
  EXPECT_EQ(r.mapping, (cl::Value{{"x", 0}, {"y", 1}}));
  EXPECT_EQ(r.header, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.raw_classlist, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(state.classlist.size(), 2u);
  EXPECT_TRUE(state.classlist[0].is_hash);
  EXPECT_EQ(state.classlist[0].hash, cl::crc32_of("x"));
}

TEST_F(Strict, NumericLabelsKeepTheirWholePart) {
  auto r = run("a,l\n1,0\n2,1\n3,0\n");
  EXPECT_TRUE(r.contiguous);
  EXPECT_TRUE(r.mapping.empty());
  // Labels 1 and 2 stay as they are in the output although the mapping gives them positions 0 and
  // 1. They do not start at 0, so they are not contiguous.
  r = run("a,l\n1,1\n2,2\n3,1\n");
  EXPECT_EQ(slurp(at("out.csv")), "1,1\n2,2\n3,1\n");
  EXPECT_FALSE(r.contiguous);
  EXPECT_EQ(r.mapping, (cl::Value{{"1", 0}, {"2", 1}}));
  // 3.7 and 3.2 share the whole part 3, so together with 0 there are two classes, not three.
  r = run("a,l\n1,3.7\n2,3.2\n3,0\n");
  EXPECT_EQ(r.n_classes, 2);
  r = run("a,l\n1,5\n2,x\n3,1\n4,5\n");
  EXPECT_EQ(slurp(at("out.csv")), "1,5\n2,1\n3,1\n4,5\n");
  // Without a header the columns are named by index. The header calls the last one target, while
  // ogheader keeps its index 2.
  r = run("0,1,1\n7,8,1\n7,8,0\n", -1, true);
  EXPECT_EQ(r.header, (std::vector<std::string>{"0", "1", "target"}));
  EXPECT_EQ(r.ogheader, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(Strict, AttributeCells) {
  // The first row holds the cells under test: separators, parentheses, leading and trailing zeros
  // go, nan and text become CRC-32 values, and inf stays. The two rows of ones add a second class
  // and enough rows to avoid the regression refusal.
  run("a,b,c,d,e,f,g,l\n\"1,000\",(5),007,3.50,nan,abc,inf,0\n1,1,1,1,1,1,1,1\n1,1,1,1,1,1,1,1\n");
  EXPECT_EQ(slurp(at("out.csv")).substr(0, slurp(at("out.csv")).find('\n')),
            "1000,5,7,3.5," + std::to_string(cl::crc32_of("nan")) + "," + std::to_string(cl::crc32_of("abc")) +
                ",inf,0");
  run("a,b,c,l\n3.14159,-3.14159,12,0\n1,1,1,1\n1,1,1,1\n", 2);
  EXPECT_EQ(slurp(at("out.csv")).substr(0, 16), "3.14,-3.14,12,0\n");
  // Extra digits are cut, not rounded to nearest: with 0 places 2.7 becomes 2.0.
  run("a,l\n2.7,0\n1,1\n1,1\n", 0);
  EXPECT_EQ(slurp(at("out.csv")).substr(0, 6), "2.0,0\n");
}

TEST_F(Strict, UserMapping) {
  const cl::Value m = {{"yes", 1}, {"no", 0}};
  run("a,l\n1,yes\n2,no\n3,yes\n", -1, false, m);
  EXPECT_EQ(slurp(at("out.csv")), "1,1\n2,0\n3,1\n");
  EXPECT_EQ(refusal("a,l\n1,yes\n2,maybe\n3,no\n", m),
            "Class label 'maybe' encountered in input not defined in user-provided mapping.");
  EXPECT_EQ(refusal("a,l\n1,yes\n", cl::Value{{"yes", 0.5}}), "Class labels must be mapped to integer values.");
}

TEST_F(Strict, Refusals) {
  EXPECT_EQ(refusal("a,b,a,b\n1,2,3,0\n"),
            "RFC 4180 CSV format violation in header: Each column must have unique name. Duplicates: ['a', "
            "'b']\nHeader:['a', 'b', 'a', 'b']");
  EXPECT_EQ(refusal("a\n1\n"), "Table must contain at least 1 input attribute column and 1 label column.");
  // The blank line is not counted, so the short line, fourth in the file, is reported as row 2.
  EXPECT_EQ(refusal("a,b\n1,0\n\n2\n"),
            "RFC 4180 CSV format violation in row 2: Each line must contain the same number of fields "
            "throughout the file.");
  EXPECT_EQ(refusal("a,b\n1,0\n2,()\n"), "All cells in the target column must contain a class label.");
  EXPECT_EQ(refusal("a,b\n1,0\n2,0\n"), "Minimum amount classes must be 2.");
  // Two rows with two different labels are refused, while three rows with two labels pass in the
  // tests above.
  EXPECT_EQ(refusal("a,b\n1,0\n2,1\n"),
            "This looks like a regression problem. This version can only deal with classification.");
  // Refused while reading: no output; refused after it: the complete table stays.
  ::unlink(at("out.csv").c_str());
  refusal("a,b\n1,0\n2\n");
  EXPECT_FALSE(exists(at("out.csv")));
  EXPECT_EQ(refusal(""), "Minimum amount classes must be 2.");
  EXPECT_EQ(slurp(at("out.csv")), "");
  EXPECT_EQ(state.classlist.size(), 0u);
}

TEST_F(Strict, InspectorRecords) {
  std::string text = "0,1,2,3,4\n";
  // The six rows carry labels 0, 1, 1, 0, 1, 1. Read as headerless, the first line is data too, so
  // its 4 is a class of its own: 7 rows with populations 1, 2 and 4.
  for (int i = 0; i < 6; ++i) text += "1,2,3,4," + std::string(i % 3 ? "1" : "0") + "\n";
  auto path = put("t.csv", text);
  cl::CSVinfo by_index(0, path, true, 4, 0);
  auto f = by_index.fingerprint_file();
  EXPECT_EQ(f["target_field"], 4);
  EXPECT_EQ(f["fields_length"], 5);
  EXPECT_EQ(f["headerless"], true);
  EXPECT_EQ(f["header_hash"].get<std::string>().size(), 64u);
  EXPECT_FALSE(f.contains("header"));
  auto c = by_index.class_report();
  EXPECT_EQ(c["row_count"], 7);
  EXPECT_EQ(c["class_names"], (cl::Value{"4", "0", "1"}));
  EXPECT_EQ(c["class_populations"], (cl::Value{1, 2, 4}));
  // With no target given the last column is used, and it is reported as text rather than as a
  // number.
  EXPECT_EQ(cl::CSVinfo(0, path, true, nullptr, 0).fingerprint_file()["target_field"], "4");

  auto named = put("n.csv", "a,b,Class\n1,2,van\n3,4,saab\n5,6,van\n");
  cl::CSVinfo v1(1, named, false, "Class", 2);
  auto r = v1.class_report();
  EXPECT_EQ(r["class_names"], (cl::Value{"van", "saab"}));
  // A sample size of 2 includes the header, so only one data row follows it.
  EXPECT_EQ(r["csv_sample"], (cl::Value{{"a", "b", "Class"}, {"1", "2", "van"}}));
  EXPECT_EQ(r["header"], (cl::Value{"a", "b", "Class"}));
  EXPECT_FALSE(r.contains("headerless"));
  EXPECT_EQ(r["header_hash"], cl::CSVinfo(0, named, false, nullptr, 0).fingerprint_file()["header_hash"]);
  // The five columns have indices 0 to 4, so 5 is just past the end.
  EXPECT_THROW(cl::CSVinfo(0, path, true, 5, 10).fingerprint_file(), cl::ValueError);
  EXPECT_THROW(cl::CSVinfo(1, named, false, "Classs", 0).class_report(), cl::ValueError);
}

}  // namespace
