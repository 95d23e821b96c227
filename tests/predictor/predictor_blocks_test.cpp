// The written program reads its table in blocks: whatever the blocks are
// (one for the whole table, or a few rows each) and whichever way a block
// is cleaned (numpy for plain numbers and unquoted text, cell by cell for
// quoted fields), the output is the same, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "predictor_fixture.h"
#include "prep/cleaning.h"

namespace tessaro::predictor_test {
namespace {

const std::string kBlockLine = "BLOCK_BYTES = 1 << 22\n";

// The program of `vars` with blocks of `bytes` bytes.
std::string with_blocks(const Json& vars, int bytes) {
  std::string text = render(vars);
  const auto at = text.find(kBlockLine);
  EXPECT_NE(at, std::string::npos) << "the program has no block size";
  if (at != std::string::npos) text.replace(at, kBlockLine.size(), "BLOCK_BYTES = " + std::to_string(bytes) + "\n");
  return text + "\n";
}

// The table with every field quoted, so that each block takes the cell by
// cell cleaning; it holds the same cells.
std::string quoted(const std::string& table) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool in_quotes = false, any = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const char c = table[i];
    if (in_quotes) {
      if (c != '"') field += c;
      else if (i + 1 < table.size() && table[i + 1] == '"') field += table[++i];
      else in_quotes = false;
    } else if (c == '"') {
      in_quotes = any = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
      any = true;
    } else if (c == '\n') {
      if (any || !field.empty()) record.push_back(field);
      records.push_back(record);
      record.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  std::string out;
  for (const auto& r : records) {
    for (std::size_t k = 0; k < r.size(); ++k) {
      std::string escaped;
      for (char c : r[k]) escaped += c == '"' ? "\"\"" : std::string(1, c);
      out += (k ? ",\"" : "\"") + escaped + "\"";
    }
    out += "\n";
  }
  return out;
}

// The table with every line end (LF) made `end`; with an empty `end`, the
// line ends take turns: LF, CR LF, a lone CR.
std::string with_line_ends(const std::string& table, const std::string& end) {
  static const std::string turns[] = {"\n", "\r\n", "\r"};
  std::string out;
  int line = 0;
  for (char c : table) {
    if (c == '\n') out += end.empty() ? turns[line++ % 3] : end;
    else out += c;
  }
  return out;
}

// Runs `program` (a path) on `table` with `flags`: status, output and
// errors.
std::string outcome(const Program& p, const std::string& program, const std::string& table,
                    std::vector<std::string> flags) {
  std::vector<std::string> args = {"/usr/bin/python3", program, table};
  args.insert(args.end(), flags.begin(), flags.end());
  support::subprocess::Options options;
  options.cwd = p.dir();
  options.env_set = {"TMPDIR=" + p.tmp()};
  options.timeout_seconds = 300;
  auto r = support::subprocess::run(args, options);
  return std::to_string(r.status) + "\n" + r.out + r.err;
}

// A run named its target (the second column), ignores the third column and
// the rows of class "skip"; the model is the three-class threshold model
// over the two kept attributes (energy at most 6 -> lo, up to 13.5 -> mid,
// above -> hi).
Json named_target_vars() {
  Json v = dt3_vars();
  v["preprocess_required"] = true;
  v["mapping"] = Json::parse(R"({"mid": 0, "lo": 1, "hi, or more": 2})");
  v["target"] = "y";
  v["target_column"] = 1;
  v["ignore_cols"] = {"junk"};
  v["ignore_idxs"] = {2};
  v["ignore_labels"] = {"skip"};
  v["important_idxs"] = {0, 2};
  v["n_attrs"] = 3;
  return v;
}

// Rows "a,y,junk,b" with runs of plain numbers, of text cells (which read
// as their CRC-32), a quoted cell holding a comma, empty cells, blank lines
// and rows of an ignored class. The table to predict has no y.
std::pair<std::string, std::string> tables() {
  const std::vector<std::string> labels = {"lo", "mid", "\"hi, or more\""};
  std::string labelled = "a,y,junk,b\n", test = "a,junk,b\n";
  for (int i = 0; i < 240; ++i) {
    std::string a = std::to_string(i % 9) + "." + std::to_string(i % 7), junk = "j" + std::to_string(i % 5);
    std::string b = std::to_string((i * 7) % 11);
    if (i >= 60 && i < 90) a = "txt" + std::to_string(i % 3);  // a run of text rows over several blocks
    if (i % 37 == 5) b = "";
    if (i % 41 == 7) a = "\"1,5\"";
    if (i % 53 == 3) junk = "\"x, \"\"y\"\"\"";
    const std::string label = i % 29 == 4 ? "skip" : labels[i % 3];
    labelled += a + "," + label + "," + junk + "," + b + "\n";
    test += a + "," + junk + "," + b + "\n";
    if (i % 31 == 30) {
      labelled += "\n";
      test += "\n";
    }
  }
  return {labelled, test};
}

// Tables whose lines end in CR LF, in a lone CR, or in either and LF by
// turns read as the same table with LF line ends, in blocks of every size:
// those of one byte end between the CR and the LF of every blank line.
TEST(PredictorBlocks, EveryBlockingAndCleaningGivesTheSameOutput) {
  const Json vars = named_target_vars();
  Program p(vars);
  const std::string small = p.data("small.py", with_blocks(vars, 64));
  const std::string tiny = p.data("tiny.py", with_blocks(vars, 1));
  const auto [labelled, test] = tables();
  struct Case {
    std::string table;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {test, {}},
      {test, {"-trim"}},
      {test.substr(test.find('\n') + 1), {"-headerless"}},
      {labelled, {"-validate"}},
      {labelled, {"-validate", "-json"}},
      {labelled.substr(labelled.find('\n') + 1), {"-validate", "-headerless", "-json"}},
  };
  for (const auto& c : cases) {
    const std::string flags = Json(c.flags).dump();
    const std::string plain = p.data("t.csv", c.table), all_quoted = p.data("q.csv", quoted(c.table));
    const std::string expected = outcome(p, p.path(), plain, c.flags);
    ASSERT_EQ(expected.rfind("0\n", 0), 0u) << flags << expected;
    EXPECT_GT(expected.size(), 40u) << flags;
    EXPECT_EQ(outcome(p, small, plain, c.flags), expected) << flags;
    EXPECT_EQ(outcome(p, p.path(), all_quoted, c.flags), expected) << flags;
    EXPECT_EQ(outcome(p, small, all_quoted, c.flags), expected) << flags;
    for (const std::string end : {"\r\n", "\r", ""}) {
      const std::string name = flags + " line end " + Json(end).dump();
      const std::string ended = p.data("e.csv", with_line_ends(c.table, end));
      const std::string ended_quoted = p.data("eq.csv", with_line_ends(quoted(c.table), end));
      EXPECT_EQ(outcome(p, small, ended, c.flags), expected) << name;
      EXPECT_EQ(outcome(p, tiny, ended, c.flags), expected) << name;
      EXPECT_EQ(outcome(p, tiny, ended_quoted, c.flags), expected) << name;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
}

// A field as a CSV writer writes it: quoted when it holds a comma, a double
// quote or a line break.
std::string csv_field(const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) out += c == '"' ? "\"\"" : std::string(1, c);
  return out + "\"";
}

// The class in the last field of each echoed record (whose quoted fields
// may hold line breaks), the header skipped.
std::vector<int> echoed_classes(const std::string& out) {
  std::vector<int> classes;
  std::string field;
  bool in_quotes = false, header = true;
  for (char c : out) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && c == ',') {
      field.clear();
    } else if (!in_quotes && c == '\n') {
      if (!header) classes.push_back(std::stoi(field));
      header = false;
      field.clear();
    } else {
      field += c;
    }
  }
  return classes;
}

// The cell as the run reads it: a line break inside quotes, whatever its
// form (CR LF, a lone CR), is a LF.
std::string lf(const std::string& cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] != '\r') out += cell[i];
    else if (i + 1 == cell.size() || cell[i + 1] != '\n') out += '\n';
  }
  return out;
}

