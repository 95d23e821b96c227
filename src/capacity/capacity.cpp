#include "capacity/capacity.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "capacity/modlog.h"
#include "support/exits.h"
#include "support/npsum.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "support/scratch.h"

namespace tessaro::capacity {
namespace {

// Python's ceil of a float to an int, for the finite values the formulas give.
int64_t ceil_int(double x) { return static_cast<int64_t>(std::ceil(x)); }

// log2 as the measurement defines it: a quotient of natural logarithms, whose
// rounding the ceilings must see (log2(2^29) lands just above 29).
double log2q(double x) { return std::log(x) / std::log(2.0); }

// Tallies the majority-per-energy classifier one energy group at a time, so
// the measurement can score groups as it walks them without keeping the
// whole energy-by-class matrix.
class CollisionTally {
 public:
  explicit CollisionTally(std::size_t k) : off_majority_(k, 0.0) {}

  // counts: the group's dense row of k counts; present[0 .. n_present): the
  // classes whose count is not 0. Returns the group's majority class (lowest
  // index on a tie).
  std::size_t add_group(const double* counts, const std::size_t* present, std::size_t n_present) {
    std::size_t majority = 0;
    double top = counts[0];
    double total = 0.0;
    for (std::size_t i = 0; i < n_present; ++i) {
      const std::size_t c = present[i];
      total += counts[c];
      if (counts[c] > top || (counts[c] == top && c < majority)) {
        top = counts[c];
        majority = c;
      }
    }
    for (std::size_t i = 0; i < n_present; ++i)
      if (present[i] != majority) off_majority_[present[i]] += counts[present[i]];
    if (n_present > 1) {
      collisions_ += total;
      non_majority_ += total - top;
    }
    return majority;
  }

  Collisions finish(const std::vector<double>& num_of_each_class) const {
    const std::size_t k = off_majority_.size();
    if (num_of_each_class.size() != k && num_of_each_class.size() != 1) {
      throw std::invalid_argument("count_collisions: " + std::to_string(num_of_each_class.size()) +
                                  " class counts for " + std::to_string(k) + " classes");
    }
    Collisions r;
    r.num_collisions = collisions_;
    r.non_majority_collisions = non_majority_;
    for (std::size_t c = 0; c < k; ++c) {
      double n = num_of_each_class.size() == 1 ? num_of_each_class[0] : num_of_each_class[c];
      double correct = n - off_majority_[c];
      r.num_corrects_per_class.push_back(correct);
      r.TPR_per_class.push_back(correct / n);
    }
    return r;
  }

