#include "support/capture.h"

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>

namespace tessaro::support::capture {

// No put area of its own: every write reaches overflow/xsputn and so the
// lock, which is what makes switching targets safe while tools write.
class SwitchableBuf : public std::streambuf {
 public:
  explicit SwitchableBuf(Target first) : target_(std::move(first)) {}

  Target exchange(Target next) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (target_) target_->pubsync();
    Target old = std::move(target_);
    target_ = std::move(next);
    return old;
  }
  Target current() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return target_;
  }
  void write_to(std::streambuf& to, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    to.sputn(text.data(), static_cast<std::streamsize>(text.size()));
    to.pubsync();
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!target_) return ch;
    return target_->sputc(traits_type::to_char_type(ch));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!target_) return n;
    return target_->sputn(s, n);
  }
  int sync() override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return target_ ? target_->pubsync() : 0;
  }

 private:
  std::recursive_mutex mu_;
  Target target_;
};

namespace {

// A console stream as the stream had it, keeping the reason of the first
// write that did not reach it, which the stream's own error state does not
// tell (and which errno no longer holds by the program's end). A failed
// write is answered as done: the stream object is shared with every job's
// capture, and an error state it took from the console would silence the
// jobs' output too. The console is no part of any result.
class RecordingBuf : public std::streambuf {
 public:
  explicit RecordingBuf(std::streambuf* to) : to_(to) {}
  int first_error() const { return first_error_.load(); }
  void record(int err) {
    int none = 0;
    first_error_.compare_exchange_strong(none, err ? err : EIO);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    errno = 0;
    const int_type r = to_->sputc(traits_type::to_char_type(ch));
    if (traits_type::eq_int_type(r, traits_type::eof())) record(errno);
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::streamsize r = to_->sputn(s, n);
    if (r < n) record(errno);
    return n;
  }
  int sync() override {
    errno = 0;
    const int r = to_->pubsync();
    if (r != 0) record(errno);
    return 0;
  }

 private:
  std::streambuf* to_;
  std::atomic<int> first_error_{0};
};

RecordingBuf* console_rec = nullptr;
RecordingBuf* console_err_rec = nullptr;
SwitchableBuf* out_buf = nullptr;
SwitchableBuf* err_buf = nullptr;
Target first_out, first_err;
std::atomic<bool> installed{false};

// The streams' own buffers live as long as the process; the shared pointer
// must never delete them.
Target borrowed(std::streambuf* b) { return Target(b, [](std::streambuf*) {}); }

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Deliberately leaked: static destructors may run while a job thread
    // still writes.
    console_rec = new RecordingBuf(std::cout.rdbuf());
    first_out = borrowed(console_rec);
    console_err_rec = new RecordingBuf(std::cerr.rdbuf());
    first_err = borrowed(console_err_rec);
    out_buf = new SwitchableBuf(first_out);
    err_buf = new SwitchableBuf(first_err);
    std::cout.rdbuf(out_buf);
    std::cerr.rdbuf(err_buf);
    std::clog.rdbuf(err_buf);
    installed.store(true);
  });
}

Target current_out() { install(); return out_buf->current(); }
Target current_err() { install(); return err_buf->current(); }
Target exchange_out(Target target) { install(); return out_buf->exchange(std::move(target)); }
Target exchange_err(Target target) { install(); return err_buf->exchange(std::move(target)); }

Target original_out() { install(); return first_out; }
Target original_err() { install(); return first_err; }

void console_out(const std::string& text) {
  install();
  out_buf->write_to(*first_out, text);
}

void to_console() {
  if (!installed.load()) return;
  out_buf->exchange(first_out);
  err_buf->exchange(first_err);
}

int console_out_error() {
  install();
  return console_rec->first_error();
}

int console_err_error() {
  install();
  return console_err_rec->first_error();
}

void record_console_out_error(int err) {
  install();
  console_rec->record(err);
}

void flush() {
  install();
  out_buf->pubsync();
  err_buf->pubsync();
}

}  // namespace tessaro::support::capture