// Cells as spreadsheets write amounts and debts ("81,150", (12)) and other
// cells with a comma, a double quote, a parenthesis or a line break are read
// as the training table has them: a number only when the cell as read is
// one, any other text the CRC-32 of the text without those four characters,
// its line breaks read as LF. The ignored column holds nan, which no path
// reads. On every path (the numpy blocks, the cell by cell cleaning, in
// blocks of one record too, predict(), a named target with an ignored
// column) the program's classes of the raw rows are the model's own of the
// clean rows, and a table labelled with those classes validates with every
// row correct, some of its rows longer than its header (a trailing empty
// field, an id appended), their further fields unread as the run leaves
// them. A 400-digit integer is infinity
// everywhere, predict() included, as a text or as a Python int.
TEST(PredictorBlocks, CellsReadAsTheTrainingTableHasThem) {
  const std::vector<std::string> cells = {
      "(12)", "(0)", "(3)", "12)", "-(3)", "(abc)", "abc", "(", "", "7", " 7 ", "+3", "0.25", "1_000", "1e3", "-0",
      ".5", "(2.5)", std::string(400, '9'), "-" + std::string(400, '9'), "81,150", "1,000", "0,5", "(1,5)", "\"5\"",
      "\"(2)\"", ",", "p\r\nq", "a\rb", "x\ny", "1\r\n2", " 5\r",
      // The text an old predictor wrote for an empty cell is a text like any other.
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
  Json junk_vars = dt3_vars();
  junk_vars["preprocess_required"] = true;
  junk_vars["target"] = "y";
  junk_vars["target_column"] = 3;
  junk_vars["ignore_cols"] = {"junk"};
  junk_vars["ignore_idxs"] = {1};
  junk_vars["important_idxs"] = {0, 2};
  junk_vars["n_attrs"] = 3;
  struct Case {
    std::string name;
    Json vars;
    bool junk;  // a column "junk" between the two attributes
  };
  const std::vector<Case> cases = {{"DT", dt3_vars(), false},
                                   {"RF", rf2_vars(), false},
                                   {"NN", nn1_vars(), false},
                                   {"DT, named target, ignored column", junk_vars, true}};
  for (const auto& c : cases) {
    Program p(c.vars);
    const std::string tiny = p.data("tiny.py", with_blocks(c.vars, 1));
    std::vector<std::vector<std::string>> rows;
    std::string clean;
    // Then pairs of one text with its line break written two ways, which
    // the network tells apart unless both read alike.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"p\r\nq", "p\nq"}, {"p\nq", "p\r\nq"}, {"a\rb", "a\nb"}, {"a\nb", "a\rb"}};
    for (std::size_t i = 0; i < 3 * cells.size() + pairs.size(); ++i) {
      const bool pair = i >= 3 * cells.size();
      const std::string& a = pair ? pairs[i - 3 * cells.size()].first : cells[i % cells.size()];
      const std::string& b = pair ? pairs[i - 3 * cells.size()].second : cells[(i * 7 + 3) % cells.size()];
      const std::string junk = i % 3 == 0 ? "nan" : i % 2 ? "(9)" : "j,k";
      rows.push_back(c.junk ? std::vector<std::string>{a, junk, b} : std::vector<std::string>{a, b});
      clean += velmora::cleaning::convert_field(lf(a)) + "," + velmora::cleaning::convert_field(lf(b)) + "\n";
    }
    p.data("clean.csv", clean);
    Json raw = rows;
    p.data("rows.json", raw.dump());
    auto r = p.python(
        "import a, json, numpy as np\n"
        "classify = getattr(a, '__classify')\n"
        "rows = json.load(open('rows.json'))\n"
        "rows += [row[:len(rows[0])] for row in [[10 ** 400, '2', '2'], ['2', -10 ** 5000, '2'], ['9' * 400, '2', '2']]]\n"
        "clean = np.concatenate((np.loadtxt('clean.csv', delimiter=',', ndmin=2),\n"
        "                        [[np.inf, 2], [2, -np.inf] if len(rows[0]) == 2 else [2, 2], [np.inf, 2]]))\n"
        "print(json.dumps([[int(x) for x in classify(clean)], [int(x) for x in a.predict(rows, remap=False)]]))\n");
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    const Json got = Json::parse(r.out);
    const std::vector<int> model = got[0], predicted = got[1];
    EXPECT_EQ(predicted, model) << c.name << ": predict()";
    EXPECT_GT(std::set<int>(model.begin(), model.end()).size(), 1u) << c.name;

    // The table of every row, and the rows without a comma or a double
    // quote in a cell written as they are, which numpy reads in blocks.
    const std::string header = c.junk ? "a,junk,b" : "a,b";
    std::string all = header + "\n", unquoted = header + "\n", labelled = header + ",y\n";
    std::vector<int> unquoted_model;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string line, bare;
      bool plain = true;
      for (std::size_t k = 0; k < rows[i].size(); ++k) {
        line += (k ? "," : "") + csv_field(rows[i][k]);
        plain = plain && rows[i][k].find_first_of(",\"\r\n") == std::string::npos;
      }
      all += line + "\n";
      const std::string longer = i % 5 == 2 ? "," : i % 5 == 4 ? ",id" + std::to_string(i) : "";
      labelled += line + "," + std::to_string(model[i]) + longer + "\n";
      if (plain) {
        unquoted += line + "\n";
        unquoted_model.push_back(model[i]);
      }
    }
    const std::vector<int> all_model(model.begin(), model.begin() + static_cast<long>(rows.size()));
    ASSERT_GT(unquoted_model.size(), 20u);
    const std::string& bare = unquoted;
    for (const auto& [table, expected] : {std::pair{all, all_model}, std::pair{unquoted, unquoted_model},
                                          std::pair{quoted(bare), unquoted_model}}) {
      for (const std::vector<std::string>& flags : {std::vector<std::string>{}, std::vector<std::string>{"-trim"}})
        for (const std::string& program : {p.path(), tiny}) {
          const std::string out = outcome(p, program, p.data("t.csv", table), flags);
          ASSERT_EQ(out.rfind("0\n", 0), 0u) << c.name << out;
          EXPECT_EQ(echoed_classes(out.substr(2)), expected) << c.name << "\n" << table;
        }
    }
    for (const std::string& program : {p.path(), tiny}) {
      const std::string report = outcome(p, program, p.data("l.csv", labelled), {"-validate", "-json"});
      ASSERT_EQ(report.rfind("0\n", 0), 0u) << c.name << report;
      const Json j = Json::parse(lines_of(report).at(1));
      EXPECT_EQ(j["instance_count"], rows.size()) << c.name;
      EXPECT_EQ(j["number_correct"], rows.size()) << c.name;
    }
  }
}

