/*
 * Re-codes, projects and balances tables whose last column is the class. The main path measures
 * the training table, replaces columns of very large values by rank codes, records the codes in
 * the model state and re-codes the validation table through that state, which must therefore hold
 * the new mappings first. It then fits projections of growing size on the training attributes and
 * keeps the one with the lowest measured risk, provided it beats the unprojected table. Sorting
 * and balancing are separate steps that return new tables and leave their input unchanged.
 */
#include "network/preprocess.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "capacity/capacity.h"
#include "core/logging.h"
#include "learners/pca.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "support/interrupt.h"

namespace tessaro::network {
namespace {

using core::vlmstate::Value;
using core::vlmstate::VLMModel;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Mapping n.data as a column-major matrix makes the assignment reorder the row-major table into
// column after column. from_numeric relies on the same layout, so the two must change together.
support::csv::NumericTable to_numeric(const Table& t) {
  support::csv::NumericTable n;
  n.rows = static_cast<std::size_t>(t.rows());
  n.cols = static_cast<std::size_t>(t.cols());
  n.data.resize(n.rows * n.cols);
  Eigen::Map<Eigen::MatrixXd>(n.data.data(), t.rows(), t.cols()) = t;
  return n;
}

Table from_numeric(support::csv::NumericTable& n) {
  return Eigen::Map<Eigen::MatrixXd>(n.data.data(), static_cast<Eigen::Index>(n.rows),
                                     static_cast<Eigen::Index>(n.cols));
}

// Row i of attributes must belong to row i of labelled, since the labels are copied over by
// position.
Table with_labels(const Eigen::MatrixXd& attributes, const Table& labelled) {
  Table out(attributes.rows(), attributes.cols() + 1);
  out.leftCols(attributes.cols()) = attributes;
  out.col(attributes.cols()) = labelled.col(labelled.cols() - 1);
  return out;
}

core::vlmstate::PcaFacts facts_of(const learners::PCA& pca) {
  core::vlmstate::PcaFacts f;
  f.mean.assign(pca.mean().data(), pca.mean().data() + pca.mean().size());
  for (Eigen::Index r = 0; r < pca.components().rows(); ++r) {
    // The copy puts the row's values next to each other, which the pointer range below needs;
    // inside a column-major matrix they would be spread out.
    const Eigen::VectorXd row = pca.components().row(r);
    f.components.emplace_back(row.data(), row.data() + row.size());
  }
  f.n_components = pca.n_components();
  f.whiten = pca.whiten();
  f.explained_variance.assign(pca.explained_variance().data(),
                              pca.explained_variance().data() + pca.explained_variance().size());
  return f;
}

}  // namespace

capacity::CapacityResult measure(Table& t, int64_t n_classes) {
  // The measurement reads column-major tables.
  Eigen::MatrixXd copy = t;
  capacity::CapacityResult r = capacity::multiclasscapreq_np_fast(copy, n_classes);
  // Only the class column is taken back; the attributes of t stay as they were.
  t.col(t.cols() - 1) = copy.col(copy.cols() - 1);
  return r;
}

// A code is the position among the sorted distinct values: {70000, 5, 70000} gives the codes {1,
// 0, 1} and the mapping 5.0 -> 0, 70000.0 -> 1.
std::pair<std::vector<double>, Value> columnnorm(const std::vector<double>& column) {
  std::vector<double> unique_labels = column;
  std::sort(unique_labels.begin(), unique_labels.end());
  unique_labels.erase(std::unique(unique_labels.begin(), unique_labels.end()), unique_labels.end());
  Value mappings = Value::object();
  for (std::size_t i = 0; i < unique_labels.size(); ++i) {
    mappings[support::pyformat::float_repr(unique_labels[i])] = static_cast<int64_t>(i);
  }
  std::vector<double> listy;
  listy.reserve(column.size());
  for (double v : column) {
    listy.push_back(static_cast<double>(std::lower_bound(unique_labels.begin(), unique_labels.end(), v) -
                                        unique_labels.begin()));
  }
  return {std::move(listy), std::move(mappings)};
}

void normalize(Table& data_arr, VLMModel& vlmstate) {
  Value list_of_cols = Value::array(), mappings = Value::array();
  for (Eigen::Index i = 0; i < data_arr.cols(); ++i) {
    // The row count is tested first because maxCoeff needs at least one value. The negated
    // comparison also skips a column whose maximum comes out as NaN. A maximum of 65535 leaves the
    // column alone, 65536 re-codes it.
    if (data_arr.rows() == 0 || !(data_arr.col(i).maxCoeff() >= kRecodeThreshold)) continue;
    std::vector<double> col(static_cast<std::size_t>(data_arr.rows()));
    Eigen::Map<Eigen::VectorXd>(col.data(), data_arr.rows()) = data_arr.col(i);
    auto [normcol, mapping] = columnnorm(col);
    mappings.push_back(std::move(mapping));
    data_arr.col(i) = Eigen::Map<const Eigen::VectorXd>(normcol.data(), data_arr.rows());
    // Entry k here belongs to entry k of mappings, so both lists must grow in the same iteration.
    list_of_cols.push_back(static_cast<int64_t>(i));
  }
  vlmstate.NormalizedColumns(std::move(list_of_cols), std::move(mappings));
  vlmstate.save();
}

Table sort(const Table& data_arr) {
  const Eigen::Index d = data_arr.cols() - 1;
  const Eigen::VectorXd energies = data_arr.leftCols(d).rowwise().sum();
  std::vector<Eigen::Index> order(static_cast<std::size_t>(data_arr.rows()));
  std::iota(order.begin(), order.end(), 0);
  // Stable, so rows of equal energy keep their input order: energies 4, 2, 2 give the order 1, 2,
  // 0.
  std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return energies[a] < energies[b]; });
  Table out(data_arr.rows(), data_arr.cols());
  for (std::size_t i = 0; i < order.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = data_arr.row(order[i]);
  return out;
}

