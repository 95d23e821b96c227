/*
 * Converts the capacity record to and from a JSON array whose positions are the slot numbers.
 * slot() decides the value and kind of one position, to_json() lines the slots up, and from_json()
 * checks the shape and fills the fields back in by the same numbers. A field that moves must
 * therefore move in both slot() and from_json(). Options that are off travel as the integer -1,
 * and the run records travel as nested objects keyed by name.
 */
#include "capacity/result.h"

#include <stdexcept>
#include <string>

namespace tessaro::capacity {
namespace {

// Whole numbers must stay JSON integers and reals must stay reals even when
// their value is whole (1.0), so every slot is built with an explicit kind.
Json real(double x) { return Json(static_cast<double>(x)); }
Json integer(int64_t x) { return Json(static_cast<int64_t>(x)); }

// Starting from Json::array() makes an empty vector come out as [], where a default Json would be
// null and as_reals would reject it on reading.
Json reals(const std::vector<double>& v) {
  Json a = Json::array();
  for (double x : v) a.push_back(real(x));
  return a;
}
Json integers(const std::vector<int64_t>& v) {
  Json a = Json::array();
  for (int64_t x : v) a.push_back(integer(x));
  return a;
}

// Must stay an integer, because is_off tests the kind as well as the value. An integer option
// cannot hold a measured -1, which would read back as empty.
const Json kOff = Json(static_cast<int64_t>(-1));

template <class T, class F>
Json optional_slot(const std::optional<T>& v, F&& to) {
  return v ? to(*v) : kOff;
}

// Gives shape errors one exception type and prefix; being noreturn, it lets the readers below go
// straight on after a failed check.
[[noreturn]] void bad(const std::string& what) {
  throw std::invalid_argument("capacity record: " + what);
}

// Integers are accepted too, so 3 reads as 3.0; null, booleans and strings throw.
double as_real(const Json& v, const char* what) {
  if (!v.is_number()) bad(std::string(what) + " is not a number");
  return v.get<double>();
}
// A real is cut toward zero, 7.9 to 7, and must fit int64_t.
int64_t as_int(const Json& v, const char* what) {
  if (!v.is_number()) bad(std::string(what) + " is not a number");
  return v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
}
std::vector<double> as_reals(const Json& v, const char* what) {
  if (!v.is_array()) bad(std::string(what) + " is not a list");
  std::vector<double> out;
  for (const auto& x : v) out.push_back(as_real(x, what));
  return out;
}
std::vector<int64_t> as_ints(const Json& v, const char* what) {
  if (!v.is_array()) bad(std::string(what) + " is not a list");
  std::vector<int64_t> out;
  for (const auto& x : v) out.push_back(as_int(x, what));
  return out;
}
// An option slot is off when it holds the integer -1 (a measured real -1.0
// stays a measurement).
bool is_off(const Json& v) { return v.is_number_integer() && v.get<int64_t>() == -1; }

// Returns a reference into v, so v must outlive its use.
const Json& key(const Json& v, const char* k) {
  if (!v.is_object() || !v.contains(k)) bad(std::string("run record lacks ") + k);
  return v.at(k);
}

}  // namespace

Json MeasuredMEC::to_json() const {
  // The JSON kind carries the floored flag, as no slot holds it separately: floored bits write
  // 1.0, a measured 12 writes 12.
  return floored ? real(bits) : integer(static_cast<int64_t>(bits));
}

MeasuredMEC MeasuredMEC::from_json(const Json& v) {
  MeasuredMEC m;
  m.bits = as_real(v, "capacity");
  // 1.0 reads back as floored and 1 as measured, though bits is 1.0 for both.
  m.floored = v.is_number_float();
  return m;
}

// ordered_json keeps insertion order, so these assignments fix the order of the keys in the
// output; the forest's extra key comes after them.
Json RunRecord::base_json() const {
  Json d = Json::object();
  d["true_generalization"] = real(true_generalization);
  d["train_n_correct"] = integer(train_n_correct);
  d["val_n_correct"] = integer(val_n_correct);
  d["train_accuracy"] = real(train_accuracy);
  d["val_accuracy"] = real(val_accuracy);
  return d;
}

// Looks keys up by name, so their order is free and extra keys are ignored, but a missing one
// throws.
void RunRecord::read_base(const Json& v) {
  true_generalization = as_real(key(v, "true_generalization"), "true_generalization");
  train_n_correct = as_int(key(v, "train_n_correct"), "train_n_correct");
  val_n_correct = as_int(key(v, "val_n_correct"), "val_n_correct");
  train_accuracy = as_real(key(v, "train_accuracy"), "train_accuracy");
  val_accuracy = as_real(key(v, "val_accuracy"), "val_accuracy");
}

Json RFRunDict::to_json() const {
  Json d = base_json();
  d["features_importance"] = reals(features_importance);
  return d;
}

RFRunDict RFRunDict::from_json(const Json& v) {
  RFRunDict d;
  d.read_base(v);
  d.features_importance = as_reals(key(v, "features_importance"), "features_importance");
  return d;
}

Json MLPRunDict::to_json() const { return base_json(); }

MLPRunDict MLPRunDict::from_json(const Json& v) {
  MLPRunDict d;
  d.read_base(v);
  return d;
}

Json CapacityResult::slot(int i) const {
  switch (i) {
    case 0: return integer(numfeats);
    case 1: return integer(numpoints);
    case 2: return reals(classbalance);
    case 3: return integer(changes);
    case 4: return real(risk_clustering);
    case 5: return integer(numclasses);
    case 6: return integer(capacity);
    case 7: return real(G_clustering);
    case 8: return real(bestguess);
    case 9: return real(G_best_NN);
    case 10: return real(chancetoguess);
    case 11: return integers(num_of_each_class);
    case 12: return real(risk_NN);
    case 13: return real(collisions);
    case 14: return Json(false);
    case 15: return real(non_majority_collisions);
    case 16: return real(accuracy);
    case 17: return real(ncorrect);
    case 18: return Json(nullptr);
    case 19: return reals(TPR_per_class);
    case 20: return reals(num_corrects_per_class);
    case 21: return real(H);
    case 22: return reals(param_count_per_class);
    // From here empty options become kOff: an empty RF_MEC gives -1, one holding 40 gives 40.
    case 23: return optional_slot(RF_MEC, integer);
    case 24: return optional_slot(RF_gen, real);
    case 25: return real(RF_risk);
    case 26: return kOff;
    case 27: return optional_slot(RWDT_MEC, integer);
    case 28: return optional_slot(RWDT_Risk, real);
    case 29: return optional_slot(RWDT_Gen, real);
    case 30: return optional_slot(post_training_capacity, [](const MeasuredMEC& m) { return m.to_json(); });
    case 31: return optional_slot(post_training_G_best_NN, real);
    case 32: return integer(expcuts);
    case 33: return kOff;
    case 34: return kOff;
    case 35: return optional_slot(sk_run_dict, [](const RFRunDict& d) { return d.to_json(); });
    case 36: return optional_slot(sk_run_dict_nn, [](const MLPRunDict& d) { return d.to_json(); });
    case 37: return optional_slot(RWDT_acc, real);
    default: throw std::out_of_range("capacity record has no slot " + std::to_string(i));
  }
}

Json CapacityResult::to_json() const {
  Json a = Json::array();
  // push_back adds a list slot as one nested element, so array index and slot number stay equal.
  for (int i = 0; i < kSlots; ++i) a.push_back(slot(i));
  return a;
}

CapacityResult CapacityResult::from_json(const Json& v) {
  // The exact length is checked first because indexing a const JSON array does no bounds check.
  if (!v.is_array() || v.size() != static_cast<std::size_t>(kSlots)) {
    bad("expected a list of 38 slots");
  }
  CapacityResult r;
  r.numfeats = as_int(v[0], "numfeats");
  r.numpoints = as_int(v[1], "numpoints");
  r.classbalance = as_reals(v[2], "classbalance");
  r.changes = as_int(v[3], "changes");
  r.risk_clustering = as_real(v[4], "risk_clustering");
  r.numclasses = as_int(v[5], "numclasses");
  r.capacity = as_int(v[6], "capacity");
  r.G_clustering = as_real(v[7], "G_clustering");
  r.bestguess = as_real(v[8], "bestguess");
  r.G_best_NN = as_real(v[9], "G_best_NN");
  r.chancetoguess = as_real(v[10], "chancetoguess");
  r.num_of_each_class = as_ints(v[11], "num_of_each_class");
  r.risk_NN = as_real(v[12], "risk_NN");
  r.collisions = as_real(v[13], "collisions");
  // Slot 14 is passed over, as are 18, 26, 33 and 34 further down: they hold constants that slot()
  // writes again, so whatever stands there is ignored.
  r.non_majority_collisions = as_real(v[15], "non_majority_collisions");
  r.accuracy = as_real(v[16], "accuracy");
  r.ncorrect = as_real(v[17], "ncorrect");
  r.TPR_per_class = as_reals(v[19], "TPR_per_class");
  r.num_corrects_per_class = as_reals(v[20], "num_corrects_per_class");
  r.H = as_real(v[21], "H");
  r.param_count_per_class = as_reals(v[22], "param_count_per_class");
  // The off test has to come first, since as_int would take -1 as a number and leave the option
  // holding it.
  if (!is_off(v[23])) r.RF_MEC = as_int(v[23], "RF_MEC");
  if (!is_off(v[24])) r.RF_gen = as_real(v[24], "RF_gen");
  // Has no off state: without a measurement the field's default of 100.0 is what gets written and
  // read.
  r.RF_risk = as_real(v[25], "RF_risk");
  if (!is_off(v[27])) r.RWDT_MEC = as_int(v[27], "RWDT_MEC");
  if (!is_off(v[28])) r.RWDT_Risk = as_real(v[28], "RWDT_Risk");
  if (!is_off(v[29])) r.RWDT_Gen = as_real(v[29], "RWDT_Gen");
  if (!is_off(v[30])) r.post_training_capacity = MeasuredMEC::from_json(v[30]);
  if (!is_off(v[31])) r.post_training_G_best_NN = as_real(v[31], "post_training_G_best_NN");
  r.expcuts = as_int(v[32], "expcuts");
  // Only the integer -1 means off. A null here goes on to read_base and throws for the lacking
  // true_generalization.
  if (!is_off(v[35])) r.sk_run_dict = RFRunDict::from_json(v[35]);
  if (!is_off(v[36])) r.sk_run_dict_nn = MLPRunDict::from_json(v[36]);
  if (!is_off(v[37])) r.RWDT_acc = as_real(v[37], "RWDT_acc");
  return r;
}

}  // namespace tessaro::capacity