// Class labels as the run mapped them: a label holding a line break, in
// whichever form the table writes it, is the run's label with a LF, and an
// empty label is a class where the run's mapping has one; where it has
// none, the empty label is refused. The same in one block and in blocks of
// a record, whatever the table's own line ends.
TEST(PredictorBlocks, LabelsReadAsTheRunMappedThem) {
  Json v = dt3_vars();  // energy at most 6 -> 1, up to 13.5 -> 0, above -> 2
  v["mapping"] = Json::parse(R"({"p\nq": 0, "": 1, "r": 2})");
  Program p(v);
  const std::string tiny = p.data("tiny.py", with_blocks(v, 1));
  const std::string table = "a,b,y\n5,5,\"p\nq\"\n1,1,\n9,9,r\n4,4,\"p\nq\"\n2,2,\"\"\n3,4,\"p\nq\"\n7,7,r\n";
  for (const std::string end : {"\n", "\r\n", "\r", ""}) {
    const std::string file = p.data("l.csv", with_line_ends(table, end));
    for (const std::string& program : {p.path(), tiny}) {
      const std::string report = outcome(p, program, file, {"-validate", "-json"});
      ASSERT_EQ(report.rfind("0\n", 0), 0u) << Json(end).dump() << report;
      const Json j = Json::parse(lines_of(report).at(1));
      EXPECT_EQ(j["instance_count"], 7) << Json(end).dump();
      EXPECT_EQ(j["number_correct"], 7) << Json(end).dump();
    }
  }
  Json without = v;
  without["mapping"] = Json::parse(R"({"p\nq": 0, "s": 1, "r": 2})");
  Program q(without);
  EXPECT_EQ(outcome(q, q.path(), q.data("l.csv", table), {"-validate"}),
            "1\nEmpty value encountered for a class label. Aborting.\n");
}