 private:
  std::vector<double> off_majority_;
  double collisions_ = 0.0;
  double non_majority_ = 0.0;
};

// Distinct labels ascending and their counts.
struct Labels {
  std::vector<double> values;
  std::vector<int64_t> counts;
};

// Reads the class column; index[r] gets the class number of row r.
Labels read_labels(const Eigen::Ref<const Eigen::VectorXd>& col, int32_t* index) {
  Labels l;
  const Eigen::Index n = col.size();
  // Tables usually label their classes 0, 1, 2, ...: small whole labels are
  // counted straight into slots, and a row's slot becomes its class once the
  // slots in use are numbered. Any other label sends the column the long way.
  constexpr int32_t kSlots = 1024;
  int64_t slot_count[kSlots] = {};
  Eigen::Index r = 0;
  for (; r < n; ++r) {
    const double v = col[r];
    if (!(v >= 0.0 && v < kSlots)) break;
    const auto s = static_cast<int32_t>(v);
    if (s != v) break;
    index[r] = s;
    ++slot_count[s];
  }
  if (r == n) {
    int32_t class_of[kSlots];
    for (int32_t s = 0; s < kSlots; ++s) {
      if (slot_count[s] == 0) continue;
      class_of[s] = static_cast<int32_t>(l.values.size());
      l.values.push_back(s);
      l.counts.push_back(slot_count[s]);
    }
    if (!l.values.empty() && l.values.back() + 1 != static_cast<double>(l.values.size()))
      for (r = 0; r < n; ++r) index[r] = class_of[index[r]];
    return l;
  }

  // Tables have few classes: a small sorted set finds them in one pass
  // without sorting the whole column; many distinct values fall back to it.
  constexpr std::size_t kSmallSet = 4096;
  bool many = false;
  for (r = 0; r < n && !many; ++r) {
    const double v = col[r];
    if (std::isnan(v)) throw std::invalid_argument("capacity: a class label is not a number");
    auto it = std::lower_bound(l.values.begin(), l.values.end(), v);
    if (it != l.values.end() && *it == v) continue;
    if (l.values.size() == kSmallSet) {
      many = true;
    } else {
      l.values.insert(it, v);
    }
  }
  if (many) {
    l.values.assign(col.data(), col.data() + n);
    for (double v : l.values)
      if (std::isnan(v)) throw std::invalid_argument("capacity: a class label is not a number");
    std::sort(l.values.begin(), l.values.end());
    l.values.erase(std::unique(l.values.begin(), l.values.end()), l.values.end());
  }
  l.counts.assign(l.values.size(), 0);
  for (r = 0; r < n; ++r) {
    auto it = std::lower_bound(l.values.begin(), l.values.end(), col[r]);
    auto j = static_cast<int32_t>(it - l.values.begin());
    index[r] = j;
    ++l.counts[static_cast<std::size_t>(j)];
  }
  return l;
}

bool is_zero_based(const std::vector<double>& values) {
  for (std::size_t j = 0; j < values.size(); ++j)
    if (values[j] != static_cast<double>(j)) return false;
  return true;
}

std::vector<int> energy_columns(const MeasureOptions& o, Eigen::Index cols) {
  std::vector<int> collist;
  if (o.collist) {
    collist = *o.collist;
    for (int c : collist)
      if (c < 0 || c >= cols)
        throw std::invalid_argument("capacity: column " + std::to_string(c) +
                                    " is outside the table");
  } else {
    for (int c = 0; c + 1 < cols; ++c) collist.push_back(c);
  }
  return collist;
}

struct Thresholds {
  int64_t changes = 0;
  std::vector<double> param_count_per_class;
  Collisions collisions;
};

// The energies' sort key: ascending keys are descending energies, and equal
// energies (-0.0 and +0.0 too) have equal keys. NaN is refused before.
inline uint64_t descending_key(double e) {
  e += 0.0;  // -0.0 becomes +0.0
  uint64_t bits;
  std::memcpy(&bits, &e, sizeof bits);
  constexpr uint64_t kSign = uint64_t{1} << 63;
  return (bits & kSign) ? bits : ~(bits | kSign);
}

// The sort below works on 11-bit digits of the keys.
constexpr int kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;

// The per-row working arrays of one measurement, and the sort's spare copy
// of them and its digit counts, in one arena.
struct RowArrays {
  explicit RowArrays(std::size_t rows)
      : n(rows),
        arena(support::scratch::Arena::room(
            rows * 2 * (sizeof(double) + sizeof(int32_t)) + kDigits * kBuckets * sizeof(std::size_t), 5)),
        energy(arena.take<double>(rows)),
        cls(arena.take<int32_t>(rows)),
        energy_spare(arena.take<double>(rows)),
        cls_spare(arena.take<int32_t>(rows)),
        digit_counts(arena.take<std::size_t>(kDigits * kBuckets)) {}

