// The clean table as the tools read and rewrite it: a headerless CSV of
// numbers, read whole into a matrix and replaced whole, never half-written.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "capacity/capacity.h"
#include "support/fs.h"

namespace tessaro::tools::table_io {

// Throws std::runtime_error naming the row and column of a bad cell.
capacity::Table read_table(const std::string& path);

// Replaces `path` with the table (one line per row, cells in the shortest
// text that reads back, "1.0") through a temporary file and a rename,
// without holding the whole text in memory.
void write_table(const std::string& path, const capacity::Table& t);

// The same table written out in full but not yet put in place: commit() it,
// alone or with other outputs (support::fs::CommitTogether).
std::unique_ptr<support::fs::OutputFile> written_table(const std::string& path, const capacity::Table& t);

// The listed columns of t, in that order (repeats allowed).
capacity::Table columns(const capacity::Table& t, const std::vector<Eigen::Index>& cols);

}  // namespace tessaro::tools::table_io