// Cells far longer than the rest (longer too than the csv module's own
// field limit): unquoted they are cleaned one by one beside the others, in
// the block's grid of short cells; quoted they take the cell by cell
// cleaning. Either way the output is the same.
TEST(PredictorBlocks, LongCellsGiveTheSameOutput) {
  const Json vars = named_target_vars();
  Program p(vars);
  const std::string small = p.data("small.py", with_blocks(vars, 64));
  std::string labelled = "a,y,junk,b\n", test = "a,junk,b\n";
  const std::vector<std::string> labels = {"lo", "mid", "\"hi, or more\""};
  for (int i = 0; i < 300; ++i) {
    std::string a = i % 4 ? std::to_string(i % 9) : "t" + std::to_string(i % 3);
    std::string junk = "j" + std::to_string(i % 5);
    if (i == 150) a = std::string(150000, 'x');
    if (i == 151) a = std::string(140000, 'x') + "y";
    if (i == 200) junk = std::string(200000, 'z');
    labelled += a + "," + labels[i % 3] + "," + junk + "," + std::to_string(i % 7) + "\n";
    test += a + "," + junk + "," + std::to_string(i % 7) + "\n";
  }
  for (const auto& [table, flags] : {std::pair{test, std::vector<std::string>{}},
                                     std::pair{test, std::vector<std::string>{"-trim"}},
                                     std::pair{labelled, std::vector<std::string>{"-validate", "-json"}}}) {
    const std::string plain = p.data("t.csv", table), all_quoted = p.data("q.csv", quoted(table));
    const std::string expected = outcome(p, p.path(), plain, flags);
    ASSERT_EQ(expected.rfind("0\n", 0), 0u) << expected.substr(0, 300);
    EXPECT_EQ(outcome(p, small, plain, flags), expected);
    EXPECT_EQ(outcome(p, p.path(), all_quoted, flags), expected);
    EXPECT_EQ(outcome(p, small, all_quoted, flags), expected);
  }
  // Each long cell is echoed whole on its row.
  const auto rows = lines_of(outcome(p, p.path(), p.data("t.csv", test), {}));
  ASSERT_EQ(rows.size(), 302u);
  EXPECT_EQ(rows[152].rfind(std::string(150000, 'x') + ",j0,3,", 0), 0u);
  EXPECT_EQ(rows[202].rfind("t2," + std::string(200000, 'z') + ",4,", 0), 0u);
}