  std::size_t n;
  support::scratch::Arena arena;
  double* energy;
  int32_t* cls;
  double* energy_spare;
  int32_t* cls_spare;
  std::size_t* digit_counts;
};

// Sorts the energies from the highest down, each row's class moving with its
// energy: a least-significant-digit radix sort of the keys less the smallest
// key, skipping the digits every key shares. Rows of equal energy end up
// side by side in no particular order.
void sort_descending(RowArrays& a) {
  const std::size_t n = a.n;
  if (n < 2) return;
  uint64_t lo = descending_key(a.energy[0]), hi = lo;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t key = descending_key(a.energy[i]);
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  int digits = 0;
  while (digits < kDigits && (hi - lo) >> (kDigitBits * digits) != 0) ++digits;
  if (digits == 0) return;

  std::size_t* count = a.digit_counts;
  std::fill(count, count + digits * kBuckets, 0);
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t key = descending_key(a.energy[i]) - lo;
    for (int d = 0; d < digits; ++d, key >>= kDigitBits) ++count[d * kBuckets + (key & (kBuckets - 1))];
  }
  for (int d = 0; d < digits; ++d) {
    std::size_t* offset = count + d * kBuckets;
    const int shift = kDigitBits * d;
    auto bucket = [&](double e) { return ((descending_key(e) - lo) >> shift) & (kBuckets - 1); };
    if (offset[bucket(a.energy[0])] == n) continue;
    std::size_t total = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) total += std::exchange(offset[b], total);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t to = offset[bucket(a.energy[i])]++;
      a.energy_spare[to] = a.energy[i];
      a.cls_spare[to] = a.cls[i];
    }
    std::swap(a.energy, a.energy_spare);
    std::swap(a.cls, a.cls_spare);
  }
}

// Walks the energy groups from the highest energy down: the class changes
// between neighbouring groups and the collisions inside them. Sorts the
// rows first; no allocation per row.
Thresholds walk_energies(RowArrays& rows, std::size_t k, const std::vector<double>& num_of_each_class) {
  sort_descending(rows);
  const double* energy = rows.energy;
  const int32_t* cls = rows.cls;
  const std::size_t n = rows.n;

  modlog::info("Getting naive capacity.");
  Thresholds t;
  t.param_count_per_class.assign(k, 0.0);
  CollisionTally tally(k);
  std::vector<double> counts(k, 0.0);
  std::vector<std::size_t> present(k);
  bool have_previous = false;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t majority;
    std::size_t end = i + 1;
    if (end == n || energy[end] != energy[i]) {
      // A row of its own is its group's majority and collides with nothing.
      majority = static_cast<std::size_t>(cls[i]);
    } else {
      std::size_t n_present = 0;
      for (end = i; end < n && energy[end] == energy[i]; ++end) {
        const auto c = static_cast<std::size_t>(cls[end]);
        if (counts[c] == 0.0) present[n_present++] = c;
        counts[c] += 1.0;
      }
      majority = tally.add_group(counts.data(), present.data(), n_present);
      for (std::size_t j = 0; j < n_present; ++j) counts[present[j]] = 0.0;
    }
    if (have_previous && previous != majority) {
      ++t.changes;
      t.param_count_per_class[majority] += 1.0;
    }
    previous = majority;
    have_previous = true;
    i = end;
  }
  modlog::info("Counting collisions.");
  t.collisions = tally.finish(num_of_each_class);
  return t;
}

double chance_to_guess(int64_t expcuts, int64_t absmaxcuts, int64_t capacity) {
  // Any failure of the power (no cuts to compare with, overflow, a power
  // that underflows to 0) leaves the figure at 0.0.
  if (absmaxcuts == 0) return 0.0;
  double base = (static_cast<double>(expcuts) / static_cast<double>(absmaxcuts)) * 2.0;
  auto exponent = static_cast<double>(ceil_int(0.95 * static_cast<double>(capacity)));
  double power = std::pow(base, exponent);
  if (!std::isfinite(power) || power == 0.0) return 0.0;
  return 100.0 / power;
}


}  // namespace

Collisions count_collisions(const Eigen::MatrixXd& energy_class_counter,
                            const std::vector<double>& num_of_each_class) {
  const auto k = static_cast<std::size_t>(energy_class_counter.cols());
  CollisionTally tally(k);
  std::vector<double> row(k);
  std::vector<std::size_t> present;
  for (Eigen::Index e = 0; e < energy_class_counter.rows(); ++e) {
    present.clear();
    for (std::size_t c = 0; c < k; ++c) {
      row[c] = energy_class_counter(e, static_cast<Eigen::Index>(c));
      if (row[c] != 0.0) present.push_back(c);
    }
    if (k > 0) tally.add_group(row.data(), present.data(), present.size());
  }
  return tally.finish(num_of_each_class);
}

