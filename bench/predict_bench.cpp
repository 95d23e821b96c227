// Prediction speed of the written program: rows per second of a threshold
// predictor and a forest predictor on 10^5 and 10^6 rows, end to end through
// the command line (cleaning, loading, classifying, printing) and for the
// classification alone, the forest once in one process and once as the
// program chooses (over its worker pool when the walk down the trees is long
// enough to pay for starting it). The reference is numpy reading the same
// table, measured in the same run, so the ratios say how much the program
// costs beyond that.
//
// Then, on the largest table, how soon each command line ends after Ctrl-C
// sent at a quarter, half and three quarters of its run (the goal is about
// half a second, also on a busy machine). The reference is a python3 that
// has loaded numpy and waits, interrupted the same way: no program that
// loads numpy ends sooner.
//
//   bench_predict            (10^5 and 10^6 rows)
//   bench_predict --quick    (10^4 and 10^5 rows)
//   bench_predict --forest-against OTHER.jinja [rounds]
//
// The last form sets the forest predictor written by this build's template
// beside the one written by another predictor template (an older version of
// it, say), both against numpy reading the same 10^5 rows, in turns over a
// few rounds (5 unless given) in one run; the best time of each is kept.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "jinja/environment.h"
#include "reporting/reporting.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace tessaro;

constexpr int kAttrs = 8;

using bench::Lcg;

std::string num(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return buf;
}

Json common_vars(const std::string& kind, int n_classes) {
  return bench::plain_predictor_vars(kind, kAttrs, kAttrs, n_classes, 10);
}

// A threshold model with 200 cuts over the energy range of the table.
Json dt_vars() {
  Json v = common_vars("DT", 3);
  Json cuts = Json::array(), labels = Json::array();
  for (int i = 0; i < 200; ++i) {
    cuts.push_back(i * kAttrs / 200.0);
    labels.push_back(static_cast<double>(i % 3));
  }
  v["energy_thresholds"] = cuts;
  v["leaf_labels"] = labels;
  v["default_label"] = 0;
  return v;
}

// A forest of 3 classes x 30 iterations of complete trees of depth 6.
Json rf_vars() {
  const int n_classes = 3, n_trees = 90, depth = 6;
  Json v = common_vars("RF", n_classes);
  Lcg rng;
  const int nodes = (1 << (depth + 1)) - 1, first_leaf = (1 << depth) - 1;
  std::string vals = "{", feats = "{", kids = "{", logits = "{";
  for (int t = 0; t < n_trees; ++t) {
    std::string sv, sf, sk, sl;
    for (int i = 0; i < nodes; ++i) {
      const bool leaf = i >= first_leaf;
      const char* sep = i ? ", " : "";
      sv += sep + (leaf ? std::string("0.0") : num(rng.next()));
      sf += sep + (leaf ? std::string("0") : std::to_string(static_cast<int>(rng.next() * kAttrs)));
      sk += sep + (leaf ? std::string("-1") : std::to_string(2 * i + 1));
      sl += sep + (leaf ? num(rng.next() * 2 - 1) : std::string("0.0"));
    }
    const std::string key = std::string(t ? ", " : "") + std::to_string(t) + ": array([";
    vals += key + sv + "])";
    feats += key + sf + "])";
    kids += key + sk + "])";
    logits += key + sl + "])";
  }
  v["n_boosters"] = n_trees;
  v["split_vals_dict"] = vals + "}";
  v["split_feats_dict"] = feats + "}";
  v["yes_children_dict"] = kids + "}";
  v["logits_dict"] = logits + "}";
  return v;
}

void write(const std::string& path, const std::string& text) { support::fs::write_output(path, text); }

double seconds(const std::vector<std::string>& argv, const std::string& cwd, std::string* out = nullptr) {
  support::subprocess::Options o;
  o.cwd = cwd;
  const auto start = std::chrono::steady_clock::now();
  auto r = support::subprocess::run(argv, o);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.status != 0) throw std::runtime_error(argv[1] + " failed: " + r.err.substr(0, 300));
  if (out) *out = r.out;
  return s;
}

// The classification alone, timed inside python after the table is loaded.
double classify_seconds(const std::string& dir, const std::string& module, const std::string& data,
                        const std::string& extra) {
  std::string out;
  seconds({"/usr/bin/python3", "-c",
           "import time, numpy as np, " + module + "\n"
           "X = np.loadtxt('" + data + "', delimiter=',', skiprows=1, ndmin=2)\n"
           "t = time.time()\n" + module + ".__dict__['__classify'](X" + extra + ")\n"
           "print(time.time() - t)\n"},
          dir, &out);
  return std::stod(out);
}

// Seconds from Ctrl-C (to the whole process group) to the exit of `argv`,
// sent at a quarter, half and three quarters of its uninterrupted run; the
// run's own length first. A run that is over before its signal counts 0.
std::vector<double> interrupt_seconds(const std::vector<std::string>& argv, const std::string& dir,
                                      double run_seconds = 0) {
  std::string cmd = "[";
  for (const auto& a : argv) cmd += "'" + a + "', ";
  std::string out;
  seconds({"/usr/bin/python3", "-c",
           "import os, signal, subprocess, time\n"
           "cmd = " + cmd + "]\n"
           "full = " + std::to_string(run_seconds) + "\n"
           "if not full:\n"
           "    t = time.time()\n"
           "    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
           "    full = time.time() - t\n"
           "print(full, end='')\n"
           "for f in (0.25, 0.5, 0.75):\n"
           "    c = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)\n"
           "    time.sleep(full * f)\n"
           "    t = time.time()\n"
           "    try:\n"
           "        os.killpg(c.pid, signal.SIGINT)\n"
           "    except ProcessLookupError:\n"
           "        t = None\n"
           "    c.wait()\n"
           "    print('', 0 if t is None else time.time() - t, end='')\n"
           "print()\n"},
          dir, &out);
  std::istringstream in(out);
  std::vector<double> figures;
  for (double x; in >> x;) figures.push_back(x);
  return figures;
}