// The outputs themselves: what the named target, the ignored column and the
// ignored class make of a few rows, in one block and in blocks of a row.
TEST(PredictorBlocks, NamedTargetIgnoredColumnAndClass) {
  const Json vars = named_target_vars();
  Program p(vars);
  const std::string tiny = p.data("tiny.py", with_blocks(vars, 1));
  const std::string labelled = p.data("l.csv",
                                      "a,y,junk,b\n"
                                      "1,lo,x,2\n"
                                      "5,mid,,4\n"
                                      "\"2,5\",\"hi, or more\",\"q,\"\"r\"\"\",1\n"
                                      "9,skip,z,9\n"
                                      "\n"
                                      "7,lo,w,\n");
  const std::string test = p.data("t.csv", "a,junk,b\n1,x,2\n5,,4\n\"2,5\",\"q,\"\"r\"\"\",1\n7,w,\n");
  for (const std::string& program : {p.path(), tiny}) {
    // Energies 3, 9, about 4.2e9 ("2,5" is the CRC-32 of 25) and 7: lo, mid,
    // "hi, or more" and mid.
    EXPECT_EQ(outcome(p, program, test, {}),
              "0\na,junk,b,Prediction\n1,x,2,lo\n5,,4,mid\n\"2,5\",\"q,\"\"r\"\"\",1,\"hi, or more\"\n7,w,,mid\n");
    EXPECT_EQ(outcome(p, program, test, {"-trim"}),
              "0\na,b,Prediction\n1,2,lo\n5,4,mid\n\"2,5\",1,\"hi, or more\"\n7,,mid\n");
    const Json j = Json::parse(lines_of(outcome(p, program, labelled, {"-validate", "-json"})).at(1));
    EXPECT_EQ(j["instance_count"], 4);
    EXPECT_EQ(j["number_correct"], 3);
    EXPECT_EQ(j["confusion_matrix"], Json::parse("[[1, 0, 0], [1, 1, 0], [0, 0, 1]]"));
  }
}

