#include "learners/extra_trees.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "learners/labelled.h"
#include "support/rng.h"

namespace tessaro::learners {
namespace {

using support::rng::RandomState;

// Fully grown trees on noise have about half as many splits as rows, so a
// forest of them dwarfs the table unless nodes are small: only splits are
// stored, packed in 20 bytes, and leaves live in their parents' links. A link
// >= 0 is a split's index; a negative link is ~code of a leaf, whose code is
// its class when it is pure, else n_classes + its number in leaf_proba.
struct __attribute__((packed, aligned(4))) Split {
  double threshold;  // rows with x[feature] <= threshold go left
  int32_t feature;
  int32_t child[2];  // left, right
};

static_assert(sizeof(Split) == 20);

struct Tree {
  int32_t root = 0;
  std::vector<Split> splits;
  std::vector<double> leaf_proba;  // n_classes values per mixed leaf
  std::vector<double> importance;  // per feature; sums to 1 unless the tree is a lone leaf
};

struct Table {
  const double* x;  // column-major, n x d, columns `stride` apart
  std::size_t stride;
  std::size_t n;
  int d;
  int k;
  // Row numbers grouped by class, ascending within each class, and the size
  // of each group: the first count[0] rows of `order` are class 0, and so on.
  std::vector<uint32_t> order;
  std::vector<int64_t> count;
};

int default_max_features(int d) {
  int m = static_cast<int>(std::sqrt(static_cast<double>(d)));
  while (static_cast<long>(m + 1) * (m + 1) <= d) ++m;
  while (m > 0 && static_cast<long>(m) * m > d) --m;
  return std::max(1, m);
}

// Uniform in [lo, hi), falling back to lo when rounding lands on hi, so that
// both children always receive rows.
double draw_threshold(double lo, double hi, RandomState& rs) {
  double u = rs.random_sample();
  double t = lo + u * (hi - lo);
  if (!std::isfinite(t)) t = lo * (1.0 - u) + hi * u;  // hi - lo overflowed
  if (!(t < hi)) t = lo;
  return t;
}

// Copies col[idx[i]] to out[i] for i < m and returns the least and greatest
// value. Two independent minimum/maximum chains keep the loads in flight.
std::pair<double, double> gather_range(const double* col, const uint32_t* idx, std::size_t m, double* out) {
  double lo0 = std::numeric_limits<double>::infinity(), hi0 = -lo0, lo1 = lo0, hi1 = hi0;
  std::size_t i = 0;
  for (; i + 2 <= m; i += 2) {
    const double v0 = col[idx[i]], v1 = col[idx[i + 1]];
    out[i] = v0;
    out[i + 1] = v1;
    lo0 = v0 < lo0 ? v0 : lo0;
    hi0 = v0 > hi0 ? v0 : hi0;
    lo1 = v1 < lo1 ? v1 : lo1;
    hi1 = v1 > hi1 ? v1 : hi1;
  }
  if (i < m) {
    const double v = col[idx[i]];
    out[i] = v;
    lo0 = v < lo0 ? v : lo0;
    hi0 = v > hi0 ? v : hi0;
  }
  return {std::min(lo0, lo1), std::max(hi0, hi1)};
}

// How many of v[0..m) are <= thr.
int64_t count_at_most(const double* v, std::size_t m, double thr) {
  int64_t c0 = 0, c1 = 0;
  std::size_t i = 0;
  for (; i + 2 <= m; i += 2) {
    c0 += v[i] <= thr;
    c1 += v[i + 1] <= thr;
  }
  if (i < m) c0 += v[i] <= thr;
  return c0 + c1;
}

// Grows one tree; owns the per-thread scratch so that a worker reuses it for
// every tree it builds. Each node costs O(rows in node x features tried).
// Rows stay grouped by class inside every node (the partition is stable), so
// a node's class counts, carried down from its parent's split, say where each
// class's rows lie and a split's counts per class are plain counts over runs.
class TreeBuilder {
 public:
  TreeBuilder(const Table& t, int max_features)
      : t_(t), max_features_(max_features), idx_(t.n), spill_idx_(t.n), xf_(t.n), xbest_(t.n),
        constants_(t.d), is_const_(t.d), counts_(t.k), left_(t.k), best_left_(t.k) {}

