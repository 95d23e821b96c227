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
// the cell-by-cell cleaning takes).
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
// `text`, column kTextColumn holds words, quoted when `quoted`.
void write_tables(const std::string& labelled, const std::string& test, long rows, bool text, bool quoted) {
  std::ofstream l(labelled, std::ios::binary), t(test, std::ios::binary);
  std::string head;
  for (int c = 0; c < kAttrs; ++c) head += (c ? ",a" : "a") + std::to_string(c);
  l << head << ",y\n";
  t << head << "\n";
  Lcg rng;
  std::string row;
  for (long r = 0; r < rows; ++r) {
    row.clear();
    for (int c = 0; c < kAttrs; ++c) {
      if (c) row += ',';
      const double x = rng.next();
      if (text && c == kTextColumn) {
        const std::string word = "w" + std::to_string(static_cast<int>(x * 50));
        row += quoted ? "\"" + word + "\"" : word;
      } else {
        row += shortest(x * 100 - 50);
      }
    }
    t << row << '\n';
    l << row << ',' << static_cast<int>(rng.next() * kClasses) << '\n';
  }
}

struct Run {
  double seconds = 0;
  long peak_mb = 0;
  std::string digest;
};

// Runs a command with its output to a file, through python (os.wait4 gives
// the run's own peak memory): wall time, peak resident MB, SHA-256 of the
// output.
Run timed(const std::vector<std::string>& argv, const std::string& dir) {
  std::string list;
  for (const auto& a : argv) list += (list.empty() ? "" : ", ") + Json(a).dump();
  const std::string code =
      "import hashlib, os, subprocess, sys, time\n"
      "out = open('" + dir + "/out', 'wb')\n"
      "t = time.time()\n"
      "p = subprocess.Popen([" + list + "], stdout=out, stderr=subprocess.PIPE)\n"
      "err = p.stderr.read()\n"
      "_, status, usage = os.wait4(p.pid, 0)\n"
      "t = time.time() - t\n"
      "out.close()\n"
      "if status:\n"
      "    sys.exit(err.decode()[-300:])\n"
      "h = hashlib.sha256()\n"
      "with open('" + dir + "/out', 'rb') as f:\n"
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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const long rows = quick ? 100000 : 1000000;
  support::fs::ScratchDir scratch("predict-options-bench");
  const std::string dir = scratch.path();
  write_tables(dir + "/labelled.csv", dir + "/test.csv", rows, false, false);
  write_tables(dir + "/labelled_text.csv", dir + "/test_text.csv", rows, true, false);
  write_tables(dir + "/labelled_quoted.csv", dir + "/test_quoted.csv", rows, true, true);

  struct Case {
    std::string name;
    Json vars;
    std::string labelled, test;
  };
  Json ignored = with_target(forest_vars(kAttrs - 1));
  ignored["ignore_cols"] = {"a5"};
  ignored["ignore_idxs"] = {5};
  ignored["important_idxs"] = range(kAttrs, 5);
  ignored["n_attrs"] = kAttrs;
  const std::vector<Case> cases = {
      {"no target", forest_vars(kAttrs), "labelled.csv", "test.csv"},
      {"named target", with_target(forest_vars(kAttrs)), "labelled.csv", "test.csv"},
      {"ignored column", ignored, "labelled.csv", "test.csv"},
      {"text column", with_target(forest_vars(kAttrs)), "labelled_text.csv", "test_text.csv"},
  };
  reporting::Reporting renderer;

  bench::print_load_average();
  const Run ref = timed({"/usr/bin/python3", "-c",
                         "import numpy as np\nnp.loadtxt('" + dir + "/labelled.csv', delimiter=',', skiprows=1)\n"},
                        dir);
  std::printf("numpy loadtxt of the labelled table (%ld rows): %.2f s, peak %ld MB\n", rows, ref.seconds, ref.peak_mb);
  std::printf("%-16s %9s %8s %9s %8s %8s %8s  %s\n", "case", "predict", "x ref", "validate", "x ref", "peak MB",
              "(valid.)", "output as reference");
  Run plain_predict, plain_validate;
  for (const auto& c : cases) {
    const std::string program = dir + "/a.py";
    support::fs::write_atomic(program, renderer.print_predictor_template(c.vars) + "\n");
    const Run p = timed({"/usr/bin/python3", program, dir + "/" + c.test}, dir);
    const Run v = timed({"/usr/bin/python3", program, dir + "/" + c.labelled, "-validate", "-json"}, dir);
    std::string same;
    if (c.name == "no target") {
      plain_predict = p;
      plain_validate = v;
      same = "(reference)";
    } else if (c.name == "text column") {
      const Run pq = timed({"/usr/bin/python3", program, dir + "/test_quoted.csv"}, dir);
      const Run vq = timed({"/usr/bin/python3", program, dir + "/labelled_quoted.csv", "-validate", "-json"}, dir);
      same = std::string(p.digest == pq.digest && v.digest == vq.digest ? "yes" : "NO") +
             " (quoted text: " + std::to_string(pq.seconds).substr(0, 5) + " s)";
    } else {
      // Ignoring a column changes the model, so only the named target has
      // the reference's output.
      same = c.name == "named target"
                 ? (p.digest == plain_predict.digest && v.digest == plain_validate.digest ? "yes" : "NO")
                 : "(other model)";
    }
    std::printf("%-16s %8.2fs %8.2f %8.2fs %8.2f %8ld %8ld  %s\n", c.name.c_str(), p.seconds, p.seconds / ref.seconds,
                v.seconds, v.seconds / ref.seconds, p.peak_mb, v.peak_mb, same.c_str());
    std::fflush(stdout);
  }
  return 0;
}