// A row whose only fields sit in ignored columns is no empty line to skip
// (every later row would get the class of the row after it): it is refused
// by its field count, the same with -trim or without, whichever way its
// block is cleaned.
TEST(PredictorBlocks, TrimRefusesARowOfIgnoredFieldsOnly) {
  Json v = dt3_vars();
  v["preprocess_required"] = true;
  v["target"] = "y";
  v["target_column"] = 3;
  v["ignore_cols"] = {"junk"};
  v["ignore_idxs"] = {0};
  v["important_idxs"] = {1, 2};
  v["n_attrs"] = 3;
  Program p(v);
  const std::string tiny = p.data("tiny.py", with_blocks(v, 1));
  const std::string table = "junk,a,b\n1,2,3\n5.0\n\n4,1,1\n";
  const std::string plain = p.data("t.csv", table), all_quoted = p.data("q.csv", quoted(table));
  for (const std::string& program : {p.path(), tiny})
    for (const std::string& file : {plain, all_quoted}) {
      EXPECT_EQ(outcome(p, program, file, {}), "1\nWe found 1 columns but expected 3 columns.\n") << program << file;
      EXPECT_EQ(outcome(p, program, file, {"-trim"}), "1\nWe found 1 columns but expected 3 columns.\n")
          << program << file;
    }
}

// Faults are reported as the two file passes reported them: a row too short
// for the target (a fault of the preprocessing pass) wins over an earlier
// cleaning fault, and a row number counts every record before it, whatever
// its line ends. A table to predict whose first line holds the target is
// told so at its first row that does too.
TEST(PredictorBlocks, FaultsAsTheFilePassesReportedThem) {
  const Json vars = named_target_vars();
  Program p(vars);
  const std::string tiny = p.data("tiny.py", with_blocks(vars, 1));
  struct Case {
    std::string table;
    std::vector<std::string> flags;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a,y,junk,b\n1,lo,x,2\nnan,lo,x,2\n3,mid,x,1\n7\n", {"-validate"},
       "1\nWe found 1 columns but expected at least 2 columns at row 3. Aborting.\n"},
      {"a,y,junk,b\n1,lo,x,2\nnan,lo,x,2\n3,mid,x,1\n", {"-validate"}, "1\nNaN value found. Aborting.\n"},
      {"a,y,junk,b\n1,lo,x,2\n3,maybe,x,1\n", {"-validate"},
       "1\nThe class label maybe does not exist in the class mapping. Aborting.\n"},
      {"a,y,junk,b\n1,lo,x,2\n3,lo,x,1\n", {"-validate"}, "1\nOnly 1 classes were found. Aborting.\n"},
      {"a,y,junk,b\n1,x,2\n\n\"3\",x,1\n4,x,1,9\n", {},
       "1\nWe found 4 columns but expected 3 columns at row 3. Please check that the CSV contains no target column "
       "otherwise use -validate. Aborting.\n"},
      {"a,junk,b\n\n", {}, "1\nNo data rows were found. Aborting.\n"},
  };
  for (const auto& c : cases)
    for (const std::string end : {"\n", "\r\n", "\r"}) {
      const std::string table = p.data("t.csv", with_line_ends(c.table, end));
      EXPECT_EQ(outcome(p, p.path(), table, c.flags), c.expected) << Json(end).dump();
      EXPECT_EQ(outcome(p, tiny, table, c.flags), c.expected) << Json(end).dump();
    }
}

// A row of a table to predict with more fields than the table's columns is
// refused wherever it sits (first, among the others, last) and however its
// block is read: the whole table in one block (which the per-cell cleaning
// then takes), a block of its own (numpy's), and the forest's pool over a
// table large enough for it. One field more is the target still in it; any
// other count is told as it is.
TEST(PredictorBlocks, AWiderRowIsRefusedOnEveryPath) {
  Program p(rf3_vars());
  const std::string tiny = p.data("tiny.py", with_blocks(rf3_vars(), 1));
  const std::string small = p.data("small.py", with_blocks(rf3_many_vars(400), 4096));
  struct Case {
    std::string row;
    std::string message;  // "@" stands for the row's number
  };
  const std::vector<Case> cases = {
      {"1,7",
       "We found 2 columns but expected 1 columns at row @. Please check that the CSV contains no target column "
       "otherwise use -validate. Aborting."},
      {"1,7,7", "We found 3 columns but expected 1 columns."},
      {"1,,7,7", "We found 4 columns but expected 1 columns."},
  };
  // The table of `rows` rows with the case's row put at `at`.
  auto table = [](const Case& c, int rows, int at) {
    std::string t = "x\n";
    for (int i = 0; i < rows; ++i) t += i == at ? c.row + "\n" : std::to_string(i % 3) + "\n";
    return t;
  };
  // Each path meets each case, and each position, once.
  const std::vector<std::pair<std::string, int>> paths = {{p.path(), 12}, {tiny, 12}, {small, 50000}};
  for (std::size_t k = 0; k < paths.size(); ++k)
    for (std::size_t j = 0; j < cases.size(); ++j) {
      const auto& [program, rows] = paths[k];
      const Case& c = cases[(j + k) % cases.size()];
      const int at = j == 0 ? 0 : j == 1 ? rows / 2 : rows - 1;
      std::string message = c.message;
      if (const auto mark = message.find('@'); mark != std::string::npos) message.replace(mark, 1, std::to_string(at));
      EXPECT_EQ(outcome(p, program, p.data("t.csv", table(c, rows, at)), {}), "1\n" + message + "\n")
          << program << ", row " << at << " of " << rows << ": " << c.row;
    }
}

