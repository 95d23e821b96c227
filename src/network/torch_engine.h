// The tensor library's side of priming: one network, its two tables, its
// optimiser and its kept weights, as the priming loop drives them. The
// tensor library costs about a second to load, so it lives in a plug-in
// (libtessaro_torch.so) that engine() opens with dlopen at first use; this
// header names no torch type, and nothing but the plug-in links torch.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/network.h"

namespace tessaro::network::torch_engine {

enum class Optimizer { Adam, SGD };
enum class Which { Train, Val };

// Row-major 32-bit table: `rows` rows of `cols` values, the class index
// (a whole number held as a float) in the last column.
struct FloatTable {
  std::vector<float> values;
  int64_t rows = 0, cols = 0;
  float at(int64_t r, int64_t c) const { return values[static_cast<std::size_t>(r * cols + c)]; }
  float label(int64_t r) const { return at(r, cols - 1); }
};

class Engine {
 public:
  virtual ~Engine() = default;

  // "cuda:0" when the library sees a usable GPU, else "cpu".
  virtual std::string device() const = 0;
  // Seeds the library's own generator (the Xavier draws).
  virtual void manual_seed(uint64_t seed) = 0;

  // The loaded network (ogmodel): its parameters as 32-bit floats, on the
  // device. The loss follows its last layer: binary cross-entropy on the
  // raw output for one output, cross-entropy otherwise; each batch loss is
  // the batch mean.
  virtual void load(const Network& net) = 0;
  // The two tables; on the device when on_device is set and they fit. False
  // when a copy to the device ran out of memory (the tables that did not
  // fit stay in host memory, and the device's cache is emptied).
  virtual bool set_tables(const FloatTable& train, const FloatTable& val, bool on_device) = 0;

  // Xavier-uniform weights (gain 1) for the loaded network's first linear
  // layer and, in a three-stage network, its third; biases stay.
  virtual void reinitialize() = 0;
  // A fresh start: the trained network becomes a deep copy of the loaded
  // one, with a new optimiser over its parameters (no momentum, library
  // defaults otherwise).
  virtual void start(Optimizer kind, double lr) = 0;

  // The learning rate of the optimiser's only parameter group.
  virtual double lr() const = 0;
  virtual void set_lr(double lr) = 0;

  // Training or evaluation mode of the trained network.
  virtual void train(bool on) = 0;
  // One mini-batch step on the training rows at `positions` (zero_grad,
  // forward, loss, backward, optimiser step); the batch loss. `correct`,
  // when given, gets the number of rows the forward pass classified right.
  virtual float step(const std::vector<int64_t>& positions, int64_t* correct = nullptr) = 0;
  // One forward pass over a whole table: per row the index of the largest
  // output, or with one output 1 when the raw logit is 0 or more, else 0.
  virtual std::vector<int64_t> predict(Which table) = 0;

  // Keeps a deep copy of every parameter of the trained network; restore()
  // loads the kept copy back.
  virtual void keep() = 0;
  virtual void restore() = 0;
  // The trained network's current weights, as 32-bit values, in the layer
  // shapes of the loaded network.
  virtual Network network() const = 0;
};

// A new engine from the plug-in, opened on the first call. The plug-in is
// looked for beside the running program: <program folder>/../lib/tessaro/.
// Throws std::runtime_error with a one-line reason when it is missing or
// cannot be loaded.
std::unique_ptr<Engine> make();
// Opens the plug-in now (it stays open), with make()'s errors.
void load();

// Where make() looks for the plug-in.
std::string plugin_path();

}  // namespace tessaro::network::torch_engine
