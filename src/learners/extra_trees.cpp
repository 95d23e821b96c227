#include "learners/extra_trees.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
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
  const double* x;  // column-major, n x d
  std::size_t n;
  int d;
  const std::vector<int>* y;
  int k;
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

// Grows one tree; owns the per-thread scratch so that a worker reuses it for
// every tree it builds. Each node costs O(rows in node x features tried).
class TreeBuilder {
 public:
  TreeBuilder(const Table& t, int max_features)
      : t_(t), max_features_(max_features), idx_(t.n), spill_idx_(t.n), lab_(t.n), spill_lab_(t.n),
        xf_(t.n), xbest_(t.n), constants_(t.d), is_const_(t.d), counts_(t.k), left_(t.k) {}

  Tree build(uint32_t seed) {
    RandomState rs(seed);
    Tree tree;
    tree.importance.assign(t_.d, 0.0);
    for (std::size_t i = 0; i < t_.n; ++i) {
      idx_[i] = static_cast<uint32_t>(i);
      lab_[i] = (*t_.y)[i];
    }
    // `parent` (-1 for the root) and `side` say which link to point here.
    struct Item { std::size_t start, end; int32_t parent; int side; int n_const; };
    std::vector<Item> stack{{0, t_.n, -1, 0, 0}};
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      auto link = [&](int32_t ref) { (it.parent < 0 ? tree.root : tree.splits[it.parent].child[it.side]) = ref; };

      std::fill(counts_.begin(), counts_.end(), 0);
      for (std::size_t i = it.start; i < it.end; ++i) ++counts_[lab_[i]];
      const double m = static_cast<double>(it.end - it.start);
      int present = 0, some_class = 0;
      double sumsq = 0;
      for (int c = 0; c < t_.k; ++c) {
        if (counts_[c] == 0) continue;
        ++present;
        some_class = c;
        sumsq += static_cast<double>(counts_[c]) * counts_[c];
      }
      if (present == 1) {
        link(~some_class);
        continue;
      }
      int n_const = it.n_const;
      Best s = find_split(it.start, it.end, n_const, rs);
      if (s.feature < 0) {  // every feature is constant here: rows cannot be told apart
        link(~static_cast<int32_t>(t_.k + tree.leaf_proba.size() / t_.k));
        for (int c = 0; c < t_.k; ++c) tree.leaf_proba.push_back(counts_[c] / m);
        continue;
      }
      tree.importance[s.feature] += s.proxy - sumsq / m;
      std::size_t mid = partition(it.start, it.end, s.threshold);
      const auto self = static_cast<int32_t>(tree.splits.size());
      link(self);
      tree.splits.push_back({s.threshold, s.feature, {0, 0}});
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
    for (std::size_t i = 0; i < cand_.size() && tried < max_features_; ++i) {
      std::size_t j = i + static_cast<std::size_t>(rs.interval(cand_.size() - 1 - i));
      std::swap(cand_[i], cand_[j]);
      const int f = cand_[i];
      const double* col = t_.x + static_cast<std::size_t>(f) * t_.n;
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (std::size_t r = start; r < end; ++r) {
        double v = col[idx_[r]];
        xf_[r] = v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (!(hi > lo)) {
        constants_[n_const + found++] = f;
        continue;
      }
      ++tried;
      const double thr = draw_threshold(lo, hi, rs);
      std::fill(left_.begin(), left_.end(), 0);
      for (std::size_t r = start; r < end; ++r) left_[lab_[r]] += xf_[r] <= thr;
      int64_t nl = 0;
      double sl = 0, sr = 0;
      for (int c = 0; c < t_.k; ++c) {
        nl += left_[c];
        sl += static_cast<double>(left_[c]) * left_[c];
        const double rc = static_cast<double>(counts_[c] - left_[c]);
        sr += rc * rc;
      }
      const double nr = static_cast<double>(end - start) - static_cast<double>(nl);
      const double proxy = sl / static_cast<double>(nl) + sr / nr;
      if (proxy > best.proxy) {
        best.feature = f;
        best.threshold = thr;
        best.proxy = proxy;
        std::swap(xf_, xbest_);
      }
    }
    n_const += found;
    return best;
  }

  // Moves the rows going left to the front of [start, end); returns the boundary.
  // Stable, so that row numbers stay ascending within every node and the
  // gathers from the table's columns run forward through memory.
  std::size_t partition(std::size_t start, std::size_t end, double thr) {
    std::size_t left = start, right = 0;
    for (std::size_t r = start; r < end; ++r) {
      if (xbest_[r] <= thr) {
        idx_[left] = idx_[r];
        lab_[left] = lab_[r];
        ++left;
      } else {
        spill_idx_[right] = idx_[r];
        spill_lab_[right] = lab_[r];
        ++right;
      }
    }
    std::copy_n(spill_idx_.begin(), right, idx_.begin() + left);
    std::copy_n(spill_lab_.begin(), right, lab_.begin() + left);
    return left;
  }

  const Table& t_;
  int max_features_;
  std::vector<uint32_t> idx_, spill_idx_;
  std::vector<int32_t> lab_, spill_lab_;
  std::vector<double> xf_, xbest_;
  std::vector<int> constants_;
  std::vector<char> is_const_;
  std::vector<int> cand_;
  std::vector<int64_t> counts_, left_;
};

constexpr std::size_t kBlock = 256;  // rows predicted together

struct BlockScratch {
  BlockScratch(int d, int k) : rows(kBlock * d), acc(kBlock * k), ref(kBlock), active(kBlock) {}
  std::vector<double> rows;     // the block, row-major
  std::vector<double> acc;      // summed class probabilities, row-major
  std::vector<int32_t> ref;     // each row's current link
  std::vector<uint32_t> active; // rows not yet at a leaf
};

// Adds one tree's leaf probabilities to the block's sums. The rows descend one
// level per pass: their node loads are independent, so the cache misses of
// deep trees overlap instead of queueing.
void add_tree(const Tree& t, std::size_t rn, int d, int k, BlockScratch& s) {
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
    double* acc = &s.acc[r * k];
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

// Runs job(i) for i in [0, items) on `threads` workers; each worker builds its
// own state with make_state(). The first failure is rethrown on the caller.
template <class MakeState, class Job>
void run_parallel(int threads, std::size_t items, MakeState make_state, Job job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors(threads);
  auto worker = [&](int w) {
    try {
      auto state = make_state();
      for (std::size_t i; (i = next.fetch_add(1)) < items;) job(state, i);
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

}  // namespace

struct ExtraTreesClassifier::Impl {
  ExtraTreesParams p;
  int n_features = 0;
  int n_classes = 0;
  std::vector<Tree> trees;
  std::vector<double> importances;
};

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

void ExtraTreesClassifier::fit(const Eigen::MatrixXd& X, const std::vector<int>& y) {
  if (!impl_) throw std::logic_error("extra trees: object was moved from");
  const ExtraTreesParams& p = impl_->p;
  const int k = labelled::check_training("extra trees", X, y);
  const auto n = static_cast<std::size_t>(X.rows());
  const int d = static_cast<int>(X.cols());
  if (n >= (std::size_t{1} << 30)) throw std::invalid_argument("extra trees: too many rows");
  if (p.n_estimators < 1) throw std::invalid_argument("extra trees: n_estimators must be at least 1");
  if (p.max_features > d)
    throw std::invalid_argument("extra trees: max_features " + std::to_string(p.max_features) +
                                " exceeds the " + std::to_string(d) + " features");

  const Table table{X.data(), n, d, &y, k};
  const int max_features = p.max_features > 0 ? p.max_features : default_max_features(d);

  // Seeds are drawn up front, one per tree, so that the forest depends on the
  // seed alone and not on which worker builds which tree.
  RandomState master(p.seed);
  std::vector<uint32_t> seeds(p.n_estimators);
  for (auto& s : seeds) s = static_cast<uint32_t>(master.randint(0, std::numeric_limits<int32_t>::max()));

  std::vector<Tree> trees(p.n_estimators);
  run_parallel(
      resolve_threads(p.n_threads, trees.size()), trees.size(),
      [&] { return TreeBuilder(table, max_features); },
      [&](TreeBuilder& b, std::size_t i) { trees[i] = b.build(seeds[i]); });

  // Lone-leaf trees carry no importance and are left out of the mean.
  std::vector<double> imp(d, 0.0);
  int splitting = 0;
  for (const Tree& t : trees) {
    if (t.splits.empty()) continue;
    ++splitting;
    for (int f = 0; f < d; ++f) imp[f] += t.importance[f];
  }
  double total = 0;
  for (double& v : imp) total += (v /= std::max(splitting, 1));
  if (total > 0)
    for (double& v : imp) v /= total;

  impl_->n_features = d;
  impl_->n_classes = table.k;
  impl_->trees = std::move(trees);
  impl_->importances = std::move(imp);
}

Eigen::MatrixXd ExtraTreesClassifier::predict_proba(const Eigen::MatrixXd& X) const {
  if (!impl_ || impl_->trees.empty()) throw std::logic_error("extra trees: predict before fit");
  const Impl& m = *impl_;
  if (X.cols() != m.n_features)
    throw std::invalid_argument("extra trees: " + std::to_string(X.cols()) + " features given, " +
                                std::to_string(m.n_features) + " fitted");
  const std::size_t n = static_cast<std::size_t>(X.rows());
  const int d = m.n_features, k = m.n_classes;
  Eigen::MatrixXd out(X.rows(), k);
  if (n == 0) return out;

  // Rows are handled in blocks copied to row-major order so that a block's
  // values and the top of each tree stay in cache while all trees are walked.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const int threads = n < 4 * kBlock ? 1 : resolve_threads(m.p.n_threads, blocks);
  run_parallel(
      threads, blocks, [&] { return BlockScratch(d, k); },
      [&](BlockScratch& s, std::size_t b) {
        const std::size_t r0 = b * kBlock, rn = std::min(kBlock, n - r0);
        for (std::size_t r = 0; r < rn; ++r)
          for (int f = 0; f < d; ++f) s.rows[r * d + f] = X(r0 + r, f);
        std::fill(s.acc.begin(), s.acc.end(), 0.0);
        for (const Tree& t : m.trees) add_tree(t, rn, d, k, s);
        const double nt = static_cast<double>(m.trees.size());
        for (std::size_t r = 0; r < rn; ++r)
          for (int c = 0; c < k; ++c) out(r0 + r, c) = s.acc[r * k + c] / nt;
      });
  return out;
}

std::vector<int> ExtraTreesClassifier::predict(const Eigen::MatrixXd& X) const {
  const Eigen::MatrixXd proba = predict_proba(X);
  std::vector<int> pred(proba.rows());
  for (Eigen::Index r = 0; r < proba.rows(); ++r) {
    Eigen::Index best = 0;  // first maximum wins ties
    for (Eigen::Index c = 1; c < proba.cols(); ++c)
      if (proba(r, c) > proba(r, best)) best = c;
    pred[r] = static_cast<int>(best);
  }
  return pred;
}

double ExtraTreesClassifier::score(const Eigen::MatrixXd& X, const std::vector<int>& y) const {
  return labelled::accuracy("extra trees", X.rows(), y, predict(X));
}

const std::vector<double>& ExtraTreesClassifier::feature_importances() const {
  if (!impl_) throw std::logic_error("extra trees: object was moved from");
  return impl_->importances;
}

int ExtraTreesClassifier::n_classes() const { return impl_ ? impl_->n_classes : 0; }

}  // namespace tessaro::learners