// The run reads a row longer than its table's header with its further
// fields unread (a trailing comma on every row, an id appended): -validate
// reads the run's own table so and gives the run's count, for each model
// kind, in one block (numpy's) and in blocks of a record. The same rows
// without their class are a table to predict that still holds a field too
// many, refused from a file and in memory alike (one field more, as rows
// that still hold their class, and two).
TEST(PredictorBlocks, TheRunsOwnTableValidates) {
  for (const Json& vars : {dt3_vars(), rf2_vars(), nn1_vars()}) {
    const std::string kind = vars["model_type"].get<std::string>();
    SCOPED_TRACE(kind);
    Program p(vars);
    const std::string tiny = p.data("tiny.py", with_blocks(vars, 1));
    std::string plain = "a,b,y\n", commas = plain, ids = plain, bare = "a,b\n";
    for (int i = 0; i < 40; ++i) {
      const std::string row = std::to_string(i % 7) + "," + std::to_string((i * 3) % 5) + "," + std::to_string(i % 2);
      plain += row + "\n";
      commas += row + ",\n";
      ids += row + "," + std::to_string(1000 + i) + "\n";
      bare += row.substr(0, row.rfind(',')) + ",\n";
    }
    auto correct = [&](const std::string& program, const std::string& table) {
      const std::string report = outcome(p, program, p.data("l.csv", table), {"-validate", "-json"});
      if (report.rfind("0\n", 0) != 0) return report;
      return Json::parse(lines_of(report).at(1))["number_correct"].dump();
    };
    const std::string expected = correct(p.path(), plain);
    ASSERT_EQ(expected.find('\n'), std::string::npos) << expected;
    const std::string quoted_commas = predictor_test::quoted(commas);
    for (const std::string& program : {p.path(), tiny})
      for (const std::string& table : {commas, ids, quoted_commas}) EXPECT_EQ(correct(program, table), expected) << table;
    EXPECT_EQ(outcome(p, p.path(), p.data("t.csv", bare), {}),
              "1\nWe found 3 columns but expected 2 columns at row 0. Please check that the CSV contains no target "
              "column otherwise use -validate. Aborting.\n");
    auto r = p.python(
        "import a, subprocess, sys\n"
        "for rows in [[[1, 2], [3, 4, 1], [5, 6]], [[1, 2, 1, 9]]]:\n"
        "    c = subprocess.run([sys.executable, '-c', 'import a; print(list(a.predict(%r)))' % rows],\n"
        "                       capture_output=True, text=True)\n"
        "    print(c.returncode, c.stdout.strip(), c.stderr.strip())\n");
    EXPECT_EQ(r.out,
              "1  The input has shape (3, 3) but the expected shape is (*, 2).\n"
              "1  The input has shape (1, 4) but the expected shape is (*, 2).\n")
        << r.err;
  }
}