CapacityResult multiclasscapreq_np_fast(TableRef arr, int64_t numclasses,
                                        const MeasureOptions& options) {
  const Eigen::Index n = arr.rows();
  const Eigen::Index m = arr.cols();
  if (m < 1 || n < 1) throw std::invalid_argument("capacity: the table has no rows or no columns");
  std::vector<int> collist = energy_columns(options, m);

  // Released once the walk is done, before any learner runs.
  std::optional<RowArrays> rows;
  rows.emplace(static_cast<std::size_t>(n));
  Labels labels = read_labels(arr.col(m - 1), rows->cls);
  const std::size_t k = labels.values.size();
  if (numclasses < 2 || static_cast<int64_t>(k) < 2) {
    throw std::invalid_argument("capacity: the table needs at least two classes");
  }
  if (static_cast<int64_t>(k) != numclasses) {
    throw std::invalid_argument("capacity: the table has " + std::to_string(k) +
                                " distinct labels, but " + std::to_string(numclasses) +
                                " classes were given");
  }
  if (!is_zero_based(labels.values)) {
    modlog::info("Remapping labels inside multiclasscapreq_np_fast.");
    for (Eigen::Index r = 0; r < n; ++r) arr(r, m - 1) = rows->cls[r];
  }

  CapacityResult res;
  res.numpoints = n;
  res.numfeats = m - 1;
  res.numclasses = numclasses;
  res.num_of_each_class = labels.counts;
  const double nd = static_cast<double>(n);
  double H = 0.0;
  for (int64_t count : labels.counts) {
    double p = static_cast<double>(count) / nd;
    res.classbalance.push_back(p);
    H += p * (std::log(p) / std::log(2.0));
  }
  res.H = -1.0 * H;

  std::vector<const double*> energy_cols;
  for (int c : collist) energy_cols.push_back(arr.col(c).data());
  support::npsum::row_sums(energy_cols, rows->n, rows->energy);
  for (std::size_t r = 0; r < rows->n; ++r)
    if (std::isnan(rows->energy[r])) throw std::invalid_argument("capacity: a row's energy is not a number");

  support::rng::global().seed_(0);

  std::vector<double> class_counts(labels.counts.begin(), labels.counts.end());
  Thresholds t = walk_energies(*rows, k, class_counts);
  rows.reset();
  res.changes = t.changes;
  res.param_count_per_class = t.param_count_per_class;
  res.collisions = t.collisions.num_collisions;
  res.non_majority_collisions = t.collisions.non_majority_collisions;
  res.TPR_per_class = t.collisions.TPR_per_class;
  res.num_corrects_per_class = t.collisions.num_corrects_per_class;
  const double nmc = res.non_majority_collisions;
  res.ncorrect = nd - nmc;
  res.accuracy = (nd - nmc) / nd;

  double gini = 0.0;
  for (double p : res.classbalance) gini += p * (1.0 - p);
  const double rows_per_random_change = 1.0 / gini;
  const double clusters = static_cast<double>(res.changes + 1);
  const double maxclusters = nd / rows_per_random_change;
  res.expcuts = ceil_int(log2q(clusters + nmc));
  const int64_t absmaxcuts = ceil_int(log2q(maxclusters));
  res.bestguess = (static_cast<double>(*std::max_element(labels.counts.begin(), labels.counts.end())) / nd) * 100.0;

  const int64_t d = res.numfeats;
  const int64_t kk = numclasses;
  int64_t capacity, worstcap;
  if (kk > 2) {
    capacity = res.expcuts == 1 ? (d + 1) * kk : res.expcuts * (d + 1) + (res.expcuts + 1) * kk;
    worstcap = absmaxcuts * (d + 1) + (absmaxcuts + 1) * kk;
  } else {
    capacity = res.expcuts == 1 ? d + 1 : res.expcuts * (d + 1) + res.expcuts + 1;
    worstcap = absmaxcuts * (d + 1) + absmaxcuts + 1;
  }
  res.capacity = capacity;
  res.G_best_NN = (nd / static_cast<double>(capacity)) * res.H;
  const double G_worst_NN = (nd / static_cast<double>(worstcap)) * res.H;
  res.risk_NN = std::min((100.0 * G_worst_NN) / res.G_best_NN, 100.0);

  // The perceptron trains on one core beside the forests and the re-measure,
  // which use the others; their log lines wait until it is done, so that
  // the log reads in the order of a serial run. Its error, if any, is the
  // one reported, as if the rest had not run.
  std::future<std::tuple<MeasuredMEC, double, MLPRunDict>> perceptron;
  if (options.post_training_NN) {
    modlog::info("Measuring the capacity used by a trained perceptron.");
    PerceptronMeasurement nn(arr, static_cast<int>(res.expcuts));
    perceptron = std::async(std::launch::async, [nn = std::move(nn)]() mutable { return nn.run(); });
  }
  modlog::Hold rest_of_log;
  std::exception_ptr rest_failed;
  double RF_gen = -1.0, random_RF_gen = -1.0;
  try {
    res.G_clustering = ((nd - nmc) / std::max(static_cast<double>(res.changes), 1.0)) * res.H;
    res.risk_clustering = (100.0 * (rows_per_random_change * res.H)) / res.G_clustering;

    if (options.measure_RF) {
      modlog::info("Measuring the capacity used by a random forest.");
      auto [mec, run] = measure_for_RF(arr);
      res.RF_MEC = static_cast<int64_t>(mec.bits);
      res.sk_run_dict = run;
      RF_gen = nd / mec.bits;
      res.RF_gen = RF_gen;
      auto random_mec =
          measure_for_RF_consuming(generate_random_data_of_same_classbalance(arr, res.classbalance)).first;
      random_RF_gen = nd / random_mec.bits;
    }

    if (options.RWDT) {
      RWDTResult w = RWDT_measure(arr, numclasses);
      res.RWDT_MEC = w.RWDT_MEC;
      res.RWDT_Risk = w.RWDT_Risk;
      res.RWDT_Gen = w.RWDT_Gen;
      res.RWDT_acc = w.RWDT_acc;
    }
  } catch (...) {
    rest_failed = std::current_exception();
  }
  if (perceptron.valid()) {
    auto [mec, gen, run] = perceptron.get();
    res.post_training_capacity = mec;
    res.post_training_G_best_NN = gen;
    res.sk_run_dict_nn = run;
  }
  rest_of_log.release();
  if (rest_failed) std::rethrow_exception(rest_failed);

  res.RF_risk = support::pyformat::round((random_RF_gen / RF_gen) * 100.0, 2);
  res.chancetoguess = chance_to_guess(res.expcuts, absmaxcuts, capacity);
  return res;
}

