// Small pieces the benchmarks share: a fixed pseudo-random stream for their
// made-up tables, and the machine's load printed beside the figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace tessaro::bench {

// The same draws on every machine and library version.
struct Lcg {
  uint64_t s = 88172645463325252ull;
  double next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// Figures on a shared machine mean little without the load beside them.
inline void print_load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string load1, load5, load15;
  if (loadavg >> load1 >> load5 >> load15)
    std::printf("load average %s %s %s\n", load1.c_str(), load5.c_str(), load15.c_str());
}

// The predictor variables of a model over plain numbers read as they come:
// no header, no mapping, nothing ignored, the class after the first
// `n_attrs` columns at `target_column`. The caller adds the model's tables.
inline nlohmann::ordered_json plain_predictor_vars(const std::string& kind, int target_column, int n_attrs,
                                                   int n_classes, int model_cap) {
  using Json = nlohmann::ordered_json;
  Json v = Json::object();
  v["header_str"] = "";
  v["system_meter_str"] = "";
  v["add_cleanfile_flag"] = false;
  v["model_type"] = "'" + kind + "'";
  v["trainfile"] = {"bench.csv"};
  v["mapping"] = "{}";
  v["ignore_labels"] = Json::array();
  v["ignore_cols"] = Json::array();
  v["target"] = "";
  v["target_column"] = target_column;
  Json idx = Json::array();
  for (int i = 0; i < n_attrs; ++i) idx.push_back(i);
  v["important_idxs"] = idx;
  v["ignore_idxs"] = Json::array();
  v["n_attrs"] = n_attrs;
  v["n_classes"] = n_classes;
  v["model_cap"] = model_cap;
  v["list_of_cols_to_normalize"] = Json::array();
  v["pcatrue"] = false;
  v["preprocess_required"] = false;
  v["preprocess_in_clean"] = false;
  return v;
}

}  // namespace tessaro::bench