// A byte that is not UTF-8 is reported before a fault of an earlier row,
// whether the two fall in one block or in blocks apart, and whichever way
// those blocks are cleaned, with or without a named target.
TEST(PredictorBlocks, ATextFaultAnywhereComesFirst) {
  std::string rows, pairs;
  for (int i = 0; i < 40; ++i) {
    rows += std::to_string(i % 9) + ",x," + std::to_string(i % 4) + "\n";
    pairs += std::to_string(i % 9) + "," + std::to_string(i % 4) + "\n";
  }
  struct Case {
    Json vars;
    std::string table;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {named_target_vars(), "a,junk,b\nnan,x,2\n" + rows + "7,w\xff,1\n", {}},
      {named_target_vars(), "a,y,junk,b\nnan,lo,x,2\n3,mid,x,1\n7,lo,w\xff,1\n", {"-validate"}},
      {dt3_vars(), "a,b\nnan,2\n" + pairs + "7,\xff" "1\n", {}},
      {dt3_vars(), "a,b,y\nnan,2,1\n5,4,0\n7,\xff" "1,0\n", {"-validate"}},
  };
  for (const auto& c : cases) {
    Program p(c.vars);
    const std::string tiny = p.data("tiny.py", with_blocks(c.vars, 1));
    const std::string plain = p.data("t.csv", c.table), all_quoted = p.data("q.csv", quoted(c.table));
    for (const std::string& program : {p.path(), tiny})
      for (const std::string& table : {plain, all_quoted})
        EXPECT_EQ(outcome(p, program, table, c.flags), "1\nThe input is not UTF-8 text. Aborting.\n")
            << program << " " << table;
  }
}

// A forest over its pool, validating text labels without a class mapping:
// each label's class is its place among the labels met, over every block
// that the workers clean; piped input gives the same.
TEST(PredictorBlocks, PoolBlocksNumberTextLabelsInOrder) {
  const Json vars = rf3_many_vars(400);
  Program p(vars);
  const std::string small = p.data("small.py", with_blocks(vars, 4096));
  // The forest's class is the cell rounded down to 0, 1 or 2; the labels
  // c, a, b, met in that order, have the classes 0, 1 and 2.
  const std::vector<std::string> names = {"c", "a", "b"};
  std::string table = "x,y\n";
  for (int i = 0; i < 60000; ++i) table += std::to_string(i % 3) + ".25," + names[i % 3] + "\n";
  const std::string file = p.data("t.csv", table);
  const std::string expected = outcome(p, small, file, {"-validate", "-json"});
  ASSERT_EQ(expected.rfind("0\n", 0), 0u) << expected;
  const Json j = Json::parse(lines_of(expected).at(1));
  EXPECT_EQ(j["number_correct"], 60000);
  EXPECT_EQ(outcome(p, p.path(), file, {"-validate", "-json"}), expected);
  auto piped = p.python("import subprocess, sys\n"
                        "r = subprocess.run([sys.executable, '" + small + "', '/dev/stdin', '-validate', '-json'],\n"
                        "                   stdin=open('" + file + "', 'rb'), capture_output=True)\n"
                        "sys.stdout.write(str(r.returncode) + '\\n' + r.stdout.decode())\n");
  EXPECT_EQ(piped.out, expected);
  EXPECT_TRUE(std::filesystem::is_empty(p.tmp()));
}

// A network with re-coded and projected columns: its codes for unseen
// values follow the rows' order across blocks as over the whole table.
TEST(PredictorBlocks, NetworkTransformsAcrossBlocks) {
  Json v = nn3_vars();
  v["list_of_cols_to_normalize"] = {0};
  v["column_mappings"] = Json::parse(R"([{"5": 0, "7": 1}])");
  v["pcatrue"] = true;
  v["whiten"] = true;
  v["pca_mean"] = {1.0, 0.5};
  v["pca_components"] = Json::parse("[[0.6, 0.8], [0.8, -0.6]]");
  v["explained_variance"] = {2.0, 0.5};
  Program p(v);
  const std::string small = p.data("small.py", with_blocks(v, 32));
  std::string test = "a,b\n", labelled = "a,b,y\n";
  for (int i = 0; i < 300; ++i) {
    const std::string row = std::to_string((i * 13) % 17) + "," + std::to_string(i % 5) + ".25";
    test += row + "\n";
    labelled += row + "," + std::to_string(i % 3) + "\n";
  }
  for (const auto& [table, flags] : {std::pair{test, std::vector<std::string>{}},
                                     std::pair{labelled, std::vector<std::string>{"-validate", "-json"}}}) {
    const std::string file = p.data("t.csv", table);
    const std::string expected = outcome(p, p.path(), file, flags);
    ASSERT_EQ(expected.rfind("0\n", 0), 0u) << expected;
    EXPECT_EQ(outcome(p, small, file, flags), expected);
    EXPECT_EQ(outcome(p, small, p.data("q.csv", quoted(table)), flags), expected);
  }
}

}  // namespace
}  // namespace tessaro::predictor_test
