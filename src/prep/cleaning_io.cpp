#include "prep/cleaning.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/fs.h"
#include "support/interrupt.h"
#include "prep/cleaning_internal.h"

namespace tessaro::velmora::cleaning {

// ---- RecordReader ---------------------------------------------------------

namespace {
// Readable bytes past the data in the read buffer, for the 16-byte scan.
constexpr std::size_t kScanPad = 16;
}  // namespace

RecordReader::RecordReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(errno_text("cannot open", path));
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot read " + shown(path) + ": it is a folder");
  }
  // Reads in chunks of up to 1 MiB; a small table needs no more than itself.
  const off_t whole = st.st_size > 0 ? st.st_size + 1 : 0;
  buf_.resize(static_cast<std::size_t>(std::clamp<off_t>(whole, 4096, 1 << 20)) + kScanPad);
}

RecordReader::~RecordReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> RecordReader::row() const {
  std::vector<std::string> r;
  r.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) r.emplace_back((*this)[i]);
  return r;
}

void RecordReader::check_utf8(const unsigned char* p, std::size_t n) {
  auto bad = [&](std::size_t i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", p[i]);
    throw ValueError("the input " + shown(path_) + " is not UTF-8 text: byte " + hex +
                     " at offset " + std::to_string(offset_ + static_cast<long long>(i)));
  };
  std::size_t i = 0;
  while (i < n) {
    if (utf8_need_ == 0) {
      // Plain ASCII without NUL bytes goes 16 bytes at a time.
#if defined(__SSE2__)
      for (__m128i v; i + 16 <= n; i += 16) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_setzero_si128()))) != 0) break;
      }
#endif
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        if ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) break;  // a NUL byte
        i += 8;
      }
      if (i >= n) break;
      unsigned char b = p[i];
      if (b == 0) throw ValueError("the input " + shown(path_) + " holds a NUL byte at offset " +
                                   std::to_string(offset_ + static_cast<long long>(i)) +
                                   "; it is not a text table");
      if (b < 0x80) { ++i; continue; }
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) utf8_need_ = 1;
      else if (b == 0xE0) { utf8_need_ = 2; utf8_lo_ = 0xA0; }
      else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) utf8_need_ = 2;
      else if (b == 0xED) { utf8_need_ = 2; utf8_hi_ = 0x9F; }
      else if (b == 0xF0) { utf8_need_ = 3; utf8_lo_ = 0x90; }
      else if (b >= 0xF1 && b <= 0xF3) utf8_need_ = 3;
      else if (b == 0xF4) { utf8_need_ = 3; utf8_hi_ = 0x8F; }
      else bad(i);
      ++i;
    } else {
      unsigned char b = p[i];
      if (b < utf8_lo_ || b > utf8_hi_) bad(i);
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      --utf8_need_;
      ++i;
    }
  }
}

bool RecordReader::refill() {
  if (eof_) return false;
  // Tables can be large: a console interrupt is acted on between two reads.
  support::interrupt::check();
  offset_ += static_cast<long long>(end_);
  pos_ = end_ = 0;
  for (;;) {
    ssize_t got = ::read(fd_, buf_.data(), buf_.size() - kScanPad);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("cannot read", path_));
    }
    if (got == 0) {
      eof_ = true;
      if (utf8_need_ != 0)
        throw ValueError("the input " + shown(path_) + " is not UTF-8 text: it ends inside a character");
      return false;
    }
    end_ = static_cast<std::size_t>(got);
    check_utf8(buf_.data(), end_);
    // A table saved as "UTF-8 with BOM" starts with one; it is no part of
    // the first field.
    if (offset_ == 0 && end_ >= 3 && buf_[0] == 0xEF && buf_[1] == 0xBB && buf_[2] == 0xBF) pos_ = 3;
    return true;
  }
}

inline int RecordReader::get() {
  if (pos_ == end_ && !refill()) return -1;
  int c = buf_[pos_++];
  if (c == '\r') {
    // CR LF and a lone CR both end a line.
    if (pos_ == end_ && !refill()) return '\n';
    if (buf_[pos_] == '\n') ++pos_;
    return '\n';
  }
  return c;
}

namespace {

// Positions of the bytes that end or quote a field (comma, LF, CR, double
// quote) among the 16 at p, as bits; the caller keeps those it may read.
inline uint32_t special_bytes(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
  uint32_t m = 0;
  for (int i = 0; i < 16; ++i)
    m |= uint32_t{p[i] == ',' || p[i] == '\n' || p[i] == '\r' || p[i] == '"'} << i;
  return m;
#endif
}

// Walks the special bytes from a start up to a limit, 16 bytes per load;
// the read buffer has kScanPad readable bytes past its data.
static_assert(kScanPad >= 16);
class SpecialScan {
 public:
  SpecialScan(const char* from, const char* lim) : block_(from), lim_(lim) { load(); }
  // The next special byte, or nullptr when none is left before the limit.
  const char* next() {
    while (mask_ == 0) {
      block_ += 16;
      if (block_ >= lim_) return nullptr;
      load();
    }
    const char* at = block_ + __builtin_ctz(mask_);
    mask_ &= mask_ - 1;
    return at;
  }

 private:
  void load() {
    mask_ = special_bytes(block_);
    if (lim_ - block_ < 16) mask_ &= (1u << (lim_ - block_)) - 1;
  }
  const char* block_;
  const char* lim_;
  uint32_t mask_ = 0;
};

}  // namespace