  // Grows the tree of generator seed `seed`. With `fitted` given, it also
  // writes there the class each training row gets from its leaf.
  Tree build(uint32_t seed, int32_t* fitted = nullptr) {
    RandomState rs(seed);
    const int k = t_.k;
    Tree tree;
    tree.importance.assign(t_.d, 0.0);
    std::copy(t_.order.begin(), t_.order.end(), idx_.begin());
    // `parent` (-1 for the root) and `side` say which link to point here.
    // Item i's class counts are pending_[i * k .. (i + 1) * k).
    struct Item { std::size_t start, end; int32_t parent; int side; int n_const; };
    std::vector<Item> stack{{0, t_.n, -1, 0, 0}};
    pending_.assign(t_.count.begin(), t_.count.end());
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      const std::size_t slot = stack.size();
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(slot * k), k, counts_.begin());
      auto link = [&](int32_t ref) { (it.parent < 0 ? tree.root : tree.splits[it.parent].child[it.side]) = ref; };
      auto label_rows = [&](int cls) {
        if (fitted)
          for (std::size_t r = it.start; r < it.end; ++r) fitted[idx_[r]] = cls;
      };

      const double m = static_cast<double>(it.end - it.start);
      int present = 0, some_class = 0, majority = 0;
      double sumsq = 0;
      for (int c = 0; c < k; ++c) {
        if (counts_[c] == 0) continue;
        ++present;
        some_class = c;
        if (counts_[c] > counts_[majority]) majority = c;
        sumsq += static_cast<double>(counts_[c]) * counts_[c];
      }
      if (present == 1) {
        link(~some_class);
        label_rows(some_class);
        continue;
      }
      int n_const = it.n_const;
      Best s = find_split(it.start, it.end, n_const, rs);
      if (s.feature < 0) {  // every feature is constant here: rows cannot be told apart
        link(~static_cast<int32_t>(k + tree.leaf_proba.size() / k));
        for (int c = 0; c < k; ++c) tree.leaf_proba.push_back(counts_[c] / m);
        label_rows(majority);
        continue;
      }
      tree.importance[s.feature] += s.proxy - sumsq / m;
      std::size_t mid = partition(it.start, it.end, s.threshold);
      const auto self = static_cast<int32_t>(tree.splits.size());
      link(self);
      tree.splits.push_back({s.threshold, s.feature, {0, 0}});
      pending_.resize((slot + 2) * k);
      for (int c = 0; c < k; ++c) {
        pending_[slot * k + c] = counts_[c] - best_left_[c];
        pending_[(slot + 1) * k + c] = best_left_[c];
      }
      stack.push_back({mid, it.end, self, 1, n_const});
      stack.push_back({it.start, mid, self, 0, n_const});
    }
    double total = 0;
    for (double v : tree.importance) total += v;
    if (total > 0)
      for (double& v : tree.importance) v /= total;
    tree.splits.shrink_to_fit();
    tree.leaf_proba.shrink_to_fit();
    return tree;
  }

 private:
  struct Best {
    int feature = -1;
    double threshold = 0;
    double proxy = -std::numeric_limits<double>::infinity();  // sum c^2/n over both children
  };

  // Draws features without replacement, skipping those known or found to be
  // constant in the node, until max_features usable ones were tried. Found
  // constants are appended to constants_[0..n_const) for the children: a
  // feature constant here stays constant below. Depth-first order keeps that
  // prefix intact for the right sibling, since deeper nodes write past it.
  Best find_split(std::size_t start, std::size_t end, int& n_const, RandomState& rs) {
    std::fill(is_const_.begin(), is_const_.end(), 0);
    for (int i = 0; i < n_const; ++i) is_const_[constants_[i]] = 1;
    cand_.clear();
    for (int f = 0; f < t_.d; ++f)
      if (!is_const_[f]) cand_.push_back(f);

    Best best;
    int tried = 0, found = 0;
    const std::size_t m = end - start;
    for (std::size_t i = 0; i < cand_.size() && tried < max_features_; ++i) {
      std::size_t j = i + static_cast<std::size_t>(rs.interval(cand_.size() - 1 - i));
      std::swap(cand_[i], cand_[j]);
      const int f = cand_[i];
      const double* col = t_.x + static_cast<std::size_t>(f) * t_.stride;
      const auto [lo, hi] = gather_range(col, &idx_[start], m, &xf_[start]);
      if (!(hi > lo)) {
        constants_[n_const + found++] = f;
        continue;
      }
      ++tried;
      const double thr = draw_threshold(lo, hi, rs);
      int64_t nl = 0;
      double sl = 0, sr = 0;
      std::size_t r = start;
      for (int c = 0; c < t_.k; ++c) {
        left_[c] = count_at_most(&xf_[r], static_cast<std::size_t>(counts_[c]), thr);
        r += static_cast<std::size_t>(counts_[c]);
        nl += left_[c];
        sl += static_cast<double>(left_[c]) * left_[c];
        const double rc = static_cast<double>(counts_[c] - left_[c]);
        sr += rc * rc;
      }
      const double nr = static_cast<double>(m) - static_cast<double>(nl);
      const double proxy = sl / static_cast<double>(nl) + sr / nr;
      if (proxy > best.proxy) {
        best.feature = f;
        best.threshold = thr;
        best.proxy = proxy;
        std::swap(xf_, xbest_);
        std::swap(left_, best_left_);
      }
    }
    n_const += found;
    return best;
  }

