// Three services the driver calls around cleaning: the first record of a
// table (its header), the -O class lookup through the class mapping, and
// the clean-state summary of a -cleanonly run.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiv/args.h"

namespace tessaro::kiv {

using Value = nlohmann::ordered_json;

// The fields of the first record (nullopt for an empty file), or, for a
// headerless table, the column numbers "0".."n-1" as decimal texts.
// Throws on a file that cannot be read.
std::optional<std::vector<std::string>> get_csv_file_header(const std::string& input_file, bool is_headerless);

// Turns args.optimize into a class index (optimize_index; -1 for "all")
// through remapping, else the -cm mapping, else the number as typed.
// A label the mapping does not hold records 52 and throws RunExit{52}.
Args& parse_dash_O(Args& args, const Value& remapping);

// The text form of a class mapping: {'no': 0, 'yes': 1}, labels written as
// Python literals so any label reads back.
std::string mapping_text(const Value& mapping);

struct CleanReport {
  Value clean_report;
  std::string mappingstr, targetstr, ignorelabelstr, ignorecolumnstr;
  std::string text;  // of the file "clean.state"
};

// The record, the text of "clean.state" and lines 4 to 7 of it. The file is
// the driver's to write, together with the clean table it describes.
CleanReport get_clean_report(const Args& args, const std::string& classmap, const Value& remapping,
                             const std::vector<std::string>& ignorelabels, const std::vector<std::string>& igncol,
                             long long n_classes, long long n_attrs);

}  // namespace tessaro::kiv
