// The plug-in behind network/torch_engine.h: the priming engine on libtorch.
// Built as its own shared library, the only code of the programs that links
// the tensor library. It reads and writes network::Network fields only (no
// function of the network area is linked in here).
#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <optional>
#include <stdexcept>

#include "network/torch_engine.h"

namespace tessaro::network::torch_engine {
namespace {

using torch::indexing::Slice;

torch::Tensor to_tensor(const Param& p, const std::vector<int64_t>& shape) {
  std::vector<float> v(p.values.begin(), p.values.end());
  return torch::from_blob(v.data(), shape, torch::kFloat32).clone();
}

void fill(Param& p, const torch::Tensor& t) {
  const torch::Tensor c = t.detach().to(torch::kCPU, torch::kFloat32).contiguous();
  p.values.assign(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
  p.dtype = DType::Float32;
}

torch::Tensor table_tensor(const FloatTable& t) {
  auto v = const_cast<float*>(t.values.data());
  return torch::from_blob(v, {t.rows, t.cols}, torch::kFloat32).clone();
}

// Per row the index of the largest output, or with one output 1 when the
// raw logit is 0 or more, else 0; as 64-bit integers.
torch::Tensor predicted(const torch::Tensor& out) {
  return (out.size(1) == 1 ? out.ge(0).flatten() : std::get<1>(out.max(1))).to(torch::kInt64);
}

// The engine's tensor work runs on one intra-op thread, whatever the
// machine's cores or OMP_NUM_THREADS say. Its pieces are small (a
// mini-batch of some dozens of rows, or one pass over a table through a
// narrow network) and the matrix products go to the system BLAS, which
// keeps its own threading. On such pieces the library's worker threads
// only wait for each other: a priming run took four times as long with
// every core as with one, and a whole-table pass of 150,000 rows through
// 50-100-26 units (10^9 multiply-adds) gained nothing from 2, 4 or 8.
// The caller's count comes back when the engine goes, so other users of
// the library, and the OpenMP setting of the calling thread, keep theirs.
class OneThread {
 public:
  OneThread() : before_(at::get_num_threads()) {
    if (before_ != 1) at::set_num_threads(1);
  }
  ~OneThread() {
    if (before_ != 1) at::set_num_threads(before_);
  }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int before_;
};

// The library's warnings reach no console: priming reports in its own log.
struct SilentWarnings final : c10::WarningHandler {
  void process(const c10::SourceLocation&, const std::string&, const bool) override {}
};

class TorchEngine final : public Engine {
 public:
  TorchEngine() : device_(torch::cuda::is_available() ? torch::Device("cuda:0") : torch::Device(torch::kCPU)) {
    static SilentWarnings silent;
    c10::Warning::set_warning_handler(&silent);  // for this thread, which runs the engine
  }

  std::string device() const override { return device_.is_cuda() ? "cuda:0" : "cpu"; }
  void manual_seed(uint64_t seed) override { torch::manual_seed(seed); }

  void load(const Network& net) override {
    shape_ = net;
    og_ = torch::nn::Sequential();
    for (const Layer& l : net.layers) {
      if (l.kind == Layer::Kind::ReLU) {
        og_->push_back(torch::nn::ReLU());
        continue;
      }
      torch::nn::Linear lin(torch::nn::LinearOptions(l.in_features, l.out_features));
      {
        torch::NoGradGuard guard;
        lin->weight.copy_(to_tensor(l.weight, {l.out_features, l.in_features}));
        lin->bias.copy_(to_tensor(l.bias, {l.out_features}));
      }
      lin->weight.set_requires_grad(l.weight.requires_grad);
      lin->bias.set_requires_grad(l.bias.requires_grad);
      og_->push_back(lin);
    }
    og_->to(device_);
  }

  bool set_tables(const FloatTable& train, const FloatTable& val, bool on_device) override {
    train_ = table_tensor(train);
    val_ = table_tensor(val);
    if (!on_device || !device_.is_cuda()) return true;
    try {
      train_ = train_.to(device_);
      val_ = val_.to(device_);
      return true;
    } catch (const c10::Error&) {
      return false;  // a copy that did not fit leaves that table in host memory
    }
  }

  void reinitialize() override {
    torch::NoGradGuard guard;
    const std::size_t n = og_->size();
    for (std::size_t at : {std::size_t{0}, std::size_t{2}}) {
      if (at > 0 && n != 3) break;
      if (auto* lin = og_->ptr(at)->as<torch::nn::Linear>()) torch::nn::init::xavier_uniform_(lin->weight);
    }
  }

  void start(Optimizer kind, double lr) override {
    model_ = std::dynamic_pointer_cast<torch::nn::SequentialImpl>(og_->clone(device_));
    if (!model_) throw std::runtime_error("the network could not be copied");
    if (kind == Optimizer::Adam)
      optimizer_ = std::make_unique<torch::optim::Adam>(model_->parameters(), torch::optim::AdamOptions(lr));
    else
      optimizer_ = std::make_unique<torch::optim::SGD>(model_->parameters(), torch::optim::SGDOptions(lr));
    kept_.clear();
  }

  double lr() const override { return optimizer_->param_groups().front().options().get_lr(); }
  void set_lr(double lr) override { optimizer_->param_groups().front().options().set_lr(lr); }

  void train(bool on) override { model_->train(on); }

  float step(const std::vector<int64_t>& positions, int64_t* correct) override {
    const torch::Tensor at =
        torch::tensor(positions, torch::TensorOptions().dtype(torch::kInt64)).to(train_.device());
    const torch::Tensor rows = train_.index_select(0, at);
    const int64_t cols = rows.size(1);
    const torch::Tensor inputs = rows.index({Slice(), Slice(0, cols - 1)}).to(device_);
    const torch::Tensor labels = rows.index({Slice(), Slice(cols - 1, cols)}).to(torch::kInt64).to(device_);
    optimizer_->zero_grad();
    const torch::Tensor outputs = model_->forward(inputs);
    torch::Tensor loss;
    if (outputs.size(1) == 1)
      loss = torch::binary_cross_entropy_with_logits(outputs, labels.to(torch::kFloat32));
    else
      loss = torch::nn::functional::cross_entropy(outputs, labels.flatten());
    loss.backward();
    optimizer_->step();
    if (correct) *correct = predicted(outputs.detach()).eq(labels.flatten()).sum().item<int64_t>();
    return loss.item<float>();
  }

  std::vector<int64_t> predict(Which which) override {
    torch::NoGradGuard guard;
    const torch::Tensor& table = which == Which::Train ? train_ : val_;
    const int64_t cols = table.size(1);
    const torch::Tensor out = model_->forward(table.index({Slice(), Slice(0, cols - 1)}).to(device_));
    const torch::Tensor preds = predicted(out).to(torch::kCPU).contiguous();
    return std::vector<int64_t>(preds.data_ptr<int64_t>(), preds.data_ptr<int64_t>() + preds.numel());
  }

  void keep() override {
    torch::NoGradGuard guard;
    kept_.clear();
    for (const auto& p : model_->parameters()) kept_.push_back(p.detach().clone());
    for (const auto& b : model_->buffers()) kept_.push_back(b.detach().clone());
  }

  void restore() override {
    if (kept_.empty()) return;
    torch::NoGradGuard guard;
    std::size_t i = 0;
    for (auto& p : model_->parameters()) p.copy_(kept_[i++]);
    for (auto& b : model_->buffers()) b.copy_(kept_[i++]);
  }

  Network network() const override {
    Network out = shape_;
    std::size_t at = 0;
    for (Layer& l : out.layers) {
      auto* lin = model_->ptr(at++)->as<torch::nn::Linear>();
      if (l.kind != Layer::Kind::Linear || !lin) continue;
      fill(l.weight, lin->weight);
      fill(l.bias, lin->bias);
    }
    return out;
  }

 private:
  OneThread one_thread_;
  torch::Device device_;
  Network shape_;
  torch::nn::Sequential og_{nullptr};
  std::shared_ptr<torch::nn::SequentialImpl> model_;
  std::unique_ptr<torch::optim::Optimizer> optimizer_;
  std::vector<torch::Tensor> kept_;
  torch::Tensor train_, val_;
};

}  // namespace
}  // namespace tessaro::network::torch_engine

extern "C" __attribute__((visibility("default"))) tessaro::network::torch_engine::Engine* tessaro_torch_engine_new() {
  return new tessaro::network::torch_engine::TorchEngine();
}
