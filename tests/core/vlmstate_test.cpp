/*
 * Exercises a model state: its start values, its saved form of a header line and a CBOR record,
 * the recoding of table columns into whole-number codes, and the text of its model info. The file
 * tests work in a temporary folder: they save a state, copy or damage its bytes, and load them
 * through another VLMModel bound to its own path. The column tests record mappings with
 * NormalizedColumns(), after which Normalize() rewrites the table in place and extends those
 * mappings, so the order of calls decides which code a new value gets.
 */
#include "core/vlmstate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "../common/bounded.h"
#include "support/pyliteral.h"
#include "support/rng.h"

namespace {

namespace vs = tessaro::core::vlmstate;
using vs::Value;
using vs::VLMModel;

// Reads the raw bytes, with no line-end conversion that could alter a CBOR body. A file that
// cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ModelState : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the folder's real name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tessaro-vlmtest-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // rmdir() removes only an empty folder, so a test that creates a file under another name has
    // to add it here. Names that a test never made just fail to unlink, without harm.
    for (const char* f : {"model.vlm", "other.vlm", "bad.vlm"}) ::unlink(path(f).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(ModelState, FreshStateHoldsItsStartKinds) {
  VLMModel m("model.vlm");
  EXPECT_EQ(m.modeltype, vs::PTMODEL);
  // The kind is tested beside the value because a JSON comparison takes 0 and 0.0 as equal.
  for (const Value* v : {&m.accuracy, &m.val_accuracy, &m.numthresholds})
    EXPECT_TRUE(v->is_number_integer() && *v == 0);
  EXPECT_TRUE(m.n_classes.is_number_integer() && m.n_classes == 2);
  for (const Value* v : {&m.train_perc, &m.test_perc, &m.target_acc})
    EXPECT_TRUE(v->is_number_float() && *v == 1.0);
  EXPECT_EQ(m.pcatrue, false);
  EXPECT_EQ(m.str(), "");
  EXPECT_TRUE(m.getAttributes().empty());
}

// The generator is shared by the whole process, and constructing a model puts it back to the same
// start. Without that, the second draw would be the next number of the sequence. Code that draws
// numbers has to allow for this when it makes a model midway.
TEST_F(ModelState, ConstructionReseedsTheGenerator) {
  VLMModel a("a.vlm");
  double first = tessaro::support::rng::global().random_sample();
  VLMModel b("b.vlm");
  EXPECT_EQ(tessaro::support::rng::global().random_sample(), first);
}

// The stored record of a model file: the CBOR body after its header line.
Value stored_fields(const std::string& file) {
  std::string bytes = slurp(file);
  std::size_t header = bytes.find('\n') + 1;
  return Value::from_cbor(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end())["fields"];
}

TEST_F(ModelState, SaveLoadKeepsEveryFieldAndItsKind) {
  VLMModel a(path("model.vlm"));
  a.accuracy = 1.0;  // a real 1.0 must not come back as the integer 1
  a.target_acc = 1;  // nor the integer 1 as a real
  a.val_accuracy = 0.875;
  a.MEC = 17;
  a.whiten = true;
  a.start_label = 0;
  a.leaf_labels = {1, 0, 2};
  a.n_boosters = 5;
  a.logits_dict = "{0: array([0.5, -0.5])}";
  a.mappings = Value::array({Value::object({{"5.0", 0}, {"7.0", 1}})});
  a.list_of_cols_to_normalize = {2};
  a.w_h = {{0.5, -1.25}, {1e-5, 3.0}};
  a.energy_thresholds = {0.5, std::numeric_limits<double>::quiet_NaN()};
  a.measurement_dict = {{"instances", 10}, {"notes", Value::array()}};
  a.train_capacity_result = {3, -1, 100.0, Value::array({0.5, 0.5})};
  a.RF_importance_ranking = {{"2", 0.75}, {"0", 0.25}};
  a.attribute_rank = {2, 0};
  a.datafiles = {"train.csv"};
  a.capacity_utilized = 12.5;
  a.xgb_version = "1.7";
  a.setModel({{"layers", {2, 3, 1}}, {"weights", {0.1, 0.2}}}, vs::PTMODEL);
  a.addPCA({{1.0, 2.0}, {{0.6, 0.8}}, 1, false, {3.5}});
  a.set_split(0.75, 0.25);
  // Given a value before the save, so that the null found after load() shows that mem does not
  // survive the round trip.
  a.mem = "scratch";
  a.save();

  // A byte copy under another name is the same state, bound to its own path.
  std::ofstream(path("other.vlm"), std::ios::binary) << slurp(path("model.vlm"));
  VLMModel b(path("other.vlm"));
  b.load();
  EXPECT_EQ(b.filename, path("other.vlm")) << "the path is never taken from the file";
  EXPECT_TRUE(b.mem.is_null());
  // NaN equals nothing, not even itself, and dump() writes it as null, so the text comparison
  // below could not tell the two apart.
  EXPECT_TRUE(std::isnan(b.energy_thresholds[1].get<double>()));

  // Every other field comes back equal and of the same kind: the dumped
  // text tells 1 from 1.0, "" from [] and from null.
  b.n_classes = 3;
  b.save();
  Value before = stored_fields(path("model.vlm")), after = stored_fields(path("other.vlm"));
  // Both records are written by the same save(), so a field that it forgot would be absent from
  // both and they would still match. The count catches that, and has to change with the set of
  // stored fields.
  EXPECT_EQ(before.size(), 46u);
  EXPECT_EQ(after["filename"], path("other.vlm"));
  EXPECT_EQ(after["n_classes"], 3);
  // These three differ by design: each file has its own path, mem is not restored, and n_classes
  // was changed to 3 in the copy.
  for (const char* skip : {"filename", "mem", "n_classes"}) {
    before.erase(skip);
    after.erase(skip);
  }
  EXPECT_EQ(after.dump(), before.dump());

  VLMModel first(path("model.vlm"));
  first.load();
  EXPECT_EQ(first.n_classes, 2) << "saving the copy leaves the first file alone";
}

TEST_F(ModelState, UnreadableFilesGiveAClearError) {
  struct Case {
    const char* name;
    std::string bytes;  // written to bad.vlm; empty: no file at all
    const char* says;
  };
  VLMModel good(path("model.vlm"));
  good.save();
  std::string saved = slurp(path("model.vlm"));
  // The last two cases are built from a good save, so they are recognised as model states and fail
  // in the body, while "foreign" is turned away for what it is.
  const Case cases[] = {
      {"missing", "", "cannot read"},
      {"foreign", "{\"fields\": {}}", "not a model state file"},
      {"truncated", saved.substr(0, saved.size() / 2), "damaged or truncated"},
      // The model header, then arrays nested far deeper than any state.
      {"nested", saved.substr(0, saved.find('\n') + 1) + std::string(100000, '\x81') + "\xf6",
       "nests deeper than 200 levels"},
  };
  for (const auto& c : cases) {
    ::unlink(path("bad.vlm").c_str());
    // The unlink above has removed the previous case's file, so an entry without bytes really
    // meets no file.
    if (!c.bytes.empty()) std::ofstream(path("bad.vlm"), std::ios::binary) << c.bytes;
    VLMModel m(path("bad.vlm"));
    // Unlike the start value 0, so a load that reset the state before failing would show.
    m.accuracy = 0.5;
    try {
      m.load();
      ADD_FAILURE() << c.name << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(m.accuracy, 0.5) << c.name << ": nothing changes";
  }
}

// A model state is read only from a regular file: a FIFO would wait for a
// writer for ever, a device be read without end.
TEST_F(ModelState, SpecialFilesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(path("model.vlm").c_str(), 0600), 0);
  for (const std::string& special : {path("model.vlm"), std::string("/dev/zero"), dir_}) {
    // A load that waits or reads without end is left behind and fails the
    // test, rather than holding it.
    const auto said = tessaro::bounded::within(60, [special]() -> std::string {
      // The lambda holds its own copy of the path, because a load that is left behind can outlive
      // this loop and its list.
      VLMModel m(special);
      try {
        m.load();
        return "loaded";
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    });
    if (!said) {
      // Opening the pipe for writing frees a load still blocked in its own open, and closing it
      // gives that load an end of file. With O_NONBLOCK the open fails, rather than waits, when
      // nobody is reading.
      const int writer = ::open(path("model.vlm").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << special << " was waited on or read without end";
      continue;
    }
    EXPECT_EQ(*said, "cannot read " + special + ": not a regular file");
  }
}

// load() copies the fields one after another and throws at the first that is absent. Unlike with
// an unreadable file, the object is then left half changed, so a caller cannot count on its old
// values after this error.
TEST_F(ModelState, AnOlderLayoutFailsAtItsFirstMissingField) {
  VLMModel old(path("model.vlm"));
  // Both values differ from the start ones, PTMODEL and 2, so a copied field can be told from an
  // untouched one.
  old.modeltype = vs::ECMODEL;
  old.n_classes = 4;
  old.save();
  // Drop one field from the stored record, keeping the file's header.
  std::string bytes = slurp(path("model.vlm"));
  std::size_t header = bytes.find('\n') + 1;
  Value doc = Value::from_cbor(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end());
  doc["fields"].erase("mappings");
  std::vector<std::uint8_t> body = Value::to_cbor(doc);
  std::ofstream(path("bad.vlm"), std::ios::binary)
      << bytes.substr(0, header) << std::string(body.begin(), body.end());

  VLMModel m(path("bad.vlm"));
  try {
    m.load();
    ADD_FAILURE() << "loaded a record without mappings";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("mappings"), std::string::npos) << e.what();
  }
  EXPECT_EQ(m.modeltype, vs::ECMODEL) << "fields before the missing one are copied";
  EXPECT_EQ(m.n_classes, 2) << "fields after it keep their values";
}

TEST_F(ModelState, ModelInfoOfAFreshState) {
  Value info = VLMModel("model.vlm").get_model_info();
  const char* keys[] = {"model_cap", "energy_thresholds", "leaf_labels", "default_label",
                        "list_of_cols_to_normalize", "pcatrue", "whiten", "start_label",
                        "n_boosters", "w_h", "b_h", "w_o", "b_o", "pca_mean", "pca_components",
                        "explained_variance", "column_mappings", "n_output_logits",
                        "split_vals_dict", "split_feats_dict", "yes_children_dict", "logits_dict"};
  // An ASSERT, because the loop below indexes keys by the length of info, and a longer info would
  // read past its 22 entries.
  ASSERT_EQ(info.size(), 22u);
  std::size_t i = 0;
  // Compares position by position, so the order of the keys is fixed too. Sorted keys would fail
  // at once, with "b_h" ahead of "model_cap".
  for (auto it = info.begin(); it != info.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  // What is not set comes in two forms that a reader has to tell apart: 13 entries are an empty
  // text and 8 an empty list. With pcatrue they make up the 22.
  for (const char* k : {"model_cap", "energy_thresholds", "leaf_labels", "default_label", "whiten",
                        "start_label", "n_boosters", "column_mappings", "n_output_logits",
                        "split_vals_dict", "split_feats_dict", "yes_children_dict", "logits_dict"})
    EXPECT_EQ(info[k], "") << k;
  for (const char* k : {"list_of_cols_to_normalize", "w_h", "b_h", "w_o", "b_o", "pca_mean",
                        "pca_components", "explained_variance"})
    EXPECT_EQ(info[k], Value::array()) << k;
  EXPECT_EQ(info["pcatrue"], false);
}

TEST_F(ModelState, PcaIsAttachedAndReported) {
  VLMModel m("model.vlm");
  EXPECT_EQ(m.getPCA(), 0);
  // After the first list come the components, their number, the whiten flag and the explained
  // variance, as the checks below read them back. Until this call getPCA() gives 0 instead of an
  // object.
  m.addPCA({{1.0, 2.0}, {{0.6, 0.8}, {-0.8, 0.6}}, 2, true, {3.5, 0.5}});
  Value info = m.get_model_info();
  EXPECT_EQ(info["pcatrue"], true);
  EXPECT_EQ(info["whiten"], true);
  EXPECT_EQ(info["pca_components"], Value({{0.6, 0.8}, {-0.8, 0.6}}));
  EXPECT_EQ(m.n_components, 2);
  EXPECT_EQ(m.getPCA()["explained_variance"], Value({3.5, 0.5}));
}

// A cell is looked up by the text of its number, and an unseen value gets the largest code plus
// one, not the size of the mapping. In the second case the largest code is 3, so 4 gets 4 and 6
// gets 5, and the repeated 4 finds the code just given.
TEST(ColumnNorm, CodesFollowTheLargestCode) {
  struct Case {
    std::vector<double> column;
    Value mapping, codes, after;
  };
  const Case cases[] = {
      {{5, 7, 5, 9}, {{"5.0", 0}, {"7.0", 1}}, {0, 1, 0, 2}, {{"5.0", 0}, {"7.0", 1}, {"9.0", 2}}},
      {{4, 6, 4}, {{"1", 0}, {"2", 3}}, {4, 5, 4}, {{"1", 0}, {"2", 3}, {"4.0", 4}, {"6.0", 5}}},
      {{1, 2, 3, 4}, {{"1.0", 0}}, {0, 1, 2, 3}, {{"1.0", 0}, {"2.0", 1}, {"3.0", 2}, {"4.0", 3}}},
  };
  for (const auto& c : cases) {
    // A copy, since column_norm() adds new values to the mapping it is handed and the cases are
    // const.
    Value mapping = c.mapping;
    Value codes = vs::column_norm(c.column, mapping);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(mapping, c.after);
  }
  Value empty = Value::object();
  // An empty mapping has no largest code to continue from: the call throws and adds nothing.
  EXPECT_THROW(vs::column_norm({1.0}, empty), std::invalid_argument);
  EXPECT_TRUE(empty.empty());
}

TEST(Normalize, RecodesOnlyTheRecordedColumns) {
  VLMModel m("model.vlm");
  tessaro::support::csv::NumericTable t;
  t.rows = 2;
  t.cols = 3;
  t.data = {1, 2, 3, 4, 70000, 80000};  // column-major
  auto untouched = t;
  EXPECT_EQ(&m.Normalize(t), &t);
  EXPECT_EQ(t.data, untouched.data) << "nothing recorded, nothing changes";

  // Column 2 is the last pair of the data. 70000 has code 0 already, and 80000 is new and gets 1,
  // which the model keeps for later tables.
  m.NormalizedColumns({2}, Value::array({Value::object({{"70000.0", 0}})}));
  m.Normalize(t);
  EXPECT_EQ(t.data, (std::vector<double>{1, 2, 3, 4, 0, 1}));
  // Starts from the original numbers again: the cells of t are codes by now, and normalizing them
  // once more would record 0 and 1 as new values.
  tessaro::support::csv::NumericTable again = untouched;
  m.Normalize(again);
  EXPECT_EQ(again.data, t.data) << "a new value keeps the code it was given";
  EXPECT_EQ(m.get_model_info()["column_mappings"][0], Value({{"70000.0", 0}, {"80000.0", 1}}));

  m.NormalizedColumns({5}, Value::array({Value::object({{"1.0", 0}})}));
  EXPECT_THROW(m.Normalize(t), std::out_of_range);
}

TEST(ModelInfoText, MappingKeysAreNumbers) {
  VLMModel m("model.vlm");
  m.NormalizedColumns({2}, Value::array({Value::object({{"5.0", 0}, {"7", 1}})}));
  m.MEC = 12;
  std::string text = vs::model_info_literal(m.get_model_info());
  // rfind() with position 0 can match only at the start, so this tests how the text begins.
  EXPECT_EQ(text.rfind("{'model_cap': 12, 'energy_thresholds': '',", 0), 0u) << text;
  // Mapping keys are stored as texts but written bare, with their spelling kept: "5.0" becomes 5.0
  // and "7" becomes 7.
  EXPECT_NE(text.find("'column_mappings': [{5.0: 0, 7: 1}]"), std::string::npos) << text;
}

TEST(ModelInfoText, KeysWithoutALiteralReadBackAsTexts) {
  VLMModel m("model.vlm");
  // Written bare, nan and inf would read as names rather than numbers, so these keys keep their
  // quotes while 2.5 loses them.
  m.NormalizedColumns({0}, Value::array({Value::object({{"nan", 0}, {"inf", 1}, {"-inf", 2}, {"2.5", 3}})}));
  std::string text = vs::model_info_literal(m.get_model_info());
  EXPECT_NE(text.find("'column_mappings': [{'nan': 0, 'inf': 1, '-inf': 2, 2.5: 3}]"), std::string::npos) << text;
  Value back = tessaro::support::pyliteral::to_json(tessaro::support::pyliteral::parse(text));
  // JSON keys are texts, so the bare 2.5 comes back as "2.5" and the mapping equals the one
  // recorded.
  EXPECT_EQ(back["column_mappings"], Value::parse(R"([{"nan": 0, "inf": 1, "-inf": 2, "2.5": 3}])"));
}

TEST(ModelFile, BesideItsInput) {
  EXPECT_EQ(vs::model_file_beside("/data/run/train.csv"), "/data/run/model.vlm");
  // A name without a folder gives a bare name, which stays relative to the current folder instead
  // of becoming "/model.vlm".
  EXPECT_EQ(vs::model_file_beside("train.csv"), "model.vlm");
}

}  // namespace
