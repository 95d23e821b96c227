// Row sums against numpy's own sum(axis=1), bit for bit, on random tables
// of 1 to 300 columns whose values span many magnitudes.
#include "support/npsum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/fs.h"
#include "support/subprocess.h"

namespace {

using tessaro::support::npsum::row_sums;

constexpr int kMaxCols = 300;
constexpr std::size_t kRows = 12;

// Values of both signs from 1e-12 to 1e12, with a share of whole numbers,
// one-decimal numbers (as tables hold them) and zeros of both signs.
double draw(std::mt19937_64& g) {
  const uint64_t bits = g();
  const double unit = static_cast<double>(bits >> 11) * 0x1.0p-53;
  const double sign = (bits & 1) ? -1.0 : 1.0;
  switch ((bits >> 1) % 8) {
    case 0: return sign * std::floor(unit * 1000.0);
    case 1: return sign * std::round(unit * 100.0) / 10.0;
    case 2: return (bits >> 4) % 2 ? 0.0 : -0.0;
    default: return sign * unit * std::pow(10.0, static_cast<double>(static_cast<int>((bits >> 4) % 25) - 12));
  }
}

TEST(RowSums, MatchNumpyBitForBit) {
  tessaro::support::fs::ScratchDir dir("npsum");
  std::mt19937_64 g(20261216);
  // Tables of every width up to kMaxCols, and two tall ones that span
  // several blocks of rows; each written C-ordered, its shape in a list.
  std::vector<std::pair<std::size_t, std::size_t>> shapes;
  for (int d = 1; d <= kMaxCols; ++d) shapes.emplace_back(kRows, static_cast<std::size_t>(d));
  shapes.emplace_back(700, 13);
  shapes.emplace_back(600, 150);
  std::vector<std::vector<double>> tables;
  {
    std::ofstream out(dir.path() + "/tables.bin", std::ios::binary);
    std::ofstream list(dir.path() + "/shapes.txt");
    for (const auto& [rows, d] : shapes) {
      std::vector<double> t(rows * d);
      for (double& v : t) v = draw(g);
      out.write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size() * sizeof(double)));
      list << rows << " " << d << "\n";
      tables.push_back(std::move(t));
    }
  }
  // The builder sums a view that leaves out the class column; numpy sums it
  // as it sums a contiguous copy, which the script checks as well.
  const std::string script =
      "import numpy as np\n"
      "data = np.fromfile('tables.bin', dtype=np.float64)\n"
      "out, at = [], 0\n"
      "for line in open('shapes.txt'):\n"
      "    rows, d = map(int, line.split())\n"
      "    t = data[at:at + rows * d].reshape(rows, d)\n"
      "    at += t.size\n"
      "    s = t.sum(axis=1)\n"
      "    wide = np.concatenate((t, np.ones((rows, 1))), axis=1)\n"
      "    assert (wide[:, :-1].sum(axis=1).view(np.uint64) == s.view(np.uint64)).all()\n"
      "    out.append(s)\n"
      "np.concatenate(out).tofile('sums.bin')\n";
  tessaro::support::subprocess::Options o;
  o.cwd = dir.path();
  o.timeout_seconds = 600;
  auto r = tessaro::support::subprocess::run({"/usr/bin/python3", "-c", script}, o);
  ASSERT_EQ(r.status, 0) << r.err;

  std::ifstream in(dir.path() + "/sums.bin", std::ios::binary);
  int failures = 0;
  for (std::size_t k = 0; k < shapes.size() && failures < 5; ++k) {
    const auto [rows, d] = shapes[k];
    std::vector<double> expected(rows);
    in.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(rows * sizeof(double)));
    ASSERT_TRUE(in) << "short numpy output at table " << k;
    // The same table column-major, as the tools hold tables.
    const auto& t = tables[k];
    std::vector<std::vector<double>> cols(d, std::vector<double>(rows));
    std::vector<const double*> ptrs;
    for (std::size_t c = 0; c < d; ++c) {
      for (std::size_t row = 0; row < rows; ++row) cols[c][row] = t[row * d + c];
      ptrs.push_back(cols[c].data());
    }
    const std::vector<double> got = row_sums(ptrs, rows);
    for (std::size_t row = 0; row < rows; ++row) {
      if (std::memcmp(&got[row], &expected[row], sizeof(double)) != 0) {
        ADD_FAILURE() << rows << " x " << d << ", row " << row << ": " << got[row] << " vs numpy " << expected[row];
        ++failures;
        break;
      }
    }
  }
}

TEST(RowSums, NoColumnsGiveZeros) {
  EXPECT_EQ(row_sums({}, 3), (std::vector<double>{0.0, 0.0, 0.0}));
}

}  // namespace
