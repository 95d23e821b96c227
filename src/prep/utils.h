// Table preparation before cleaning: merging several inputs, drawing a row
// sample, and the light column-selecting preprocessor.
#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::velmora::utils {

// Where the records of a table made from others (a merge, a sample) came
// from, so that a fault found in the made table can be named in the table
// the user gave, at its own record. Records are counted from 1, header and
// blank lines included, as the record reader counts them.
class RowOrigins {
 public:
  struct Place {
    std::size_t source;  // position in the list of source tables
    long long record;    // the record's number in that table
  };
  // Record `made` of the made table is `from`; called in rising order of made.
  void add(long long made, Place from);
  // Where record `made` came from; none when nothing was added before it.
  std::optional<Place> locate(long long made) const;

 private:
  struct Stretch {  // records that follow each other in both tables
    long long made;
    Place from;
  };
  std::vector<Stretch> stretches_;
};

// An input of a merge whose header opens a quoted field that never closes:
// read alone it is all header and no rows, while in a merge its lines would
// pass for that header and vanish, or take the next inputs' lines in.
struct HeaderNeverEnds : std::runtime_error {
  HeaderNeverEnds(std::size_t position, const std::string& path)
      : std::runtime_error("The header of " + path + " opens a quoted field that never closes"), input(position) {}
  std::size_t input;  // the input's position in the list
};

// Merges the files line by line into targetfile: the first file whole, the
// others without their first record (unless headerless); blank lines
// dropped but inside a quoted field, line ends made LF. Each file's records
// end with it, as they do when it is read alone: a last record whose quoted
// field never closes is closed at the file's end. A header that never ends
// throws HeaderNeverEnds. The target appears only when the merge
// succeeded. With replace false an existing targetfile is never replaced:
// the call fails instead, so a user's own file of that name is safe. With
// origins, where each merged record came from is noted there.
void concatcsv(const std::string& targetfile, const std::vector<std::string>& filelist,
               bool headerless = false, bool replace = false, RowOrigins* origins = nullptr);

// Reservoir sample of at most n data records, seeded afresh every call;
// header first unless headerless, records written with minimal quoting and
// CRLF. True when records were left out. An empty input in header mode
// raises cleaning::ValueError("Empty file."). With origins, the input's
// record of each sampled one is noted there (source 0).
bool subsample(const std::string& inputfile, const std::string& outputfile, long long n,
               bool headerless = false, RowOrigins* origins = nullptr);

// Drops ignored columns and rows with ignored labels, moves the target last
// and strips the four bad characters from attribute cells. Returns the
// header and the class texts in order of first appearance.
std::pair<std::vector<std::string>, std::vector<std::string>> preprocess(
    const std::string& inputcsvfile, const std::string& outputcsvfile, const std::string& target = "",
    bool headerless = false, const std::vector<std::string>& ignorecolumns = {},
    const std::vector<std::string>& ignorelabels = {});

}  // namespace tessaro::velmora::utils
