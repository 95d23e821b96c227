/*
 * Turns measurement results into report text. humanoutput has derive_learnability work on the
 * progression, then gathers record fields, slots and derived flags in one Lines buffer: first a
 * fixed block, then the lines that depend on the flags. class1humanoutput measures nothing and
 * works from the table's shape alone. Both return the text and leave writing it to the caller.
 */
#include "capacity/report.h"

#include <cmath>
#include <initializer_list>

#include "capacity/datameter.h"
#include "support/pyformat.h"

namespace tessaro::capacity {
namespace {

namespace pf = support::pyformat;

// Parts joined by one blank, as the report prints them.
class Lines {
 public:
  // Returns the object itself so that calls chain, one call to a line. An empty list gives a bare
  // newline, which makes the blank lines between sections.
  Lines& operator()(std::initializer_list<std::string> parts) {
    bool first = true;
    for (const auto& p : parts) {
      if (!first) text_ += ' ';
      text_ += p;
      first = false;
    }
    text_ += '\n';
    return *this;
  }
  std::string str() const { return text_; }

 private:
  std::string text_;
};

std::string f2(double x) { return pf::format_value(Json(x), ".2f"); }
std::string plain(const Json& v) { return pf::str(v); }

std::string progression_text(const Learnability& L) {
  if (!L.progression) return "Dataset too small";
  std::string s = "[";
  for (std::size_t i = 0; i < L.progression->size(); ++i) {
    if (i) s += ", ";
    s += std::to_string((*L.progression)[i]);
  }
  return s + "]";
}

}  // namespace

std::string humanoutput(const Progression& results) {
  const Learnability L = derive_learnability(results);
  const CapacityResult& R = *L.R;
  // Both run records must be present, since the training and heldout accuracies below are read
  // from them.
  const RFRunDict& rf = *R.sk_run_dict;
  const MLPRunDict& nn = *R.sk_run_dict_nn;

  // Decimals for the class shares, growing with the class count so that small shares still show: 2
  // classes give 2 + 0 = 2, 150 give 2 + 2 = 4, where a share of 1/150 prints as 0.6667%. Needs at
  // least one class.
  const int d = 2 + static_cast<int>(std::log(static_cast<double>(R.numclasses)) / std::log(10.0));
  std::string balance;
  for (std::size_t c = 0; c < R.classbalance.size(); ++c) {
    if (c) balance += ' ';
    balance += pf::float_repr(pf::round(100.0 * R.classbalance[c], d)) + "%";
  }
  const std::size_t used = L.attributes_used.size();
  // Yes when fewer than 10 attributes were used out of more than 10, or fewer than 5 of any
  // number: 7 of 20 gives Yes, 7 of 10 No, 4 of 4 Yes.
  const bool use_rank = (used < 10 && R.numfeats > 10) || used < 5;

  Lines out;
  // Slots 23, 24, 30 and 31 are option slots: an empty one arrives as the integer -1, which
  // get<double>() turns into -1.0 for f2, so its line is still printed.
  out({"Data:"})
     ({"Number of instances: " + std::to_string(R.numpoints)})
     ({"Number of attributes: " + std::to_string(R.numfeats)})
     ({"Number of classes: " + std::to_string(R.numclasses)})
     ({"Class balance: " + balance})
     ({})
     ({"Learnability:"})
     ({"Best guess accuracy: " + f2(pf::round(L.largest_share * 100.0, 2)) + "%"})
     ({"Capacity progression for an Ideal Machine Learner:", progression_text(L), "bits"})
     ({"Estimate Memory Equivalent Capacity for Decision Tree:", plain(R.slot(3)), "bits"})
     ({"Estimate Memory Equivalent Capacity for Random Forests:", plain(R.slot(23)), "bits"})
     ({"Estimated Memory Equivalent Capacity for Neural Networks:", plain(R.slot(6)), "bits"})
     ({"Estimated Capacity Utilized By a Trained Neural Network:", plain(R.slot(30)), "bits"})
     ({})
     ({"Percent of Data that Would Be Memorized..."})
     ({"using Decision Tree: " + f2(R.risk_clustering) + "%"})
     ({"using Random Forests: " + f2(R.RF_risk) + "%"})
     ({"using a Neural Network: " + f2(R.risk_NN) + "%"})
     ({})
     ({"Expected Generalization..."})
     ({"using Decision Tree: " + f2(R.G_clustering), "bits/bit"})
     ({"using Random Forests: " + f2(R.slot(24).get<double>()), "bits/bit"})
     ({"using a Neural Network: " + f2(R.slot(31).get<double>()), "bits/bit"})
     ({})
     ({"Estimated Accuracy on training data:"})
     ({"using Decision Tree: " + f2(100.0 * R.accuracy) + "%"})
     ({"using Random Forests: " + f2(100.0 * rf.train_accuracy) + "%"})
     ({"using a Neural Network: " + f2(100.0 * nn.train_accuracy) + "%"})
     ({"Estimated Accuracy on heldout data:"})
     ({"using Decision Tree: " + f2(100.0 * L.DT_test_acc) + "%"})
     ({"using Random Forests: " + f2(100.0 * rf.val_accuracy) + "%"})
     ({"using a Neural Network: " + f2(100.0 * nn.val_accuracy) + "%"})
     ({})
     ({"Recommendations:"})
     ({"Recommended Model:", "RF"})
     ({"Use Rank:", use_rank ? "Yes" : "No"});
  // The flags are tested independently, so several of these lines can appear together; the
  // data_sufficiency line is written whatever they say.
  if (L.try_dash_O) {
    out({"If Maximizing TPR of Minority Class is Desired Try -O <minority_class> with -f DT -rank or -f NN"});
  }
  if (L.balance_all) out({"If Maximizing TPR of All Classes is Desired try -balance with -f NN"});
  for (const auto& w : L.size_warnings) out({w});
  if (L.imbalanced) out({"Note: Classes are imbalanced. Collect more data to equalize class distribution."});
  out({L.data_sufficiency});
  if (L.dense) out({"Warning: Data has high information density. Expect varying results and increase --effort."});
  return out.str();
}

std::string class1humanoutput(const ConstTableRef& arr) {
  const auto rows = static_cast<double>(arr.rows());
  const auto cols = static_cast<double>(arr.cols());
  // The column count includes the class column and is also printed as the network capacity: 100
  // rows of 5 columns give 4 attributes, capacity 5 and 100 / 5 = 20.00. Both counts are doubles
  // so that the division keeps its fraction.
  const std::string per_bit = f2(rows / cols);
  Lines out;
  out({"Data:"})
     ({"Number of instances:", std::to_string(arr.rows())})
     ({"Number of attributes: ", std::to_string(arr.cols() - 1)})
     ({"Number of classes:", "1"})
     ({"Class balance: 100%"})
     ({})
     ({"Learnability:"})
     ({"Best guess accuracy: " + f2(100.0) + "%"})
     ({"Capacity progression (# of decision points):", "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]"})
     ({"Decision Tree:", "0", "parameters"})
     ({"Estimated Memory Equivalent Capacity for Neural Networks:", std::to_string(arr.cols()), "parameters"})
     ({})
     ({"Risk that model needs to overfit for 100% accuracy..."})
     ({"using Decision Tree: " + f2(0.0) + "%"})
     ({"using Neural Networks: " + f2(0.0) + "%"})
     ({})
     ({"Expected Generalization..."})
     ({"using Decision Tree: " + per_bit, "bits/bit"})
     ({"using a Neural Network: " + per_bit, "bits/bit"})
     ({})
     ({"Recommendations:"})
     ({"Warning: Machine Learning not recommended."});
  return out.str();
}

}  // namespace tessaro::capacity
