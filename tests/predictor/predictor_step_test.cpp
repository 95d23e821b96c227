// The driver's side of the predictor: column positions, the predictor
// values from the model facts, safe header and report text, the system
// meter's completed record and the packager's arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "kiv/predictor_step.h"
#include "predictor_fixture.h"
#include "support/exits.h"
#include "support/pyliteral.h"

namespace tessaro::predictor_test {
namespace {

namespace ps = kiv::predictor_step;

// Checks the step that turns the facts of a run into the values of a written Python predictor.
// Tests fill a RunFacts by hand, combine it with parsed model facts in predictor_vars, then
// inspect the Json or render it and run the program under python3. header_facts and the fact text
// below are shared starting points that tests take as fresh copies, so edits do not leak between
// them. The log session and the current directory belong to the whole process, so the tests that
// touch them put them back.
ps::RunFacts header_facts() {
  ps::RunFacts f;
  f.algorithm = "DT";
  f.inputs = {"t.csv"};
  f.csv_header = {"a", "b", "c", "d"};
  // Positions count from 0 in csv_header: 3 is "d", which leaves 0, 1 and 2 to the model. A test
  // that moves the target or drops a column has to change model_columns as well, because nothing
  // here derives it.
  f.target_column = 3;
  f.model_columns = {0, 1, 2};
  f.n_attrs = 3;
  f.n_classes = 2;
  return f;
}

// Written as a Python literal, not JSON: single quotes and False need parse_model_info. It
// describes a one-threshold model, and the tables of other model kinds are present but empty.
const char* kFreshFacts =
    "{'model_cap': 1, 'energy_thresholds': [2.5], 'leaf_labels': '', 'default_label': 0, "
    "'list_of_cols_to_normalize': [], 'pcatrue': False, 'whiten': '', 'start_label': 1, "
    "'n_boosters': '', 'w_h': [], 'b_h': [], 'w_o': [], 'b_o': [], 'pca_mean': [], "
    "'pca_components': [], 'explained_variance': [], 'column_mappings': '', 'n_output_logits': '', "
    "'split_vals_dict': '', 'split_feats_dict': '', 'yes_children_dict': '', 'logits_dict': ''}";

// The two index lists count differently. ignoreidxs holds positions in the input table, while
// importantidxs counts with the target taken out. In the headerless case the target is 2, so model
// column 3 becomes 2 but ignored column 4 stays 4.
TEST(PredictorStep, ColumnPositions) {
  struct Case {
    const char* name;
    ps::RunFacts facts;
    std::vector<long long> ignore, important;
    std::vector<std::string> columns;
  };
  ps::RunFacts ignore_b = header_facts();
  ignore_b.igncol = {"b"};
  ignore_b.model_columns = {0, 2};
  ps::RunFacts target_b = header_facts();
  target_b.target = "b";
  target_b.target_column = 1;
  target_b.model_columns = {0, 2, 3};
  // x,y,x,z,class without the first x: the second x is a column of the model.
  ps::RunFacts repeated = header_facts();
  repeated.csv_header = {"x", "y", "x", "z", "class"};
  repeated.igncol = {"x"};
  repeated.target_column = 4;
  repeated.model_columns = {1, 2, 3};
  // class,sw,pl,class with the first class the target: the last is a column.
  ps::RunFacts target_first = header_facts();
  target_first.csv_header = {"class", "sw", "pl", "class"};
  target_first.target = "class";
  target_first.target_column = 0;
  target_first.model_columns = {1, 2, 3};
  // Without a header the names are the positions as text, and importantcolumns comes back empty.
  ps::RunFacts headerless;
  headerless.headerless = true;
  headerless.csv_header = {"0", "1", "2", "3", "4"};
  headerless.target = "2";
  headerless.target_column = 2;
  headerless.igncol = {"4"};
  headerless.model_columns = {0, 1, 3};
  // A ranked table: the forced column 0 comes last in the model's order.
  ps::RunFacts ranked = headerless;
  ranked.model_columns = {1, 3, 0};
  // A column named twice, or also rejected by a ranking, is dropped once.
  ps::RunFacts named_twice = headerless;
  named_twice.igncol = {"4", " 4", "4"};
  named_twice.model_columns = {0, 1, 3};
  // Where target is left empty, the name of the last column stays in the expected columns; where a
  // target is named, that one position is left out. A ranked order survives the shift: {1, 3, 0}
  // becomes {1, 2, 0}.
  const std::vector<Case> cases = {
      {"ignored b", ignore_b, {1}, {0, 2}, {"a", "c", "d"}},
      {"target b", target_b, {}, {0, 1, 2}, {"a", "c", "d"}},
      {"repeated name ignored", repeated, {0}, {1, 2, 3}, {"y", "x", "z", "class"}},
      {"repeated target name", target_first, {}, {0, 1, 2}, {"sw", "pl", "class"}},
      {"headerless", headerless, {4}, {0, 1, 2}, {}},
      {"headerless, ranked", ranked, {4}, {1, 2, 0}, {}},
      {"headerless, named twice", named_twice, {4}, {0, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    const auto p = ps::column_positions(c.facts);
    EXPECT_EQ(p.ignoreidxs, c.ignore) << c.name;
    EXPECT_EQ(p.importantidxs, c.important) << c.name;
    EXPECT_EQ(p.importantcolumns, c.columns) << c.name;
  }
  // A headerless column can be named by number alone, so "x" is refused, whereas " 4" with its
  // blank was accepted above.
  ps::RunFacts bad = headerless;
  bad.igncol = {"x"};
  EXPECT_THROW(ps::column_positions(bad), std::invalid_argument);
}

TEST(PredictorStep, PredictorValues) {
  ps::RunFacts f = header_facts();
  f.igncol = {"b"};
  f.model_columns = {0, 2};
  f.ignorecolumns_option = "b";
  const Json v = ps::predictor_vars(f, ps::parse_model_info(kFreshFacts));
  ASSERT_EQ(v.size(), 39u);
  // energy_thresholds would sort before header_str, so this holds only while Json keeps insertion
  // order.
  EXPECT_EQ(v.begin().key(), "header_str");
  EXPECT_EQ((--v.end()).key(), "preprocess_in_clean");
  // The value is Python source text with its own quotes, ready to stand in the program.
  EXPECT_EQ(v["model_type"], "'DT'");
  EXPECT_EQ(v["mapping"], "{}");
  EXPECT_EQ(v["target"], "");
  EXPECT_EQ(v["preprocess_required"], true);
  EXPECT_EQ(v["preprocess_in_clean"], false);
  EXPECT_EQ(v["energy_thresholds"], Json::parse("[2.5]"));

  // Ranking with fewer used columns than attributes: selection in cleaning.
  f.attributerank = 0;
  const Json ranked = ps::predictor_vars(f, ps::parse_model_info(kFreshFacts));
  // Setting the rank alone flips both flags, so the selection of columns moves from one place to
  // the other and is not done twice.
  EXPECT_EQ(ranked["preprocess_required"], false);
  EXPECT_EQ(ranked["preprocess_in_clean"], true);

  // A typed class mapping is read as a mapping, never pasted as text.
  f.classmapping = "{'no': 0, \"yes\": 1}";
  EXPECT_EQ(ps::predictor_vars(f, ps::parse_model_info(kFreshFacts))["mapping"],
            Json::parse(R"({"no": 0, "yes": 1})"));
  // A call is no literal, so reading the mapping must throw before the text can reach a program
  // that would execute it.
  f.classmapping = "__import__('os')";
  EXPECT_ANY_THROW(ps::predictor_vars(f, ps::parse_model_info(kFreshFacts)));
}

TEST(PredictorStep, DamagedModelFactsAreRefused) {
  ps::RunFacts f = header_facts();
  Json info = ps::parse_model_info(kFreshFacts);
  // A decision tree leaves this table empty, yet its key must still be there.
  info.erase("w_h");
  EXPECT_THROW(ps::predictor_vars(f, info), std::runtime_error);

  f.algorithm = "RF";
  Json forest = ps::parse_model_info(kFreshFacts);
  // The four texts run in parallel: one entry per tree and one array element per node. Tree 0 has
  // three nodes and tree 1 a single one, so changing the length of one array means changing the
  // other three.
  forest["split_vals_dict"] = "{0: array([0.5, 0.0, 0.0]), 1: array([0.0])}";
  forest["split_feats_dict"] = "{0: array([1, 0, 0]), 1: array([0])}";
  forest["yes_children_dict"] = "{0: array([1, -1, -1]), 1: array([-1])}";
  forest["logits_dict"] = "{0: array([0.0, 0.25, -0.125]), 1: array([0.06])}";
  EXPECT_NO_THROW(ps::predictor_vars(f, forest));
  // A split between two values past the 32-bit range is an infinity.
  forest["split_vals_dict"] = "{0: array([float('inf'), -float('inf'), 0.0]), 1: array([0.0])}";
  EXPECT_NO_THROW(ps::predictor_vars(f, forest));
  // Near misses of the accepted grammar. The fourth would turn into a proper array([1]) if a check
  // merely cut out float('inf') and looked at the rest.
  for (const char* bad : {"{0: __import__('os').system('true')}", "{0: array([inf])}", "{0: float('nan')}",
                          "{0: arfloat('inf')ray([1])}", "{0: float('in'+'f')}"}) {
    forest["logits_dict"] = bad;
    EXPECT_THROW(ps::predictor_vars(f, forest), std::runtime_error) << bad;
  }
  // Here the literal reader itself refuses the text, hence a different exception type from the
  // table checks above.
  EXPECT_THROW(ps::parse_model_info("{'a': os.system('x')}"), std::invalid_argument);
}

// The header comment and the embedded report come from the user's words
// and labels: whatever they hold, the program compiles and its documentation
// string is the report.
TEST(PredictorStep, HeaderAndReportCannotBreakTheProgram) {
  // The NUL is appended as a character because a string built from a C literal would end there.
  // The last two bytes are not valid UTF-8.
  const std::string hostile = std::string("it's \"q\" \\ x\ny ''' \"\"\" \r tab\t nul") + '\0' + " bad\xff\xfe end";
  Json v = base_vars();
  v["header_str"] = ps::comment_lines("# Output of Tessaro 1.\n# Invocation: tessaro " + hostile + "\n# Total");
  v["system_meter_str"] = ps::docstring_block("Report " + hostile + "\n");
  Program p(v);
  auto compiled = support::subprocess::run({"/usr/bin/python3", "-m", "py_compile", p.path()});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  auto doc = p.python("import a; print(ascii(a.__doc__))");
  ASSERT_EQ(doc.status, 0) << doc.err;
  // ascii() shows the two stray bytes as the characters of the same numbers. The block adds a line
  // break on either side of the report, so the report's own final break makes two at the end.
  EXPECT_EQ(doc.out,
            "'\\nReport it\\'s \"q\" \\\\ x\\ny \\'\\'\\' \"\"\" \\r tab\\t nul\\x00 bad\\xff\\xfe end\\n\\n'\n");
  // An empty line fails too, since line[0] of an empty string is the terminating NUL.
  for (const auto& line : lines_of(v["header_str"].get<std::string>())) EXPECT_EQ(line[0], '#') << line;
}

TEST(PredictorStep, SystemMeterRecordIsCompleted) {
  ps::ValidationFacts f;
  f.classmap = "{'yes': 1, 'no': 0}";
  f.n_classes = 2;
  f.model_columns = {1, 3};
  // The reply says 3 classes while the facts say 2; the expected "Binary classifier" shows that
  // the facts decide.
  Json reply = Json::parse(R"({"classes": 3, "RF_attribute_ranking": {"0": 0.7, "1": 0.3}})");
  ps::complete_system_meter(reply, f, 10.0, 12.0);
  EXPECT_EQ(reply["confusion_matrix_labels"], Json::parse(R"(["no", "yes"])"));
  EXPECT_EQ(reply["system_type"], "Binary classifier");
  // Ranking keys are positions among the model's columns and are translated through model_columns
  // {1, 3}: "0" becomes "1" and "1" becomes "3". The untranslated ranking is kept under the OLD_
  // key.
  EXPECT_EQ(reply["RF_attribute_ranking"], Json::parse(R"({"1": 0.7, "3": 0.3})"));
  EXPECT_EQ(reply["OLD_RF_attribute_ranking"], Json::parse(R"({"0": 0.7, "1": 0.3})"));
  // With an empty class map the labels are the class numbers as text.
  EXPECT_EQ(ps::class_labels("{}", 3), Json::parse(R"(["0", "1", "2"])"));

  f.n_classes = 3;
  Json plain = Json::parse(R"({"classes": 3})");
  ps::complete_system_meter(plain, f, 1.0, 2.0);
  EXPECT_EQ(plain["system_type"], "3-way classifier");
  EXPECT_FALSE(plain.contains("OLD_RF_attribute_ranking"));
}

TEST(PredictorStep, SystemMeterReplyThatIsNotJson) {
  // The session is shared by the process, so leftovers of earlier tests must go before its values
  // are checked.
  core::log::reset();
  ps::ValidationFacts f;
  f.n_classes = 2;
  try {
    ps::record_system_meter("Traceback: something broke", f, 1.0, "the predictor stub.py ended with status 1");
    FAIL() << "a reply that is not a report must end the run";
  } catch (const tessaro::support::RunExit& e) {
    EXPECT_EQ(e.code, 75);
  }
  // The failed reply must not be stored, while the exit code and the reason passed in must reach
  // the session and the report.
  EXPECT_TRUE(core::log::get_session_value("system_meter").is_null());
  EXPECT_EQ(core::log::get_session()["exit_code"], 75);
  EXPECT_NE(core::log::report_output().dump().find(
                "could not be validated (the predictor stub.py ended with status 1); no predictor was written."),
            std::string::npos);

  core::log::reset();
  ps::record_system_meter(R"({"classes": 2, "accuracy": {"model_accuracy": 90.0}})", f, 1.0);
  const Json recorded = core::log::get_session_value("system_meter");
  EXPECT_EQ(recorded["system_type"], "Binary classifier");
  EXPECT_EQ(recorded["confusion_matrix_labels"], Json::parse(R"(["0", "1"])"));
  core::log::reset();
}

TEST(PredictorStep, PackagerArguments) {
  support::fs::ScratchDir dir("pkg");
  const auto old = std::filesystem::current_path();
  // The icon and the manifest are looked up in the current directory, so the bare case needs an
  // empty one.
  std::filesystem::current_path(dir.path());
  const auto bare = ps::packager_arguments("a.out", "a.py", "/tmp/b");
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // call; its presence is enough.
  std::ofstream("icon.ico") << "";
  std::ofstream("Manifest.xml") << "";
  const auto extra = ps::packager_arguments("a.out", "a.py", "/tmp/b");
  // Restored before the checks, because a failing ASSERT_EQ returns at once and the scratch
  // directory goes away with the test.
  std::filesystem::current_path(old);
  EXPECT_EQ(bare, (std::vector<std::string>{"--name=a.out", "--onefile", "--workpath=/tmp/b", "--strip", "-y",
                                            "--clean", "--log-level=WARN", "--distpath=./", "a.py"}));
  // Nine basic arguments plus two; the optional ones follow the script name. The assertion guards
  // the indexing below.
  ASSERT_EQ(extra.size(), 11u);
  EXPECT_EQ(extra[9], "-i=icon.ico");
  EXPECT_EQ(extra[10], "-m=Manifest.xml");
}

// The values assembled from model facts render to a program that runs.
TEST(PredictorStep, WrittenProgramRuns) {
  support::fs::ScratchDir dir("pstep");
  ps::RunFacts f = header_facts();
  f.csv_header = {"x", "y"};
  f.target_column = 1;
  f.model_columns = {0};
  f.n_attrs = 1;
  f.remapping = Json::parse(R"({"no": 0, "yes": 1})");
  Json v = ps::predictor_vars(f, ps::parse_model_info(kFreshFacts));
  v["add_cleanfile_flag"] = false;
  const std::string path = dir.path() + "/a.py";
  ps::write_predictor(path, v);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.back(), '\n');
  write_file(dir.path() + "/t.csv", "x,y\n1,no\n3,yes\n");
  auto r = support::subprocess::run({"/usr/bin/python3", path, dir.path() + "/t.csv", "-validate", "-json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // With the threshold at 2.5, x = 1 falls below and gives "no", x = 3 lies above and gives "yes",
  // so both rows count as correct.
  EXPECT_EQ(Json::parse(r.out)["number_correct"], 2);
}

}  // namespace
}  // namespace tessaro::predictor_test