  // Moves the rows going left to the front of [start, end); returns the boundary.
  // Stable, so that rows stay grouped by class, and by ascending row number
  // within a class, in every node.
  std::size_t partition(std::size_t start, std::size_t end, double thr) {
    std::size_t left = start, right = 0;
    for (std::size_t r = start; r < end; ++r) {
      if (xbest_[r] <= thr) idx_[left++] = idx_[r];
      else spill_idx_[right++] = idx_[r];
    }
    std::copy_n(spill_idx_.begin(), right, idx_.begin() + left);
    return left;
  }

  const Table& t_;
  int max_features_;
  std::vector<uint32_t> idx_, spill_idx_;
  std::vector<double> xf_, xbest_;
  std::vector<int> constants_;
  std::vector<char> is_const_;
  std::vector<int> cand_;
  std::vector<int64_t> counts_, left_, best_left_, pending_;
};

constexpr std::size_t kBlock = 256;  // rows predicted together

struct BlockScratch {
  explicit BlockScratch(int d) : rows(kBlock * d), ref(kBlock), active(kBlock) {}
  std::vector<double> rows;     // the block, row-major
  std::vector<int32_t> ref;     // each row's current link
  std::vector<uint32_t> active; // rows not yet at a leaf
};

// Adds one tree's leaf probabilities to the block's sums (rn x k, row-major).
// The rows descend one level per pass: their node loads are independent, so
// the cache misses of deep trees overlap instead of queueing.
void add_tree(const Tree& t, std::size_t rn, int d, int k, BlockScratch& s, double* sums) {
  const Split* splits = t.splits.data();
  std::fill(s.ref.begin(), s.ref.begin() + rn, t.root);
  std::size_t active = t.root >= 0 ? rn : 0;
  for (std::size_t a = 0; a < active; ++a) s.active[a] = static_cast<uint32_t>(a);
  while (active > 0) {
    for (std::size_t a = 0; a < active;) {
      const uint32_t r = s.active[a];
      const Split& n = splits[s.ref[r]];
      const int32_t next = n.child[s.rows[r * d + n.feature] <= n.threshold ? 0 : 1];
      s.ref[r] = next;
      if (next < 0) s.active[a] = s.active[--active];
      else ++a;
    }
  }
  for (std::size_t r = 0; r < rn; ++r) {
    const int32_t code = ~s.ref[r];
    double* acc = sums + r * k;
    if (code < k) {
      acc[code] += 1.0;
    } else {
      const double* pr = &t.leaf_proba[static_cast<std::size_t>(code - k) * k];
      for (int c = 0; c < k; ++c) acc[c] += pr[c];
    }
  }
}

int resolve_threads(int requested, std::size_t work_items) {
  int n = requested;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 1;
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), std::max<std::size_t>(work_items, 1)));
}

