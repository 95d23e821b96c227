// The written forest predictor on a big table whatever options the run
// used: built without a target, with a named target, with an ignored column
// and with a text column, each predicting a table of 10^6 rows and 20
// columns of numbers in shortest round-trip form (about 390 MB) and
// validating its labelled form. Each case prints the time of a prediction
// and of a -validate run beside numpy's loadtxt of the same table (the
// reference, measured in the same run), the peak memory of each run, and
// whether its output is byte for byte that of the predictor built without a
// target (the text-column case has a table of its own, so it is compared
// with the same predictor reading that table with its text quoted, which
// the cell-by-cell cleaning takes). The long-cell case is the text-column
// table with one cell of 100,000 characters, set beside the text-column case
// (time and peak memory) and checked the same way. The -trim case predicts
// with the ignored-column model and -trim, set beside the same run without
// -trim, whose output less the ignored column it must be. The CRLF and CR
// cases are the tables of the first case with every line ending in CR LF or
// in a lone CR, set beside that case (time and peak memory) and checked
// against its output. The 20 MB cell case is a text-column table of 150
// rows, one of whose cells is 20 MB long, checked against its quoted form;
// its peak memory must stay under 240 MB.
//
//   bench_predict_options            (10^6 rows)
//   bench_predict_options --quick    (10^5 rows)
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "reporting/reporting.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace tessaro;

constexpr int kAttrs = 19;  // and the class: 20 columns
constexpr int kClasses = 3;
constexpr int kTextColumn = 3;
constexpr int kIgnoredColumn = 5;
constexpr int kLongCell = 100000;
constexpr int kHugeCell = 20 << 20;
constexpr long kHugeCellRows = 150;

using bench::Lcg;