Table take_rows(const ConstTableRef& arr, const std::vector<Eigen::Index>& rows) {
  Table out(static_cast<Eigen::Index>(rows.size()), arr.cols());
  for (Eigen::Index c = 0; c < arr.cols(); ++c) {
    const auto from = arr.col(c);
    double* to = out.col(c).data();
    for (std::size_t i = 0; i < rows.size(); ++i) to[i] = from[rows[i]];
  }
  return out;
}

std::pair<Table, Table> safe_class_split(const ConstTableRef& arr, double j) {
  support::rng::global().seed_(0);
  if (arr.cols() < 1) throw std::invalid_argument("safe_class_split: the table has no columns");
  auto [train, val] = class_split_rows(arr.col(arr.cols() - 1), j);
  return {take_rows(arr, train), take_rows(arr, val)};
}

std::pair<std::vector<Eigen::Index>, std::vector<Eigen::Index>> class_split_rows(
    const Eigen::Ref<const Eigen::VectorXd>& labels, double j) {
  return class_split_rows(labels, j, support::rng::global());
}

std::pair<std::vector<Eigen::Index>, std::vector<Eigen::Index>> class_split_rows(
    const Eigen::Ref<const Eigen::VectorXd>& labels, double j, support::rng::RandomState& rng) {
  rng.seed_(0);
  const Eigen::Index n = labels.size();
  if (!std::isfinite(j)) throw std::invalid_argument("safe_class_split: the training share is not a finite number");
  const double train_size = j * 0.1;

  // Stable by position within a class, so each class's rows start in table order.
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  order.erase(std::remove_if(order.begin(), order.end(), [&](Eigen::Index r) { return std::isnan(labels[r]); }),
              order.end());
  std::stable_sort(order.begin(), order.end(),
                   [&](Eigen::Index a, Eigen::Index b) { return labels[a] < labels[b]; });

  std::vector<Eigen::Index> train, val;
  std::vector<Eigen::Index> cls;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t end = i;
    while (end < order.size() && labels[order[end]] == labels[order[i]]) ++end;
    cls.assign(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(end));
    rng.shuffle(cls);
    const double share = train_size * static_cast<double>(cls.size());
    // int() of the share; a share beyond any row count puts the whole class in training.
    std::size_t train_end = share >= static_cast<double>(cls.size())
                                ? cls.size()
                                : static_cast<std::size_t>(std::max(1.0, std::trunc(share)));
    train_end = std::max<std::size_t>(1, train_end);
    train.insert(train.end(), cls.begin(), cls.begin() + static_cast<std::ptrdiff_t>(train_end));
    val.insert(val.end(), cls.begin() + static_cast<std::ptrdiff_t>(train_end), cls.end());
    i = end;
  }
  return {std::move(train), std::move(val)};
}