PreprocessResult preprocess(Table& train_tensor, Table val_tensor, VLMModel& vlm, int64_t n_classes) {
  const capacity::CapacityResult results = measure(train_tensor, n_classes);
  const int64_t d = train_tensor.cols() - 1;
  if (d < 1) throw std::invalid_argument("preprocess: the training table has no attribute columns");
  const Eigen::Index n = train_tensor.rows();
  PreprocessResult out;
  // A capacity of 130 with 8 attributes gives 16.25, cut to 16.
  out.m = static_cast<int64_t>(std::trunc(static_cast<double>(results.capacity) / static_cast<double>(d)));
  const bool try_pca = d > out.m && n > 10;
  const double pca_since = now_seconds();

  normalize(train_tensor, vlm);
  support::csv::NumericTable val = to_numeric(val_tensor);
  val_tensor = from_numeric(vlm.Normalize(val));

  std::optional<learners::PCA> chosen;
  int64_t correct_m = d;
  if (try_pca) {
    double minNNrisk = results.risk_NN;
    const Eigen::MatrixXd attributes = train_tensor.leftCols(d);
    // With m = 0 the range is empty and no projection is tried. With d = 20, m = 3 and enough
    // rows, sizes 3 to 17 are tried: 18 reaches d - 2 and ends the loop before the limit of 30
    // does.
    for (int64_t m_i = out.m; m_i < 10 * out.m; ++m_i) {
      if (m_i >= d - 2 || m_i >= n) break;
      support::interrupt::stop_point();
      learners::PCA pca(static_cast<int>(m_i));
      Table transarr = with_labels(pca.fit_transform(attributes), train_tensor);
      const double nnrisk = measure(transarr, n_classes).risk_NN;
      // Strict, so at equal risk the smaller projection stays. The projected table is moved out at
      // once, which saves transforming the training rows again.
      if (nnrisk < minNNrisk) {
        minNNrisk = nnrisk;
        chosen = pca;
        out.train = std::move(transarr);
        correct_m = m_i;
      }
    }
  }
  if (chosen) {
    out.do_pca = true;
    // The validation rows only pass through the projection fitted on the training rows; they have
    // no part in fitting or choosing it.
    out.val = with_labels(chosen->transform(val_tensor.leftCols(d)), val_tensor);
    vlm.addPCA(facts_of(*chosen));
  } else {
    // The training table belongs to the caller and is copied, while val_tensor is this function's
    // own and can be moved.
    out.train = train_tensor;
    out.val = std::move(val_tensor);
    vlm.removePCA();
  }
  out.preprocess_time_elapsed = now_seconds() - pca_since;
  TESSARO_LOG("root", core::logging::INFO, "Dimensionality after Automatic Preprocessing: " + std::to_string(correct_m));
  return out;
}

Table balance(const Table& arr, int64_t n_classes) {
  const Eigen::Index label = arr.cols() - 1;
  std::vector<std::vector<Eigen::Index>> indices_of_each_class(static_cast<std::size_t>(n_classes));
  for (Eigen::Index r = 0; r < arr.rows(); ++r) {
    const double v = arr(r, label);
    // The range and whole-number tests must precede the cast to an index. A row that fails them
    // joins no class and is absent from a reduced table.
    if (v >= 0 && v < static_cast<double>(n_classes) && v == std::trunc(v)) {
      indices_of_each_class[static_cast<std::size_t>(v)].push_back(r);
    }
  }
  // Counts of 5 and 3 lead to 3 rows per class, 6 in all. A class without rows makes minority 0,
  // and the reduced table is then empty.
  std::size_t minority = std::numeric_limits<std::size_t>::max(), majority = 0;
  for (const auto& rows : indices_of_each_class) {
    minority = std::min(minority, rows.size());
    majority = std::max(majority, rows.size());
  }
  if (majority <= minority) return arr;

  auto& rng = support::rng::global();
  Table reduced(static_cast<Eigen::Index>(minority) * n_classes, arr.cols());
  Eigen::Index at = 0;
  for (auto rows : indices_of_each_class) {
    // A class with more rows than minority has at least one, so size() - 1 cannot wrap. Classes
    // already at that count draw nothing.
    if (rows.size() != minority) {
      // A permutation of the class's rows, as numpy permutes a copy.
      for (std::size_t i = rows.size() - 1; i > 0; --i) std::swap(rows[i], rows[rng.interval(i)]);
    }
    for (std::size_t i = 0; i < minority; ++i) reduced.row(at++) = arr.row(rows[i]);
  }
  // Until here the rows stand grouped by class.
  shuffle_rows(reduced);
  return reduced;
}

}  // namespace tessaro::network