// Runs job(w, i) for i in [0, items) on `threads` workers, w being the
// worker's number. The first failure is rethrown on the caller.
template <class Job>
void run_parallel(int threads, std::size_t items, Job job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(threads);
  auto worker = [&](int w) {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < items;) job(w, i);
    } catch (...) {
      errors[w] = std::current_exception();
      next.store(items);
    }
  };
  if (threads == 1) {
    worker(0);
  } else {
    std::vector<std::thread> pool;
    try {
      for (int w = 0; w < threads; ++w) pool.emplace_back(worker, w);
    } catch (...) {  // joinable threads must not be destroyed: stop and join them first
      next.store(items);
      for (auto& th : pool) th.join();
      throw;
    }
    for (auto& th : pool) th.join();
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// Adds the leaf probabilities of `trees`, tree after tree, to sums (one row of
// k per row of X). Rows are handled in blocks copied to row-major order so
// that a block's values and the top of each tree stay in cache while the
// trees are walked. The order of the additions does not depend on threads.
void add_trees(const std::vector<Tree>& trees, const ExtraTreesClassifier::Rows& X, int k, int requested_threads,
               std::vector<double>& sums) {
  const std::size_t n = static_cast<std::size_t>(X.rows());
  const int d = static_cast<int>(X.cols());
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const int threads = n < 4 * kBlock ? 1 : resolve_threads(requested_threads, blocks);
  std::vector<std::unique_ptr<BlockScratch>> scratch(threads);
  run_parallel(threads, blocks, [&](int w, std::size_t b) {
    if (!scratch[w]) scratch[w] = std::make_unique<BlockScratch>(d);
    BlockScratch& s = *scratch[w];
    const std::size_t r0 = b * kBlock, rn = std::min(kBlock, n - r0);
    for (std::size_t r = 0; r < rn; ++r)
      for (int f = 0; f < d; ++f) s.rows[r * d + f] = X(r0 + r, f);
    for (const Tree& t : trees) add_tree(t, rn, d, k, s, &sums[r0 * k]);
  });
}

// The class of highest mean probability per row, the first one on ties.
std::vector<int> first_maxima(const std::vector<double>& sums, std::size_t n, int k, double n_trees) {
  std::vector<int> pred(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double* acc = &sums[r * k];
    int best = 0;
    double top = acc[0] / n_trees;
    for (int c = 1; c < k; ++c) {
      const double v = acc[c] / n_trees;
      if (v > top) {
        top = v;
        best = c;
      }
    }
    pred[r] = best;
  }
  return pred;
}

}  // namespace

struct ExtraTreesClassifier::Impl {
  ExtraTreesParams p;
  int n_features = 0;
  int n_classes = 0;
  std::vector<Tree> trees;
  std::vector<double> importances;
  std::vector<int> fitted;

  void check_rows(const Rows& X) const {
    if (trees.empty()) throw std::logic_error("extra trees: predict before fit");
    if (X.cols() != n_features)
      throw std::invalid_argument("extra trees: " + std::to_string(X.cols()) + " features given, " +
                                  std::to_string(n_features) + " fitted");
  }

  std::vector<double> sums(const Rows& X) const {
    check_rows(X);
    std::vector<double> acc(static_cast<std::size_t>(X.rows()) * n_classes, 0.0);
    add_trees(trees, X, n_classes, p.n_threads, acc);
    return acc;
  }

  // Grows the forest. With `other` given, every few trees are walked by the
  // rows of `other`, their probabilities added to `other_sums`, and dropped.
  void grow(const Rows& X, const std::vector<int>& y, const Rows* other, std::vector<double>* other_sums);
};

void ExtraTreesClassifier::Impl::grow(const Rows& X, const std::vector<int>& y, const Rows* other,
                                      std::vector<double>* other_sums) {
  const int k = labelled::check_training("extra trees", X, y);
  const auto n = static_cast<std::size_t>(X.rows());
  const int d = static_cast<int>(X.cols());
  if (n >= (std::size_t{1} << 30)) throw std::invalid_argument("extra trees: too many rows");
  if (p.n_estimators < 1) throw std::invalid_argument("extra trees: n_estimators must be at least 1");
  if (p.max_features > d)
    throw std::invalid_argument("extra trees: max_features " + std::to_string(p.max_features) +
                                " exceeds the " + std::to_string(d) + " features");
  if (other && other->cols() != d)
    throw std::invalid_argument("extra trees: " + std::to_string(other->cols()) + " features given, " +
                                std::to_string(d) + " fitted");

  Table table{X.data(), static_cast<std::size_t>(X.outerStride()), n, d, k, std::vector<uint32_t>(n), std::vector<int64_t>(k, 0)};
  for (int c : y) ++table.count[c];
  std::vector<int64_t> next(k, 0);
  for (int c = 1; c < k; ++c) next[c] = next[c - 1] + table.count[c - 1];
  for (std::size_t i = 0; i < n; ++i) table.order[next[y[i]]++] = static_cast<uint32_t>(i);
  const int max_features = p.max_features > 0 ? p.max_features : default_max_features(d);

  // Seeds are drawn up front, one per tree, so that the forest depends on the
  // seed alone and not on which worker builds which tree.
  RandomState master(p.seed);
  const auto n_trees = static_cast<std::size_t>(p.n_estimators);
  std::vector<uint32_t> seeds(n_trees);
  for (auto& s : seeds) s = static_cast<uint32_t>(master.randint(0, std::numeric_limits<int32_t>::max()));

  const int threads = resolve_threads(p.n_threads, n_trees);
  std::vector<std::unique_ptr<TreeBuilder>> builders(threads);
  std::vector<int32_t> fitted_rows(n);
  std::vector<double> imp(d, 0.0);
  int splitting = 0;
  std::vector<Tree> kept;
  if (other) other_sums->assign(static_cast<std::size_t>(other->rows()) * k, 0.0);
  const std::size_t round = other ? 2 * static_cast<std::size_t>(threads) : n_trees;
  for (std::size_t first = 0; first < n_trees; first += round) {
    std::vector<Tree> batch(std::min(round, n_trees - first));
    run_parallel(threads, batch.size(), [&](int w, std::size_t i) {
      if (!builders[w]) builders[w] = std::make_unique<TreeBuilder>(table, max_features);
      const std::size_t t = first + i;
      batch[i] = builders[w]->build(seeds[t], t == 0 ? fitted_rows.data() : nullptr);
    });
    // Lone-leaf trees carry no importance and are left out of the mean.
    for (const Tree& t : batch) {
      if (t.splits.empty()) continue;
      ++splitting;
      for (int f = 0; f < d; ++f) imp[f] += t.importance[f];
    }
    if (other) {
      add_trees(batch, *other, k, p.n_threads, *other_sums);
    } else {
      for (Tree& t : batch) kept.push_back(std::move(t));
    }
  }
  double total = 0;
  for (double& v : imp) total += (v /= std::max(splitting, 1));
  if (total > 0)
    for (double& v : imp) v /= total;

  n_features = d;
  n_classes = k;
  trees = std::move(kept);
  importances = std::move(imp);
  fitted.assign(fitted_rows.begin(), fitted_rows.end());
}

