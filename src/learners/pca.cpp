/*
 * Fits principal components to a table and projects tables onto them. fit works in locals and
 * stores its results only after the last check, so a refused input leaves an earlier fit usable.
 * transform reads the stored mean, components and variances and changes none of them.
 */
#include "learners/pca.h"

#include <Eigen/SVD>
#include <stdexcept>
#include <string>

namespace tessaro::learners {

void PCA::fit(const Eigen::MatrixXd& X) {
  const Eigen::Index n = X.rows(), d = X.cols();
  if (n < 2) throw std::invalid_argument("PCA: at least 2 rows are needed, got " + std::to_string(n));
  if (d < 1) throw std::invalid_argument("PCA: no columns to fit");
  // The thin SVD yields min(n, d) singular values, so this bound keeps head() and leftCols() below
  // in range: 5 rows of 3 columns allow 1 to 3.
  if (n_components_ < 1 || n_components_ > std::min(n, d))
    throw std::invalid_argument("PCA: n_components " + std::to_string(n_components_) + " outside 1.." +
                                std::to_string(std::min(n, d)));
  if (!X.allFinite()) throw std::invalid_argument("PCA: input contains NaN or infinity");

  Eigen::VectorXd mean = X.colwise().mean().transpose();
  const Eigen::MatrixXd centred = X.rowwise() - mean.transpose();
  Eigen::BDCSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::MatrixXd& U = svd.matrixU();
  Eigen::MatrixXd V = svd.matrixV();
  const Eigen::VectorXd& s = svd.singularValues();

  // SVD signs are arbitrary; fix them so that in each column of U the entry
  // of largest magnitude (the first such on ties) is positive, and flip the
  // matching component with it. Saved models and predictors then agree
  // whichever SVD routine produced them.
  for (Eigen::Index j = 0; j < V.cols(); ++j) {
    Eigen::Index at = 0;
    U.col(j).cwiseAbs().maxCoeff(&at);
    if (U(at, j) < 0) V.col(j) = -V.col(j);
  }

  const Eigen::VectorXd variance = s.array().square() / static_cast<double>(n - 1);
  const double total = variance.sum();
  const Eigen::VectorXd kept = variance.head(n_components_);
  // Tested before anything is stored, since transform divides by the square root of these values
  // and a zero would turn scores into infinity or NaN.
  if (whiten_ && (kept.array() == 0.0).any())
    throw std::invalid_argument("PCA: cannot whiten a component of zero variance");

  mean_ = std::move(mean);
  components_ = V.leftCols(n_components_).transpose();
  explained_variance_ = kept;
  explained_variance_ratio_ = total > 0 ? Eigen::VectorXd(kept / total) : Eigen::VectorXd::Zero(n_components_);
}

Eigen::MatrixXd PCA::transform(const Eigen::MatrixXd& X) const {
  // A successful fit keeps at least one component over at least one column, so an empty matrix
  // means that no fit has succeeded yet.
  if (components_.size() == 0) throw std::logic_error("PCA: transform before fit");
  if (X.cols() != components_.cols())
    throw std::invalid_argument("PCA: " + std::to_string(X.cols()) + " columns given, " +
                                std::to_string(components_.cols()) + " fitted");
  Eigen::MatrixXd out = (X.rowwise() - mean_.transpose()) * components_.transpose();
  if (whiten_) out.array().rowwise() /= explained_variance_.array().sqrt().transpose();
  return out;
}

}  // namespace tessaro::learners
