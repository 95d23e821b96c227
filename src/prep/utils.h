// Table preparation before cleaning: merging several inputs, drawing a row
// sample, and the light column-selecting preprocessor.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace tessaro::velmora::utils {

// Merges the files line by line into targetfile: the first file whole, the
// others without their first line (unless headerless); blank lines dropped,
// line ends made LF. The target appears only when the merge succeeded. With
// replace false an existing targetfile is never replaced: the call fails
// instead, so a user's own file of that name is safe.
void concatcsv(const std::string& targetfile, const std::vector<std::string>& filelist,
               bool headerless = false, bool replace = false);

// Reservoir sample of at most n data records, seeded afresh every call;
// header first unless headerless, records written with minimal quoting and
// CRLF. True when records were left out. An empty input in header mode
// raises cleaning::ValueError("Empty file.").
bool subsample(const std::string& inputfile, const std::string& outputfile, long long n,
               bool headerless = false);

// Drops ignored columns and rows with ignored labels, moves the target last
// and strips the four bad characters from attribute cells. Returns the
// header and the class texts in order of first appearance.
std::pair<std::vector<std::string>, std::vector<std::string>> preprocess(
    const std::string& inputcsvfile, const std::string& outputcsvfile, const std::string& target = "",
    bool headerless = false, const std::vector<std::string>& ignorecolumns = {},
    const std::vector<std::string>& ignorelabels = {});

}  // namespace tessaro::velmora::utils