void interrupt_table(const std::string& dir, const std::string& data) {
  std::printf("\n%-28s %8s %8s %8s %8s %12s\n", "Ctrl-C at 1/4 1/2 3/4 of", "run s", "exit s", "exit s", "exit s",
              "worst x ref");
  const auto ref = interrupt_seconds({"/usr/bin/python3", "-c", "import numpy, time; time.sleep(600)"}, dir, 2.0);
  const double ref_worst = std::max({ref.at(1), ref.at(2), ref.at(3)});
  auto line = [&](const char* name, const std::vector<double>& f) {
    const double worst = std::max({f.at(1), f.at(2), f.at(3)});
    std::printf("%-28s %8.2f %8.3f %8.3f %8.3f %12.2f\n", name, f.at(0), f.at(1), f.at(2), f.at(3), worst / ref_worst);
  };
  line("idle numpy (reference)", ref);
  line("DT command line", interrupt_seconds({"/usr/bin/python3", dir + "/dt.py", data}, dir));
  line("RF command line", interrupt_seconds({"/usr/bin/python3", dir + "/rf.py", data}, dir));
  std::fflush(stdout);
}

// A table of n rows of kAttrs numbers under a header line.
std::string make_table(long n) {
  Lcg rng;
  std::string table;
  for (int c = 0; c < kAttrs; ++c) table += (c ? ",a" : "a") + std::to_string(c);
  table += "\n";
  for (long r = 0; r < n; ++r) {
    for (int c = 0; c < kAttrs; ++c) table += (c ? "," : "") + num(rng.next());
    table += "\n";
  }
  return table;
}

int forest_against(const std::string& other, int rounds) {
  std::ifstream in(other, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench_predict: cannot read %s\n", other.c_str());
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  support::fs::ScratchDir dir("predict-bench");
  reporting::Reporting renderer;
  write(dir.path() + "/rf.py", renderer.print_predictor_template(rf_vars()) + "\n");
  reporting::Reporting::set_loader(
      std::make_shared<jinja::MemoryLoader>(std::map<std::string, std::string>{{"predictor.jinja", text.str()}}));
  write(dir.path() + "/rf_other.py", renderer.print_predictor_template(rf_vars()) + "\n");
  const long n = 100000;
  const std::string data = dir.path() + "/data.csv";
  write(data, make_table(n));
  bench::print_load_average();
  double ref = 1e300, ours = 1e300, theirs = 1e300;
  for (int i = 0; i < rounds; ++i) {
    ref = std::min(ref, seconds({"/usr/bin/python3", "-c",
                                 "import numpy as np\nnp.loadtxt('" + data + "', delimiter=',', skiprows=1)\n"},
                                dir.path()));
    ours = std::min(ours, seconds({"/usr/bin/python3", dir.path() + "/rf.py", data}, dir.path()));
    theirs = std::min(theirs, seconds({"/usr/bin/python3", dir.path() + "/rf_other.py", data}, dir.path()));
  }
  std::printf("%-36s %10s %10s %10s\n", "forest command line, 10^5 rows", "best s", "x numpy", "rounds");
  std::printf("%-36s %10.2f %10.2f %10d\n", "numpy loadtxt (reference)", ref, 1.0, rounds);
  std::printf("%-36s %10.2f %10.2f %10d\n", "this build's template", ours, ours / ref, rounds);
  std::printf("%-36s %10.2f %10.2f %10d\n", std::filesystem::path(other).filename().c_str(), theirs, theirs / ref,
              rounds);
  std::printf("%-36s %10s %10.3f\n", "this build / other", "", ours / theirs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--forest-against")
    return forest_against(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const std::vector<long> sizes = quick ? std::vector<long>{10000, 100000} : std::vector<long>{100000, 1000000};
  support::fs::ScratchDir dir("predict-bench");
  reporting::Reporting renderer;
  write(dir.path() + "/dt.py", renderer.print_predictor_template(dt_vars()) + "\n");
  write(dir.path() + "/rf.py", renderer.print_predictor_template(rf_vars()) + "\n");

  bench::print_load_average();
  std::printf("%-28s %10s %14s %10s\n", "case", "rows", "rows/s", "x numpy");
  for (long n : sizes) {
    const std::string data = dir.path() + "/data.csv";
    write(data, make_table(n));

    const double ref = seconds({"/usr/bin/python3", "-c",
                                "import numpy as np\nnp.loadtxt('" + data + "', delimiter=',', skiprows=1)\n"},
                               dir.path());
    auto line = [&](const char* name, double s) {
      std::printf("%-28s %10ld %14.0f %10.2f\n", name, n, static_cast<double>(n) / s, s / ref);
    };
    line("numpy loadtxt (reference)", ref);
    line("DT command line", seconds({"/usr/bin/python3", dir.path() + "/dt.py", data}, dir.path()));
    line("RF command line", seconds({"/usr/bin/python3", dir.path() + "/rf.py", data}, dir.path()));
    line("DT classify", classify_seconds(dir.path(), "dt", data, ""));
    line("RF classify serial", classify_seconds(dir.path(), "rf", data, ", force_serial=True"));
    line("RF classify (pool if worth)", classify_seconds(dir.path(), "rf", data, ""));
    std::fflush(stdout);
  }
  interrupt_table(dir.path(), dir.path() + "/data.csv");
  return 0;
}