double RF_MEC_given_sk_DT_MEC(double sk_DT_MEC) {
  const auto n = static_cast<int64_t>(std::trunc(sk_DT_MEC + 2));
  double H = 0.0;
  for (int64_t c = 1; c < n; ++c) H += 1.0 / static_cast<double>(c);
  return sk_DT_MEC * H;
}

Table generate_random_data_of_same_classbalance(const ConstTableRef& arr,
                                                const std::vector<double>& classbalance) {
  auto& rng = support::rng::global();
  const Eigen::Index n = arr.rows(), w = arr.cols();
  Table out(n, w + 1);
  // The uniform block is drawn row by row (C order), then the labels.
  for (Eigen::Index r = 0; r < n; ++r)
    for (Eigen::Index c = 0; c < w; ++c) out(r, c) = rng.random_sample();
  std::vector<int64_t> labels =
      rng.choice(static_cast<int64_t>(classbalance.size()), static_cast<std::size_t>(n), classbalance);
  for (Eigen::Index r = 0; r < n; ++r) out(r, w) = static_cast<double>(labels[static_cast<std::size_t>(r)]);
  return out;
}

RWDTResult RWDT_measure(const ConstTableRef& arr, int64_t numclasses) {
  const Eigen::Index n = arr.rows();
  const Eigen::Index label = arr.cols() - 1;
  std::vector<double> weights;
  Table pair(n, 2);
  pair.col(1) = arr.col(label);
  for (Eigen::Index c = 0; c < label; ++c) {
    pair.col(0) = arr.col(c);
    pair.col(1) = arr.col(label);  // the measurement may have renumbered it
    CapacityResult one = multiclasscapreq_np_fast(pair, numclasses);
    weights.push_back((100.0 - one.risk_clustering) / 100.0);
  }
  std::vector<const double*> attributes;
  for (Eigen::Index c = 0; c < label; ++c) attributes.push_back(arr.col(c).data());
  const std::vector<double> weighted_energy =
      support::npsum::weighted_row_sums(attributes, weights, static_cast<std::size_t>(n));
  Table weighted(n, 2);
  weighted.col(0) = Eigen::Map<const Eigen::VectorXd>(weighted_energy.data(), n);
  weighted.col(1) = arr.col(label);
  CapacityResult again = multiclasscapreq_np_fast(weighted, numclasses);
  return {again.changes, again.risk_clustering, again.G_clustering, again.accuracy};
}

void eprint(const std::string& text) {
  std::string line = text + "\n";
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

void help() {
  eprint("Usage:");
  eprint(std::string(program_invocation_name) + "<preprocessed_data_file_name> [-report] [-log]");
  eprint("Calculates capacity measurements on a number-only, headerless, binary-target class in "
         "right-most column CSV file. Input is stdin. Input is stdin. Output is stdout");
  eprint("NOT IMPLEMENTED -report report measurements to server");
  throw support::ToolExit(-1);
}

}  // namespace tessaro::capacity