ExtraTreesClassifier::ExtraTreesClassifier(ExtraTreesParams p) : impl_(new Impl) { impl_->p = p; }
ExtraTreesClassifier::~ExtraTreesClassifier() { delete impl_; }
ExtraTreesClassifier::ExtraTreesClassifier(ExtraTreesClassifier&& o) noexcept : impl_(o.impl_) {
  o.impl_ = nullptr;
}
ExtraTreesClassifier& ExtraTreesClassifier::operator=(ExtraTreesClassifier&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = o.impl_;
    o.impl_ = nullptr;
  }
  return *this;
}

void ExtraTreesClassifier::fit(const Rows& X, const std::vector<int>& y) {
  if (!impl_) throw std::logic_error("extra trees: object was moved from");
  impl_->grow(X, y, nullptr, nullptr);
}

std::vector<int> ExtraTreesClassifier::fit_predict(const Rows& X, const std::vector<int>& y, const Rows& other) {
  if (!impl_) throw std::logic_error("extra trees: object was moved from");
  std::vector<double> sums;
  impl_->grow(X, y, &other, &sums);
  return first_maxima(sums, static_cast<std::size_t>(other.rows()), impl_->n_classes, impl_->p.n_estimators);
}

Eigen::MatrixXd ExtraTreesClassifier::predict_proba(const Rows& X) const {
  if (!impl_) throw std::logic_error("extra trees: predict before fit");
  const std::vector<double> sums = impl_->sums(X);
  const int k = impl_->n_classes;
  const double nt = static_cast<double>(impl_->trees.size());
  Eigen::MatrixXd out(X.rows(), k);
  for (Eigen::Index r = 0; r < X.rows(); ++r)
    for (int c = 0; c < k; ++c) out(r, c) = sums[static_cast<std::size_t>(r) * k + c] / nt;
  return out;
}

std::vector<int> ExtraTreesClassifier::predict(const Rows& X) const {
  if (!impl_) throw std::logic_error("extra trees: predict before fit");
  return first_maxima(impl_->sums(X), static_cast<std::size_t>(X.rows()), impl_->n_classes,
                      static_cast<double>(impl_->trees.size()));
}

double ExtraTreesClassifier::score(const Rows& X, const std::vector<int>& y) const {
  return labelled::accuracy("extra trees", X.rows(), y, predict(X));
}

const std::vector<int>& ExtraTreesClassifier::fitted_predictions() const {
  if (!impl_ || impl_->fitted.empty()) throw std::logic_error("extra trees: predict before fit");
  return impl_->fitted;
}

const std::vector<double>& ExtraTreesClassifier::feature_importances() const {
  if (!impl_) throw std::logic_error("extra trees: object was moved from");
  return impl_->importances;
}

int ExtraTreesClassifier::n_classes() const { return impl_ ? impl_->n_classes : 0; }

}  // namespace tessaro::learners