// The common record lies whole in the buffer, ends in LF or CR LF and has no
// lone carriage return and no quoted field that holds a quote or a line
// end: its fields are then read in place, without a copy. Anything else is
// left to the byte-by-byte reader below, which this must agree with.
bool RecordReader::next_in_buffer() {
  const char* const base = reinterpret_cast<const char*>(buf_.data());
  const char* const lim = base + end_;
  const char* start = base + pos_;
  if (start == lim) return false;
  fields_.clear();
  // The line end at p: its length (1 or 2), or 0 for none or a lone CR.
  auto line_end = [lim](const char* p) -> int {
    if (*p == '\n') return 1;
    return *p == '\r' && p + 1 != lim && p[1] == '\n' ? 2 : 0;
  };
  if (const int n = line_end(start)) {  // a blank line: a record of no fields
    pos_ += static_cast<std::size_t>(n);
    ++records_;
    return true;
  }
  SpecialScan scan(start, lim);
  for (;;) {
    const char* stop;  // the field's end
    const char* sep;   // the comma or line end after it
    if (*start == '"') {
      scan.next();  // the opening quote
      do {
        stop = scan.next();
        if (stop == nullptr) return false;
      } while (*stop == ',');
      if (*stop != '"' || stop + 1 == lim || stop[1] == '"') return false;
      sep = scan.next();
      if (sep != stop + 1) return false;  // text after the closing quote
      ++start;
    } else {
      // A quote inside an unquoted field is an ordinary character.
      do {
        sep = scan.next();
        if (sep == nullptr) return false;
      } while (*sep == '"');
      stop = sep;
    }
    // Bytes bound characters: a field under the limit in bytes is under it.
    if (static_cast<std::size_t>(stop - start) > kFieldLimit) return false;
    if (*sep != ',') {
      const int n = line_end(sep);
      if (n == 0) return false;
      fields_.emplace_back(start, static_cast<std::size_t>(stop - start));
      pos_ = static_cast<std::size_t>(sep + n - base);
      ++records_;
      return true;
    }
    fields_.emplace_back(start, static_cast<std::size_t>(stop - start));
    start = sep + 1;
    if (start == lim) return false;
  }
}

void RecordReader::fields_from_data() {
  fields_.clear();
  std::size_t b = 0;
  for (std::size_t e : ends_) {
    fields_.emplace_back(data_.data() + b, e - b);
    b = e;
  }
}

bool RecordReader::next() {
  in_place_ = next_in_buffer();
  if (in_place_) return true;
  fields_.clear();
  data_.clear();
  ends_.clear();
  int c = get();
  if (c < 0) return false;
  ++records_;
  if (c == '\n') return true;  // a blank line: a record of no fields
  std::size_t chars = 0;
  auto too_long = [&] {
    throw std::runtime_error("field larger than field limit (131072) in record " +
                             std::to_string(records_) + " of " + shown(path_));
  };
  auto add = [&](int ch) {
    data_.push_back(static_cast<char>(ch));
    if ((ch & 0xC0) != 0x80 && ++chars > kFieldLimit) too_long();
  };
  // Takes the run of ordinary bytes that follows in the buffer in one piece;
  // the byte that stops it is left for get(), which folds line ends.
  auto take_run = [&](bool quoted) {
    const std::size_t start = pos_;
    while (pos_ < end_) {
      const unsigned char b = buf_[pos_];
      if (b == '\r' || (quoted ? b == '"' : (b == ',' || b == '\n'))) break;
      chars += (b & 0xC0) != 0x80;
      ++pos_;
    }
    data_.append(reinterpret_cast<const char*>(buf_.data()) + start, pos_ - start);
    if (chars > kFieldLimit) too_long();
  };
  auto end_field = [&] {
    ends_.push_back(data_.size());
    chars = 0;
  };
  enum { Start, Plain, Quoted, QuoteInQuoted } state = Start;
  for (;; c = get()) {
    switch (state) {
      case Start:
        if (c == '"') { state = Quoted; break; }
        if (c == ',') { end_field(); break; }
        if (c == '\n' || c < 0) { end_field(); fields_from_data(); return true; }
        add(c);
        take_run(false);
        state = Plain;
        break;
      case Plain:
        if (c == ',') { end_field(); state = Start; break; }
        if (c == '\n' || c < 0) { end_field(); fields_from_data(); return true; }
        add(c);
        take_run(false);
        break;
      case Quoted:
        if (c == '"') { state = QuoteInQuoted; break; }
        if (c < 0) { end_field(); fields_from_data(); return true; }
        add(c);
        take_run(true);
        break;
      case QuoteInQuoted:
        if (c == '"') { add(c); state = Quoted; break; }
        if (c == ',') { end_field(); state = Start; break; }
        if (c == '\n' || c < 0) { end_field(); fields_from_data(); return true; }
        add(c);  // text after the closing quote belongs to the field
        state = Plain;
        break;
    }
  }
}

bool RecordReader::next_line() {
  in_place_ = false;
  fields_.clear();
  data_.clear();
  ends_.clear();
  int c = get();
  if (c < 0) return false;
  ++records_;
  for (; c >= 0 && c != '\n'; c = get()) data_.push_back(static_cast<char>(c));
  line_ended_ = c == '\n';
  ends_.push_back(data_.size());
  fields_from_data();
  return true;
}

// ---- BufferedOutput -------------------------------------------------------

BufferedOutput::BufferedOutput(const std::string& path) : out_(path) { buf_.reserve(kFlushAt + 4096); }

void BufferedOutput::flush() {
  out_.write(buf_);
  buf_.clear();
}

void BufferedOutput::commit(bool replace) {
  flush();
  out_.commit(replace);
}

}  // namespace tessaro::velmora::cleaning
