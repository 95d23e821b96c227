#include "capacity/progression.h"

#include <algorithm>
#include <map>
#include <string>

#include "capacity/labels.h"
#include "capacity/modlog.h"
#include "support/rng.h"

namespace tessaro::capacity {
namespace {

// `wanted` row indices drawn with replacement, topped up until at most one
// duplicate is left: each round, the distinct rows drawn so far (ascending)
// followed by a fresh draw of the shortfall.
std::vector<int64_t> draw_rows(int64_t n, int64_t wanted) {
  auto& rng = support::rng::global();
  std::vector<int64_t> more = rng.randint(0, n, static_cast<std::size_t>(wanted));
  // The round's draw is `kept` then `more`; its distinct rows come from
  // merging the sorted fresh draw into the sorted kept ones, not from
  // sorting the whole draw again.
  std::vector<int64_t> kept, distinct, fresh;
  for (;;) {
    fresh = more;
    std::sort(fresh.begin(), fresh.end());
    distinct.resize(kept.size() + fresh.size());
    std::merge(kept.begin(), kept.end(), fresh.begin(), fresh.end(), distinct.begin());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const int64_t shortfall = wanted - static_cast<int64_t>(distinct.size());
    if (shortfall <= 1) {
      kept.insert(kept.end(), more.begin(), more.end());
      return kept;
    }
    more = rng.randint(0, n, static_cast<std::size_t>(shortfall));
    std::swap(kept, distinct);
  }
}

int64_t distinct_labels(const Table& t) {
  std::vector<double> v(t.col(t.cols() - 1).data(), t.col(t.cols() - 1).data() + t.rows());
  std::sort(v.begin(), v.end());
  return std::unique(v.begin(), v.end()) - v.begin();
}

}  // namespace

Progression multi_gen_prog_np(Table arr, int64_t numclasses) {
  support::rng::global().seed_(0);
  const Eigen::Index n = arr.rows();
  std::map<double, int64_t> per_class;
  for (Eigen::Index r = 0; r < n; ++r) ++per_class[arr(r, arr.cols() - 1)];
  int64_t minority = n;
  for (const auto& [label, count] : per_class) minority = std::min(minority, count);
  modlog::info("minority_instances: " + std::to_string(minority));

  MeasureOptions all;
  all.RWDT = all.post_training_NN = all.measure_RF = true;
  Progression results;
  if (minority < 100) {
    results.assign(5, std::nullopt);
    results.emplace_back(multiclasscapreq_np_fast(arr, numclasses, all));
    return results;
  }
  for (int tenths : {1, 2, 4, 5, 8}) {
    auto wanted = static_cast<int64_t>(static_cast<double>(tenths * n) / 10.0);
    std::vector<int64_t> rows = draw_rows(n, wanted);
    Table subset = take_rows(arr, rows);
    clean_labels(subset);
    // A subset can miss a small class; it is measured with the classes it
    // holds rather than failing on the whole table's count.
    results.emplace_back(multiclasscapreq_np_fast(subset, std::min(numclasses, distinct_labels(subset))));
  }
  clean_labels(arr);
  results.emplace_back(multiclasscapreq_np_fast(arr, numclasses, all));
  return results;
}

}  // namespace tessaro::capacity