// A number as the cleaner writes it: the shortest text that reads back the
// same double.
std::string shortest(double x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

Json range(int n, int skip = -1) {
  Json a = Json::array();
  for (int i = 0; i < n; ++i)
    if (i != skip) a.push_back(i);
  return a;
}

// A forest of 3 classes x 30 iterations of complete trees of depth 6 over
// `attrs` columns.
Json forest_vars(int attrs) {
  const int n_trees = 30 * kClasses, depth = 6;
  Json v = bench::plain_predictor_vars("RF", kAttrs, attrs, kClasses, 100);
  Lcg rng;
  const int nodes = (1 << (depth + 1)) - 1, first_leaf = (1 << depth) - 1;
  std::string tables[4] = {"{", "{", "{", "{"};
  for (int t = 0; t < n_trees; ++t) {
    std::string cells[4];
    for (int i = 0; i < nodes; ++i) {
      const bool leaf = i >= first_leaf;
      const std::string sep = i ? ", " : "";
      cells[0] += sep + (leaf ? "0.0" : shortest(rng.next()));
      cells[1] += sep + (leaf ? "0" : std::to_string(static_cast<int>(rng.next() * attrs)));
      cells[2] += sep + (leaf ? "-1" : std::to_string(2 * i + 1));
      cells[3] += sep + (leaf ? shortest(rng.next() * 2 - 1) : "0.0");
    }
    for (int k = 0; k < 4; ++k) tables[k] += (t ? ", " : "") + std::to_string(t) + ": array([" + cells[k] + "])";
  }
  v["n_boosters"] = n_trees;
  v["split_vals_dict"] = tables[0] + "}";
  v["split_feats_dict"] = tables[1] + "}";
  v["yes_children_dict"] = tables[2] + "}";
  v["logits_dict"] = tables[3] + "}";
  return v;
}

// The run named the last column, y, as its target.
Json with_target(Json v) {
  v["preprocess_required"] = true;
  v["target"] = "y";
  v["mapping"] = Json::object();
  for (int c = 0; c < kClasses; ++c) v["mapping"][std::to_string(c)] = c;
  return v;
}

// Writes the labelled table (header, 19 attributes and the class) and the
// table to predict (the same without the class), a row at a time. With
// `text`, column kTextColumn holds words, quoted when `quoted`, and with
// `long_cell` the word of the middle row is that many characters long. Every
// line ends in `eol`.
void write_tables(const std::string& labelled, const std::string& test, long rows, bool text, bool quoted,
                  int long_cell = 0, const std::string& eol = "\n") {
  std::ofstream l(labelled, std::ios::binary), t(test, std::ios::binary);
  std::string head;
  for (int c = 0; c < kAttrs; ++c) head += (c ? ",a" : "a") + std::to_string(c);
  l << head << ",y" << eol;
  t << head << eol;
  Lcg rng;
  std::string row;
  for (long r = 0; r < rows; ++r) {
    row.clear();
    for (int c = 0; c < kAttrs; ++c) {
      if (c) row += ',';
      const double x = rng.next();
      if (text && c == kTextColumn) {
        const std::string word =
            long_cell && r == rows / 2 ? std::string(long_cell, 'w') : "w" + std::to_string(static_cast<int>(x * 50));
        row += quoted ? "\"" + word + "\"" : word;
      } else {
        row += shortest(x * 100 - 50);
      }
    }
    t << row << eol;
    l << row << ',' << static_cast<int>(rng.next() * kClasses) << eol;
  }
}

struct Run {
  double seconds = 0;
  long peak_mb = 0;
  std::string digest;
};

// Runs a command with its output to the file `out` of dir, through python
// (os.wait4 gives the run's own peak memory): wall time, peak resident MB,
// SHA-256 of the output.
Run timed(const std::vector<std::string>& argv, const std::string& dir, const std::string& out = "out") {
  std::string list;
  for (const auto& a : argv) list += (list.empty() ? "" : ", ") + Json(a).dump();
  const std::string code =
      "import hashlib, os, subprocess, sys, time\n"
      "out = open('" + dir + "/" + out + "', 'wb')\n"
      "t = time.time()\n"
      "p = subprocess.Popen([" + list + "], stdout=out, stderr=subprocess.PIPE)\n"
      "err = p.stderr.read()\n"
      "_, status, usage = os.wait4(p.pid, 0)\n"
      "t = time.time() - t\n"
      "out.close()\n"
      "if status:\n"
      "    sys.exit(err.decode()[-300:])\n"
      "h = hashlib.sha256()\n"
      "with open('" + dir + "/" + out + "', 'rb') as f:\n"
      "    for b in iter(lambda: f.read(1 << 22), b''):\n"
      "        h.update(b)\n"
      "print(t, usage.ru_maxrss // 1024, h.hexdigest())\n";
  support::subprocess::Options o;
  o.cwd = dir;
  auto r = support::subprocess::run({"/usr/bin/python3", "-c", code}, o);
  if (r.status != 0) throw std::runtime_error(argv[1] + " failed: " + r.err);
  Run run;
  std::istringstream in(r.out);
  in >> run.seconds >> run.peak_mb >> run.digest;
  return run;
}

// The SHA-256 of the output file `out` of dir with column kIgnoredColumn
// cut from every line (no field of it holds a comma).
std::string digest_without_ignored(const std::string& dir, const std::string& out) {
  const std::string code =
      "import hashlib\n"
      "h = hashlib.sha256()\n"
      "with open('" + dir + "/" + out + "', 'rb') as f:\n"
      "    for line in f:\n"
      "        fields = line.split(b',')\n"
      "        del fields[" + std::to_string(kIgnoredColumn) + "]\n"
      "        h.update(b','.join(fields))\n"
      "print(h.hexdigest())\n";
  support::subprocess::Options o;
  o.cwd = dir;
  auto r = support::subprocess::run({"/usr/bin/python3", "-c", code}, o);
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const long rows = quick ? 100000 : 1000000;
  support::fs::ScratchDir scratch("predict-options-bench");
  const std::string dir = scratch.path();
  write_tables(dir + "/labelled.csv", dir + "/test.csv", rows, false, false);
  write_tables(dir + "/labelled_text.csv", dir + "/test_text.csv", rows, true, false);
  write_tables(dir + "/labelled_quoted.csv", dir + "/test_quoted.csv", rows, true, true);
  write_tables(dir + "/labelled_long.csv", dir + "/test_long.csv", rows, true, false, kLongCell);
  write_tables(dir + "/labelled_long_quoted.csv", dir + "/test_long_quoted.csv", rows, true, true, kLongCell);
  write_tables(dir + "/labelled_crlf.csv", dir + "/test_crlf.csv", rows, false, false, 0, "\r\n");
  write_tables(dir + "/labelled_cr.csv", dir + "/test_cr.csv", rows, false, false, 0, "\r");
  write_tables(dir + "/labelled_huge.csv", dir + "/test_huge.csv", kHugeCellRows, true, false, kHugeCell);
  write_tables(dir + "/labelled_huge_quoted.csv", dir + "/test_huge_quoted.csv", kHugeCellRows, true, true, kHugeCell);

  struct Case {
    std::string name;
    Json vars;
    std::string labelled, test;
    std::vector<std::string> flags;  // of the prediction run
  };
  Json ignored = with_target(forest_vars(kAttrs - 1));
  const std::string ignored_name = "a" + std::to_string(kIgnoredColumn);
  ignored["ignore_cols"] = {ignored_name};
  ignored["ignore_idxs"] = {kIgnoredColumn};
  ignored["important_idxs"] = range(kAttrs, kIgnoredColumn);
  ignored["n_attrs"] = kAttrs;
  const std::vector<Case> cases = {
      {"no target", forest_vars(kAttrs), "labelled.csv", "test.csv", {}},
      {"named target", with_target(forest_vars(kAttrs)), "labelled.csv", "test.csv", {}},
      {"ignored column", ignored, "labelled.csv", "test.csv", {}},
      {"-trim", ignored, "", "test.csv", {"-trim"}},
      {"text column", with_target(forest_vars(kAttrs)), "labelled_text.csv", "test_text.csv", {}},
      {"long text cell", with_target(forest_vars(kAttrs)), "labelled_long.csv", "test_long.csv", {}},
      {"CRLF", forest_vars(kAttrs), "labelled_crlf.csv", "test_crlf.csv", {}},
      {"CR", forest_vars(kAttrs), "labelled_cr.csv", "test_cr.csv", {}},
      {"20 MB cell", with_target(forest_vars(kAttrs)), "labelled_huge.csv", "test_huge.csv", {}},
  };
  reporting::Reporting renderer;

  bench::print_load_average();
  const Run ref = timed({"/usr/bin/python3", "-c",
                         "import numpy as np\nnp.loadtxt('" + dir + "/labelled.csv', delimiter=',', skiprows=1)\n"},
                        dir);
  std::printf("numpy loadtxt of the labelled table (%ld rows): %.2f s, peak %ld MB\n", rows, ref.seconds, ref.peak_mb);
  std::printf("%-16s %9s %8s %9s %8s %8s %8s  %s\n", "case", "predict", "x ref", "validate", "x ref", "peak MB",
              "(valid.)", "output as reference");
  Run plain_predict, plain_validate, ignored_predict, text_predict, text_validate;
  for (const auto& c : cases) {
    const std::string program = dir + "/a.py";
    support::fs::write_output(program, renderer.print_predictor_template(c.vars) + "\n");
    std::vector<std::string> predict = {"/usr/bin/python3", program, dir + "/" + c.test};
    predict.insert(predict.end(), c.flags.begin(), c.flags.end());
    const Run p = timed(predict, dir, c.name == "ignored column" ? "ignored.out" : "out");
    // -validate trims already: the -trim case has no validation run.
    const Run v = c.labelled.empty()
                      ? Run{}
                      : timed({"/usr/bin/python3", program, dir + "/" + c.labelled, "-validate", "-json"}, dir);
    std::string same;
    if (c.name == "no target") {
      plain_predict = p;
      plain_validate = v;
      same = "(reference)";
    } else if (c.name == "CRLF" || c.name == "CR") {
      char line[120];
      std::snprintf(line, sizeof line, " (x LF: time %.2f / %.2f, peak %.2f / %.2f)", p.seconds / plain_predict.seconds,
                    v.seconds / plain_validate.seconds, static_cast<double>(p.peak_mb) / plain_predict.peak_mb,
                    static_cast<double>(v.peak_mb) / plain_validate.peak_mb);
      same = std::string(p.digest == plain_predict.digest && v.digest == plain_validate.digest ? "yes" : "NO") + line;
    } else if (c.name == "text column" || c.name == "long text cell" || c.name == "20 MB cell") {
      const std::string quoted = c.name == "text column" ? "quoted" : c.name == "long text cell" ? "long_quoted" : "huge_quoted";
      const Run pq = timed({"/usr/bin/python3", program, dir + "/test_" + quoted + ".csv"}, dir);
      const Run vq = timed({"/usr/bin/python3", program, dir + "/labelled_" + quoted + ".csv", "-validate", "-json"}, dir);
      same = std::string(p.digest == pq.digest && v.digest == vq.digest ? "yes" : "NO") +
             " (quoted text: " + std::to_string(pq.seconds).substr(0, 5) + " s)";
      if (c.name == "text column") {
        text_predict = p;
        text_validate = v;
      } else if (c.name == "20 MB cell") {
        char line[120];
        std::snprintf(line, sizeof line, "; peak under 240 MB: %s (quoted: peak %ld / %ld MB)",
                      p.peak_mb < 240 && v.peak_mb < 240 ? "yes" : "NO", pq.peak_mb, vq.peak_mb);
        same += line;
      } else {
        char line[160];
        std::snprintf(line, sizeof line, "; x text column: time %.2f / %.2f, peak %.2f / %.2f",
                      p.seconds / text_predict.seconds, v.seconds / text_validate.seconds,
                      static_cast<double>(p.peak_mb) / text_predict.peak_mb,
                      static_cast<double>(v.peak_mb) / text_validate.peak_mb);
        same += line;
      }
    } else if (c.name == "-trim") {
      char line[120];
      std::snprintf(line, sizeof line, " (x without -trim: time %.2f, peak %.2f)", p.seconds / ignored_predict.seconds,
                    static_cast<double>(p.peak_mb) / ignored_predict.peak_mb);
      same = std::string(p.digest == digest_without_ignored(dir, "ignored.out") ? "yes" : "NO") + line;
    } else {
      // Ignoring a column changes the model, so only the named target has
      // the reference's output.
      same = c.name == "named target"
                 ? (p.digest == plain_predict.digest && v.digest == plain_validate.digest ? "yes" : "NO")
                 : "(other model)";
      if (c.name == "ignored column") ignored_predict = p;
    }
    std::printf("%-16s %8.2fs %8.2f %8.2fs %8.2f %8ld %8ld  %s\n", c.name.c_str(), p.seconds, p.seconds / ref.seconds,
                v.seconds, v.seconds / ref.seconds, p.peak_mb, v.peak_mb, same.c_str());
    std::fflush(stdout);
  }
  return 0;
}
