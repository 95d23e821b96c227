/*
 * Turns a raw comma-separated table into one of numbers, and reports on tables without changing
 * them. RecordReader streams the bytes, checks the encoding and splits records; cells that read as
 * numbers are written in Python's float form and other text as a CRC-32. Output collects in
 * AtomicOutput and gets its final name at commit(), so a failure during conversion leaves no
 * partial table. clean() finds the target, picks columns and runs preprocess_with_reader;
 * strict_clean() demands equal row widths and gathers its classes in a StrictState. CSVinfo reads
 * through the same reader to describe a table.
 */
#include "velmora/cleaning.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <unordered_map>

#include "core/exitcodes.h"
#include "core/logging.h"
#include "core/logme.h"
#include "support/fs.h"
#include "support/pyformat.h"

namespace tessaro::velmora::cleaning {

namespace {

constexpr const char* kLogger = "velmora.cleaning";
constexpr std::size_t kFieldLimit = 131072;  // characters, as the csv module allows
const std::string kBar(100, '#');
const std::string kPad(50, ' ');

void debug(std::string_view text) {
  if (core::logging::enabled_for(core::logging::DEBUG))
    core::logging::emit(kLogger, core::logging::DEBUG, __FILE__, text);
}

std::string shown(std::string_view s) { return support::pyformat::repr_string(s); }

// Reads errno when called, so it has to run before any cleanup call that could overwrite it.
std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + shown(path) + ": " + std::strerror(errno);
}

}  // namespace

// Rethrows the stored exception so that the catch clauses can sort it by type. A null pointer
// skips the rethrow and gets the general failure code.
int exit_code_for(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return core::exitcodes::kCleanOutOfMemory;
  } catch (const ValueError&) {
    return core::exitcodes::kCleanValueError;
  } catch (...) {
    return core::exitcodes::kCleanFailed;
  }
  return core::exitcodes::kCleanFailed;
}

void setup_logging() {
  static bool done = false;
  if (done) return;
  // Set before the attempt, so a configuration that throws is not tried again by the next call.
  done = true;
  try {
    core::logme::configure_from_env();
  } catch (const std::exception&) {
    // A KIVDEBUG that names no level leaves the cleaner silent rather than
    // failing the table.
  }
}

// ---- RecordReader ---------------------------------------------------------

RecordReader::RecordReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(errno_text("cannot open", path));
  struct stat st {};
  // Opening a folder for reading succeeds and only the later read would fail, so it is refused
  // here with a clear message. The descriptor is closed by hand because the destructor does not
  // run when a constructor throws.
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot read " + shown(path) + ": it is a folder");
  }
  buf_.resize(1 << 20);
}

RecordReader::~RecordReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Copies the fields into strings of their own, which stay valid when the next record clears data_.
std::vector<std::string> RecordReader::row() const {
  std::vector<std::string> r;
  r.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) r.emplace_back((*this)[i]);
  return r;
}

// Validates n bytes and keeps its state in utf8_need_, utf8_lo_ and utf8_hi_ between calls, so a
// character split across two reads is checked as one. If a buffer ends after 0xE2, utf8_need_ is 2
// and the next buffer must begin with two continuation bytes. Reported offsets count from the
// start of the input.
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
      // Plain ASCII goes eight bytes at a time.
      while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // A set high bit in any of the eight bytes means non-ASCII text. Leaving this loop hands
        // the word to the byte-wise code, which also finds the exact offset of a fault.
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
      // These are the usual bounds of the next continuation byte; some lead bytes narrow them.
      // 0xE0 and 0xF0 raise the lower bound to refuse overlong forms, 0xED lowers the upper one to
      // refuse surrogates, and 0xF4 lowers it to stop at U+10FFFF. 0xC0, 0xC1 and bytes from 0xF5
      // start no character.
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
      // The narrowed range holds for the first continuation byte alone, so it is widened again for
      // those that follow.
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      --utf8_need_;
      ++i;
    }
  }
}

bool RecordReader::refill() {
  if (eof_) return false;
  // offset_ is the position in the input of the buffer's first byte, so it moves on by the length
  // of the buffer just used up, before end_ is reset.
  offset_ += static_cast<long long>(end_);
  pos_ = end_ = 0;
  for (;;) {
    ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("cannot read", path_));
    }
    if (got == 0) {
      eof_ = true;
      // A character may be incomplete at the end of a buffer, but not at the end of the input, so
      // this is tested once read() returns 0.
      if (utf8_need_ != 0)
        throw ValueError("the input " + shown(path_) + " is not UTF-8 text: it ends inside a character");
      return false;
    }
    end_ = static_cast<std::size_t>(got);
    check_utf8(buf_.data(), end_);
    return true;
  }
}

// Gives the next byte as 0 to 255, or -1 at the end of input, and keeps giving -1 after that
// because refill() leaves the buffer empty. Line ends inside quoted fields are folded to '\n' as
// well.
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

// Reads one record as a small state machine. data_ holds the field texts back to back and ends_
// the position where each stops: the line a,"b,c", gives data_ "ab,c" and ends_ 1, 4, 4, which are
// three fields with the last one empty. Returns false when no byte is left.
bool RecordReader::next() {
  data_.clear();
  ends_.clear();
  int c = get();
  if (c < 0) return false;
  // Counts header and blank records too, so the numbers in messages are record numbers of the
  // input and not data row numbers.
  ++records_;
  if (c == '\n') return true;  // a blank line: a record of no fields
  std::size_t chars = 0;
  auto too_long = [&] {
    throw std::runtime_error("field larger than field limit (131072) in record " +
                             std::to_string(records_) + " of " + shown(path_));
  };
  auto add = [&](int ch) {
    data_.push_back(static_cast<char>(ch));
    // Continuation bytes are not counted, so the limit is in characters: a two-byte letter counts
    // once.
    if ((ch & 0xC0) != 0x80 && ++chars > kFieldLimit) too_long();
  };
  // Takes the run of ordinary bytes that follows in the buffer in one piece;
  // the byte that stops it is left for get(), which folds line ends.
  auto take_run = [&](bool quoted) {
    // The run stays within the current buffer, so start remains valid. When the buffer runs out,
    // the main loop calls get(), which refills it, and the field goes on from there.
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
        // A line end or the end of input right after a comma still closes a field, so "a," has two
        // fields.
        if (c == '\n' || c < 0) { end_field(); return true; }
        add(c);
        take_run(false);
        state = Plain;
        break;
      case Plain:
        if (c == ',') { end_field(); state = Start; break; }
        if (c == '\n' || c < 0) { end_field(); return true; }
        // A quote inside an unquoted field is ordinary text: ab"c keeps its quote.
        add(c);
        take_run(false);
        break;
      case Quoted:
        if (c == '"') { state = QuoteInQuoted; break; }
        // Input that ends inside quotes closes the field with what it has. Commas and line breaks
        // reach add() or take_run() here and become part of the text.
        if (c < 0) { end_field(); return true; }
        add(c);
        take_run(true);
        break;
      case QuoteInQuoted:
        // A doubled quote stands for one quote character and the field goes on; a single one has
        // closed it.
        if (c == '"') { add(c); state = Quoted; break; }
        if (c == ',') { end_field(); state = Start; break; }
        if (c == '\n' || c < 0) { end_field(); return true; }
        add(c);  // text after the closing quote belongs to the field
        state = Plain;
        break;
    }
  }
}

// Takes a whole line as one field, with commas and quotes left in. Unlike next(), it gives a blank
// line one empty field and applies no length limit.
bool RecordReader::next_line() {
  data_.clear();
  ends_.clear();
  int c = get();
  if (c < 0) return false;
  ++records_;
  for (; c >= 0 && c != '\n'; c = get()) data_.push_back(static_cast<char>(c));
  ends_.push_back(data_.size());
  return true;
}

// ---- AtomicOutput ---------------------------------------------------------

AtomicOutput::AtomicOutput(const std::string& path) : path_(path) {
  // The temporary file goes into the target's own folder, since a rename cannot cross file
  // systems. For "out/t.csv" dir is "out" and base "t.csv"; for "/t.csv" dir is "/"; a bare name
  // uses the current folder.
  std::string dir = ".";
  std::string base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  {
    support::fs::ScratchFile scratch("." + base + ".", ".part", dir);
    tmp_ = scratch.path();
    // From here on this object answers for the file: its destructor removes it unless commit() has
    // given it the final name.
    scratch.release();
  }
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd_ < 0) {
    // The message is built before unlink(), which could change errno. The file is removed by hand
    // because a throwing constructor runs no destructor.
    std::string why = errno_text("cannot write", tmp_);
    ::unlink(tmp_.c_str());
    throw std::runtime_error(why);
  }
  // mkstemp makes owner-only files; outputs get the usual permissions.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  buf_.reserve(kFlushAt + 4096);
}

AtomicOutput::~AtomicOutput() {
  if (fd_ >= 0) ::close(fd_);
  // tmp_ is empty after a successful commit(), so this removes an output that was never committed.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicOutput::flush() {
  const char* p = buf_.data();
  std::size_t left = buf_.size();
  while (left > 0) {
    ssize_t put = ::write(fd_, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("cannot write", path_));
    }
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped. The
    // buffer is cleared once everything is out.
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  buf_.clear();
}

// The order matters: buffered bytes are written, the file is closed, and then it gets its final
// name. Some file systems report a write error as late as close(), and such a file must not appear
// under the final name.
void AtomicOutput::commit(bool replace) {
  flush();
  if (::close(fd_) != 0) {
    // The descriptor is given up even when close() fails, so that the destructor does not close a
    // number that may since belong to another file.
    fd_ = -1;
    throw std::runtime_error(errno_text("cannot write", path_));
  }
  fd_ = -1;
  if (replace) {
    if (::rename(tmp_.c_str(), path_.c_str()) != 0)
      throw std::runtime_error(errno_text("cannot write", path_));
  } else {
    // Both moves fail when the name is taken, so an existing file is never
    // replaced, even by a racing writer; link() serves file systems that
    // cannot rename without replacing.
    if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      // When link() is tried and fails, errno is its own error, so the EEXIST test below also
      // catches a name taken between the two attempts.
      if (errno != EEXIST && ::link(tmp_.c_str(), path_.c_str()) == 0) {
        ::unlink(tmp_.c_str());
      } else if (errno == EEXIST) {
        throw std::runtime_error("will not replace the existing file " + shown(path_) + "; move it away first");
      } else {
        throw std::runtime_error(errno_text("cannot write", path_));
      }
    }
  }
  // The temporary name is gone now; clearing it keeps the destructor from unlinking it.
  tmp_.clear();
}

// ---- numbers --------------------------------------------------------------

namespace {

// First code points of the Unicode runs of decimal digits 0-9.
constexpr std::array<uint32_t, 66> kDigitZeros = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2,
    0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// Non-ASCII code points that count as white space.
constexpr std::array<uint32_t, 19> kSpaces = {0x85,   0xa0,   0x1680, 0x2000, 0x2001,
                                              0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                              0x2007, 0x2008, 0x2009, 0x200a, 0x2028,
                                              0x2029, 0x202f, 0x205f, 0x3000};

// Decodes one code point of valid or invalid UTF-8; invalid bytes give
// 0xFFFFFFFF (never a digit or a space).
uint32_t decode(std::string_view s, std::size_t& i) {
  // The index moves past at least one byte even for invalid input, so loops that call this always
  // end.
  unsigned char b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  // The number of continuation bytes that the lead byte announces; a continuation byte in lead
  // position gives -1.
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (n < 0 || i + static_cast<std::size_t>(n) > s.size()) return 0xFFFFFFFF;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three continuation
  // bytes.
  uint32_t cp = b & (0x3F >> n);
  for (int k = 0; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

// Python's first step of float()/int(): non-ASCII digits become ASCII
// digits and non-ASCII white space a blank; anything else non-ASCII makes
// the text invalid. Then surrounding ASCII white space is stripped.
bool to_ascii(std::string_view s, std::string& out) {
  out.clear();
  bool ascii = true;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
  if (ascii) {
    out.assign(s.data(), s.size());
  } else {
    for (std::size_t i = 0; i < s.size();) {
      uint32_t cp = decode(s, i);
      if (cp < 127) { out.push_back(static_cast<char>(cp)); continue; }
      if (std::find(kSpaces.begin(), kSpaces.end(), cp) != kSpaces.end()) { out.push_back(' '); continue; }
      // Finds the last digit run that starts at or below cp, which relies on kDigitZeros being
      // sorted. U+0663 finds 0x660 and becomes '3'; a distance above 9 means cp is no digit.
      auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), cp);
      if (it == kDigitZeros.begin() || cp - *(it - 1) > 9) return false;
      out.push_back(static_cast<char>('0' + (cp - *(it - 1))));
    }
  }
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  // The tail is cut first, because erasing the front would shift the position e.
  out.erase(e);
  out.erase(0, b);
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Copies a run of digits with single underscores between them into out.
// Returns the count of digits (0 when there is no run or an underscore is
// misplaced, in which case ok is cleared).
std::size_t take_digits(const std::string& s, std::size_t& i, std::string& out, bool& ok) {
  std::size_t n = 0;
  while (i < s.size()) {
    if (digit(s[i])) { out.push_back(s[i++]); ++n; continue; }
    // An underscore is skipped only between two digits: "1_000" gives "1000" and a count of 4,
    // while "_1", "1_" and "1__0" clear ok.
    if (s[i] == '_' && n > 0 && i + 1 < s.size() && digit(s[i + 1])) { ++i; continue; }
    if (s[i] == '_') ok = false;
    break;
  }
  return n;
}

// Only a is lowered, so b has to be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

// Reads text the way Python's float() does. A quick pass takes plain decimals, a second test turns
// away most text cells by their first character, and the rest goes through to_ascii and a rebuilt
// literal without underscores. Gives nullopt for text that is no number.
std::optional<double> parse_float(std::string_view text) {
  // Most cells are plain ASCII decimals: read them in place.
  if (!text.empty()) {
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // from_chars alone would also accept a second sign, as in "+-1", so a digit or point must
    // follow the optional sign here.
    if (i < text.size() && (digit(text[i]) || text[i] == '.')) {
      double v = 0;
      auto r = std::from_chars(text.data() + i, text.data() + text.size(), v);
      // Success needs the whole text consumed. Surrounding blanks, underscores and values out of
      // range fall through to the slower path, which handles them.
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return text[0] == '-' ? -v : v;
    }
    // Text cells: an ASCII start that no number text can have.
    const unsigned char c0 = static_cast<unsigned char>(text[0]);
    if (c0 < 0x80 && !digit(text[0]) && std::strchr("+-. \t\n\v\f\riInN", text[0]) == nullptr) return std::nullopt;
  }
  // Kept between calls so that their memory is reused from cell to cell.
  thread_local std::string s, lit;
  if (!to_ascii(text, s) || s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') { neg = s[0] == '-'; ++i; }
  std::string_view rest(s.data() + i, s.size() - i);
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  lit.clear();
  bool ok = true;
  std::size_t int_digits = take_digits(s, i, lit, ok);
  std::size_t frac_digits = 0;
  if (ok && i < s.size() && s[i] == '.') {
    lit.push_back('.');
    ++i;
    if (i < s.size() && s[i] == '_') ok = false;
    frac_digits = take_digits(s, i, lit, ok);
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!ok || int_digits + frac_digits == 0) return std::nullopt;
  long long exp10 = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) { eneg = s[i] == '-'; ++i; }
    std::string edigits;
    if (take_digits(s, i, edigits, ok) == 0 || !ok) return std::nullopt;
    // The cap keeps a long exponent from overflowing while it stays far beyond what a double can
    // hold.
    for (char d : edigits) exp10 = std::min<long long>(exp10 * 10 + (d - '0'), 1000000000LL);
    if (eneg) exp10 = -exp10;
    lit.push_back('e');
    lit += std::to_string(exp10);
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero: tell them apart by the
    // decimal order of the first significant digit.
    std::size_t first = lit.find_first_of("123456789");
    std::size_t point = lit.find('.');
    if (point == std::string::npos) point = lit.find('e');
    if (point == std::string::npos) point = lit.size();
    // For "123e400" the point counts as position 3 and the first digit as 0, so the order is 403
    // and the result infinity. For "0.001e-400" it is -400 + 1 - 4 = -403, which gives zero.
    long long order = exp10 + (static_cast<long long>(point) - static_cast<long long>(first));
    v = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

namespace {
// Python int() of text as sign and ASCII digits (leading zeros kept).
bool whole_number(std::string_view text, bool& neg, std::string& digits) {
  thread_local std::string s;
  if (!to_ascii(text, s) || s.empty()) return false;
  std::size_t i = 0;
  neg = false;
  if (s[0] == '+' || s[0] == '-') { neg = s[0] == '-'; ++i; }
  digits.clear();
  bool ok = true;
  // All of the stripped text must be digits, so "12.0" is not a whole number here although
  // parse_float accepts it.
  return take_digits(s, i, digits, ok) > 0 && ok && i == s.size();
}
}  // namespace

// Values too large for the type stop at the largest long long, or its negation, instead of
// overflowing; text that is no integer gives nullopt.
std::optional<long long> parse_int(std::string_view text) {
  thread_local std::string digits;
  bool neg = false;
  if (!whole_number(text, neg, digits)) return std::nullopt;
  long long v = 0;
  for (char d : digits) {
    // Equivalent to asking whether v * 10 plus the digit would exceed the maximum, but computed
    // without overflowing.
    if (v > (std::numeric_limits<long long>::max() - (d - '0')) / 10) {
      v = std::numeric_limits<long long>::max();
      break;
    }
    v = v * 10 + (d - '0');
  }
  return neg ? -v : v;
}

// Appends the form Python's repr() gives a float: the shortest digits that read back as x, in
// plain notation for decimal exponents -4 to 15 and in scientific notation outside that range.
void append_number_text(std::string& out, double x) {
  if (std::isnan(x)) { out += "nan"; return; }
  if (std::isinf(x)) { out += x < 0 ? "-inf" : "inf"; return; }
  // The sign bit is tested instead of x < 0 so that negative zero comes out as "-0.0".
  if (std::signbit(x)) { out.push_back('-'); x = -x; }
  if (x == 0) { out += "0.0"; return; }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  // buf holds d[.ddd]e±XX: split into significant digits and exponent.
  char digits[24];
  int nd = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int e = 0;
  // from_chars accepts a minus but no plus, so a '+' is stepped over.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, e);
  if (e >= -4 && e < 16) {
    // 0.00123 has digits 123 and exponent -3: "0." is followed by two zeros and then the digits.
    if (e < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits, static_cast<std::size_t>(nd));
    } else if (nd <= e + 1) {
      // 1200 has digits 12 and exponent 3: two zeros fill it up and ".0" marks it as a float.
      out.append(digits, static_cast<std::size_t>(nd));
      out.append(static_cast<std::size_t>(e + 1 - nd), '0');
      out += ".0";
    } else {
      // 1234.5 has digits 12345 and exponent 3, so the point goes after the fourth digit.
      out.append(digits, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(digits + e + 1, static_cast<std::size_t>(nd - e - 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(nd - 1));
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  int a = e < 0 ? -e : e;
  // The exponent has at least two digits, as in 1e-05.
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
}

std::string number_text(double x) {
  std::string s;
  append_number_text(s, x);
  return s;
}

// Writes a double that holds a whole number with all its digits and no exponent. Infinity and NaN
// throw, and negative zero gives "0".
std::string integer_text(double whole) {
  if (!std::isfinite(whole)) throw std::overflow_error("cannot convert float infinity or NaN to integer");
  bool neg = whole < 0;
  double a = std::fabs(whole);
  // Below 2^53 the conversion to long long is exact and the standard conversion to text does.
  if (a < 9007199254740992.0) {
    long long v = static_cast<long long>(a);
    if (v == 0) return "0";
    return (neg ? "-" : "") + std::to_string(v);
  }
  // Exact digits of mantissa * 2^exp in base 1e9 limbs.
  int exp = 0;
  double m = std::frexp(a, &exp);
  uint64_t mant = static_cast<uint64_t>(std::ldexp(m, 53));
  // The value is now mant * 2^exp. It is at least 2^53, so frexp gave 54 or more and exp is still
  // at least 1: no fraction is left over.
  exp -= 53;
  std::vector<uint32_t> limbs;  // little-endian, base 1e9
  while (mant) { limbs.push_back(static_cast<uint32_t>(mant % 1000000000ULL)); mant /= 1000000000ULL; }
  // Doubles the whole number once per remaining power of two, carrying between limbs. A doubled
  // limb plus its carry fits easily in 64 bits.
  for (int k = 0; k < exp; ++k) {
    uint64_t carry = 0;
    for (auto& l : limbs) {
      uint64_t v = static_cast<uint64_t>(l) * 2 + carry;
      l = static_cast<uint32_t>(v % 1000000000ULL);
      carry = v / 1000000000ULL;
    }
    if (carry) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string s = neg ? "-" : "";
  s += std::to_string(limbs.back());
  for (std::size_t k = limbs.size() - 1; k-- > 0;) {
    std::string part = std::to_string(limbs[k]);
    // Every limb below the top one stands for nine digits, so its leading zeros must be put back:
    // limbs 5 and 1, lowest first, read 1000000005.
    s.append(9 - part.size(), '0');
    s += part;
  }
  return s;
}

uint32_t crc32_of(std::string_view text) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    // zlib takes a 32-bit length, so long text is fed in pieces of at most 2^30 bytes; the running
    // value makes the result the same as for one piece.
    uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    c = ::crc32(c, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(c);
}

namespace {
bool bad_char(char c) { return c == '"' || c == ',' || c == '(' || c == ')'; }

// Gives the checksum of remove_bad_chars(field) without building that string, by feeding zlib the
// runs between the dropped characters.
uint32_t crc_without_bad_chars(std::string_view field) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= field.size(); ++i) {
    // The loop runs one step past the end so that the last run is fed as well.
    if (i == field.size() || bad_char(field[i])) {
      if (i > start)
        c = ::crc32(c, reinterpret_cast<const Bytef*>(field.data() + start), static_cast<uInt>(i - start));
      start = i + 1;
    }
  }
  return static_cast<uint32_t>(c);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

// Empty text counts as blank; a byte that is not valid UTF-8 does not.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = decode(text, i);
    bool space = cp == ' ' || (cp >= '\t' && cp <= '\r') || (cp >= 0x1c && cp <= 0x1f) ||
                 std::find(kSpaces.begin(), kSpaces.end(), cp) != kSpaces.end();
    if (!space) return false;
  }
  return true;
}

std::string remove_bad_chars(std::string_view x) {
  std::string out;
  out.reserve(x.size());
  for (char c : x)
    if (!bad_char(c)) out.push_back(c);
  return out;
}

// The number test sees the field as it stands, before any character is dropped: "1,000" is no
// number here and is written as the checksum of "1000". StrictCleaner gets its cells already
// stripped and reads the same field as 1000.
void append_converted(std::string& out, std::string_view field) {
  if (auto v = parse_float(field)) {
    append_number_text(out, *v);
    return;
  }
  append_uint(out, crc_without_bad_chars(field));
}

std::string convert_field(std::string_view field) {
  std::string s;
  append_converted(s, field);
  return s;
}

// ---- header, target and kept columns --------------------------------------

HeaderAndTarget get_header_and_target_column(const std::string& filename, const std::string& target,
                                             bool headerless) {
  RecordReader reader(filename);
  if (!reader.next()) throw std::runtime_error("the input " + shown(filename) + " is empty");
  HeaderAndTarget out;
  const long long fields = static_cast<long long>(reader.size());
  if (headerless) {
    for (long long i = 0; i < fields; ++i) out.header.push_back(std::to_string(i));
  } else {
    out.header = reader.row();
  }
  if (target.empty()) {
    // A blank first record has no fields and makes this -1, which later code has to expect.
    out.target_column = fields - 1;
  } else {
    // The target is compared as text in both modes. Without a header the names are "0", "1" and so
    // on, so "2" matches and "02" does not. Among repeated names the first one wins.
    auto it = std::find(out.header.begin(), out.header.end(), target);
    if (it == out.header.end()) {
      if (headerless)
        throw ValueError("target " + shown(target) + " is not a column number of the table (0 to " +
                         std::to_string(fields - 1) + ")");
      throw ValueError("target " + shown(target) + " is not a column name of the header");
    }
    out.target_column = it - out.header.begin();
  }
  return out;
}

std::vector<long long> get_idxs_to_keep(const std::vector<std::string>& header,
                                        const std::vector<std::string>& ignorecolumns, bool headerless,
                                        long long target_column) {
  std::vector<long long> ignored;
  for (const auto& name : ignorecolumns) {
    if (headerless) {
      auto v = parse_int(name);
      if (!v) throw ValueError("ignored column " + shown(name) + " is not a column number");
      ignored.push_back(*v);
    } else {
      auto it = std::find(header.begin(), header.end(), name);
      if (it == header.end())
        throw ValueError("ignored column " + shown(name) + " is not a column name of the header");
      ignored.push_back(it - header.begin());
    }
  }
  // Checked on column positions once all names are resolved, so it holds for names and for numbers
  // alike.
  if (std::find(ignored.begin(), ignored.end(), target_column) != ignored.end())
    throw ValueError("The target column " + std::to_string(target_column) +
                     " is among those columns being ignored.");
  // The kept columns come out in table order, whatever the order of ignorecolumns.
  std::vector<long long> keep;
  for (long long i = 0; i < static_cast<long long>(header.size()); ++i)
    if (i != target_column && std::find(ignored.begin(), ignored.end(), i) == ignored.end())
      keep.push_back(i);
  return keep;
}

// ---- the conversion pass --------------------------------------------------

namespace {

// Distinct raw labels in order of first appearance, looked up without
// building a string per row.
class LabelTable {
 public:
  // class_id stays -1 until a row with this label is kept; an ignored label never gets one.
  struct Entry {
    std::string text;
    bool ignored = false;
    long long class_id = -1;
    long long count = 0;
  };
  explicit LabelTable(const std::vector<std::string>& ignorelabels) : ignore_(ignorelabels) {}
  Entry& find_or_add(std::string_view label) {
    auto it = index_.find(label);
    if (it != index_.end()) return entries_[it->second];
    Entry& e = entries_.emplace_back();
    e.text.assign(label.data(), label.size());
    // Decided once per distinct label, so the list of ignored labels is not searched for each row.
    e.ignored = std::find(ignore_.begin(), ignore_.end(), e.text) != ignore_.end();
    // The key must view the entry's own text, because label may point into a record that the next
    // read overwrites.
    index_.emplace(std::string_view(e.text), entries_.size() - 1);
    return e;
  }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  // A reference: the caller's list has to outlive the table.
  const std::vector<std::string>& ignore_;
  std::deque<Entry> entries_;  // stable addresses for the views in index_
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Appends to an ordered object whose keys are known to be distinct,
// skipping the linear duplicate search of the ordered map.
void push_unique(Value& object, const std::string& key, long long value) {
  auto& items = object.get_ref<Value::object_t&>();
  // The ordered object is a vector of pairs underneath, and appending to that vector directly
  // keeps a long class list from costing quadratic time. The caller has to guarantee that the key
  // is new.
  static_cast<std::vector<std::pair<const std::string, Value>>&>(items).emplace_back(key, value);
}

[[noreturn]] void too_short(const RecordReader& reader, long long column) {
  throw IndexError("row " + std::to_string(reader.record_number()) + " of " + shown(reader.path()) +
                   " has " + std::to_string(reader.size()) + " fields, too few for column " +
                   std::to_string(column));
}

}  // namespace

// Streams the table once, writing the kept columns in the given order with the class number last.
// Class numbers are given in order of first appearance. A row too short for a needed column
// throws, and the unfinished output is then removed by its destructor.
PassResult preprocess_with_reader(const std::string& inputfile, const std::string& outputfile,
                                  bool headerless, const std::vector<std::string>& ignorelabels,
                                  const std::vector<long long>& columns_to_keep,
                                  long long target_column) {
  debug("");
  RecordReader reader(inputfile);
  AtomicOutput out(outputfile);
  std::string& buf = out.buffer();
  LabelTable labels(ignorelabels);
  // The pointers stay valid because a deque does not move its elements when it grows at the end.
  std::vector<const LabelTable::Entry*> mapped;  // class id -> entry
  long long n_instances = 0;
  if (!headerless) reader.next();
  while (reader.next()) {
    const long long n = static_cast<long long>(reader.size());
    if (n == 0) continue;
    // A negative column counts from the end of the row: -1 in a row of 5 fields is field 4.
    const long long t = target_column < 0 ? n + target_column : target_column;
    if (t < 0 || t >= n) too_short(reader, target_column);
    auto& entry = labels.find_or_add(reader[static_cast<std::size_t>(t)]);
    // Ignored rows leave before a number is assigned, so class numbers have no gaps: labels b, x,
    // a with x ignored give b 0 and a 1.
    if (entry.ignored) continue;
    if (entry.class_id < 0) {
      entry.class_id = static_cast<long long>(mapped.size());
      mapped.push_back(&entry);
    }
    ++entry.count;
    for (long long k : columns_to_keep) {
      if (k >= n) too_short(reader, k);
      append_converted(buf, reader[static_cast<std::size_t>(k)]);
      buf.push_back(',');
    }
    append_uint(buf, static_cast<uint64_t>(entry.class_id));
    buf.push_back('\n');
    out.maybe_flush();
    ++n_instances;
  }
  out.commit();

  PassResult r;
  r.n_instances = n_instances;
  r.n_classes = static_cast<long long>(mapped.size());
  for (const auto* e : mapped) {
    push_unique(r.mapping, e->text, e->class_id);
    push_unique(r.class_counts, e->text, e->count);
  }
  // This list also has the ignored labels, which mapping and class_counts leave out.
  for (const auto& e : labels.entries()) r.all_classes.push_back(e.text);
  return r;
}

CleanResult clean(const std::string& inputfile, const std::string& outputfile, const std::string& target,
                  bool headerless, const std::vector<std::string>& ignorecolumns,
                  const std::vector<std::string>& ignorelabels, bool /*alphanumeric*/, bool /*numeric*/) {
  setup_logging();
  debug("\n");
  debug(kBar);
  debug(kPad + "Starting data cleaning process.");
  debug(kBar);
  debug("Getting header and target column.");
  auto [header, target_column] = get_header_and_target_column(inputfile, target, headerless);
  debug("Getting columns to keep.");
  std::vector<long long> keep;
  if (!ignorecolumns.empty()) {
    keep = get_idxs_to_keep(header, ignorecolumns, headerless, target_column);
  } else {
    for (long long i = 0; i < static_cast<long long>(header.size()); ++i)
      if (i != target_column) keep.push_back(i);
  }
  CleanResult r;
  if (headerless) {
    // Without a header the kept columns are numbered afresh: keeping 0, 2 and 5 gives "0", "1",
    // "2" and "target".
    for (std::size_t i = 0; i < keep.size(); ++i) r.processed_header.push_back(std::to_string(i));
    r.processed_header.push_back("target");
  } else {
    for (long long k : keep) r.processed_header.push_back(header[static_cast<std::size_t>(k)]);
    // Catches the -1 that a blank header line leads to, before it is used as an index.
    if (target_column < 0 || target_column >= static_cast<long long>(header.size()))
      throw IndexError("the header of " + shown(inputfile) + " has no target column");
    r.processed_header.push_back(header[static_cast<std::size_t>(target_column)]);
  }
  r.n_attrs = static_cast<long long>(keep.size());
  const auto start = std::chrono::steady_clock::now();
  debug("Processing with reader.");
  PassResult pass = preprocess_with_reader(inputfile, outputfile, headerless, ignorelabels, keep, target_column);
  // Position in the output to column in the input, with the target last as in the written rows:
  // keeping 0 and 2 with target 1 gives 0, 2, 1.
  r.map_processed_indices_to_originals = keep;
  r.map_processed_indices_to_originals.push_back(target_column);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  debug("Total Time to Process: " + support::pyformat::float_repr(support::pyformat::round(secs, 4)) +
        " seconds");
  debug(kBar);
  debug(kPad + "Ending data cleaning process.");
  debug(kBar);
  r.n_classes = pass.n_classes;
  r.n_instances = pass.n_instances;
  r.mapping = std::move(pass.mapping);
  r.all_classes = std::move(pass.all_classes);
  r.class_counts = std::move(pass.class_counts);
  return r;
}

// ---- the strict cleaner ---------------------------------------------------

namespace {

std::string list_repr(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += support::pyformat::repr_string(names[i]);
  }
  return s + "]";
}

// 10**r as the double Python multiplies by; nullopt when it is not finite
// or underflows to zero.
std::optional<double> power_of_ten(int r) {
  // Parsing the literal gives the correctly rounded double, which std::pow does not promise.
  std::string lit = "1e" + std::to_string(r);
  double p = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), p);
  if (res.ec != std::errc() || !std::isfinite(p) || p == 0) return std::nullopt;
  return p;
}

// Drops leading zeros without going through a number type, so any length is kept exactly: "007"
// gives 7, and negative zero gives plain 0.
void append_digits_text(std::string& out, bool neg, const std::string& digits) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) { out.push_back('0'); return; }
  if (neg) out.push_back('-');
  out.append(digits, first, std::string::npos);
}

// Converts cells for strict_clean and records each new class in the caller's StrictState. It keeps
// references to the state and to the user mapping, so both must outlive it.
class StrictCleaner {
 public:
  StrictCleaner(StrictState& state, int rounding, const Value& user_mapping)
      : state_(state), rounding_(rounding), user_(user_mapping) {
    // A rounding of -1 means none. For other values pow_ stays empty when the power does not fit a
    // double, and the code below then takes its fallback.
    if (rounding_ != -1) pow_ = power_of_ten(rounding_);
  }

  // An attribute cell (already without the four characters).
  void convert(std::string& out, std::string_view cell) {
    bool neg = false;
    // Whole numbers are tried first and copied as digits, so an id longer than a double can
    // represent loses nothing.
    if (whole_number(cell, neg, digits_)) { append_digits_text(out, neg, digits_); return; }
    if (auto x = parse_float(cell); x && !std::isnan(*x)) {
      if (rounding_ == -1) { append_number_text(out, *x); return; }
      if (pow_ && std::isfinite(*x) && std::isfinite(*x * *pow_)) {
        // Cuts toward zero and does not round: with rounding 2, 3.14159 becomes 314.159, then 314,
        // then 3.14. NaN, infinity and products that overflow do not get here and are written as
        // checksums.
        append_number_text(out, std::trunc(*x * *pow_) / *pow_);
        return;
      }
    }
    append_uint(out, crc32_of(cell));
  }

  // A label cell (already without the four characters); appends its id.
  void convertclassid(std::string& out, std::string_view label) {
    if (label.empty()) throw ValueError("All cells in the target column must contain a class label.");
    if (!user_.empty()) {
      auto it = user_.find(std::string(label));
      if (it == user_.end())
        throw ValueError("Class label '" + std::string(label) +
                         "' encountered in input not defined in user-provided mapping.");
      const Value& v = *it;
      if (!v.is_number() || (v.is_number_float() && v.get<double>() != std::trunc(v.get<double>())))
        throw ValueError("Class labels must be mapped to integer values.");
      std::string id = v.is_number_float() ? number_text(v.get<double>()) : v.dump();
      // No reverse entry is made for user-mapped labels; strict_clean tells the two kinds of
      // mapping apart by the empty revmapping.
      remember(ClassKey{false, id, 0}, label, false);
      out += id;
      return;
    }
    if (auto x = parse_float(label); x && std::isfinite(*x)) {
      std::optional<double> whole;
      if (rounding_ == -1) {
        double scaled = *x * 100;
        // Numeric labels are reduced to whole numbers, so 2.75 becomes 275, then 2.75, then 2, and
        // labels such as 2.2 and 2.9 share class 2.
        if (std::isfinite(scaled)) whole = std::trunc(std::trunc(scaled) / 100);
      } else if (pow_ && std::isfinite(*x * *pow_)) {
        whole = std::trunc(*x * *pow_ / *pow_);
      }
      if (whole) {
        // A numeric label is written as its own value, while the text labels below are written as
        // their position in the class list.
        std::string id = integer_text(*whole);
        remember(ClassKey{false, id, 0}, label, true);
        out += id;
        return;
      }
    }
    const std::size_t pos = remember(ClassKey{true, "", crc32_of(label)}, label, true);
    append_uint(out, pos);
  }

 private:
  // Gives the position of a class in classlist, adding it when new. Only the first label seen for
  // a key is stored as its raw text.
  std::size_t remember(ClassKey key, std::string_view label, bool reverse) {
    // The prefix keeps a checksum apart from a number with the same digits.
    key_buf_.assign(key.is_hash ? "h" : "t");
    key_buf_ += key.is_hash ? std::to_string(key.hash) : key.text;
    auto it = positions_.find(key_buf_);
    if (it != positions_.end()) return it->second;
    const std::size_t pos = state_.classlist.size();
    positions_.emplace(key_buf_, pos);
    state_.classlist.push_back(key);
    state_.raw_classlist.emplace_back(label);
    if (reverse) state_.revmapping.emplace_back(std::move(key), std::string(label));
    return pos;
  }

  StrictState& state_;
  int rounding_;
  const Value& user_;
  std::optional<double> pow_;
  std::string digits_, key_buf_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// True when the class keys are exactly 0 to n-1 in any order. The texts are compared after sorting
// by value, so "1.0" does not pass for 1, and a single checksum key makes the answer false.
bool keys_contiguous(const std::vector<ClassKey>& classlist) {
  std::vector<std::pair<double, const ClassKey*>> sorted;
  for (const auto& k : classlist) {
    if (k.is_hash) {
      sorted.emplace_back(static_cast<double>(k.hash), &k);
    } else {
      auto v = parse_float(k.text);
      if (!v) return false;
      sorted.emplace_back(*v, &k);
    }
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i].second->is_hash || sorted[i].second->text != std::to_string(i)) return false;
  return true;
}

}  // namespace

// Converts a table whose last column is the label in one pass, refusing rows of unequal width. The
// caller's state is emptied first and holds the classes found when the call returns.
StrictCleanResult strict_clean(const std::string& filename, const std::string& outfile, StrictState& state,
                               int rounding, bool headerless, const Value& user_mapping) {
  state = StrictState{};
  RecordReader reader(filename);
  AtomicOutput out(outfile);
  StrictCleaner cleaner(state, rounding, user_mapping);
  std::vector<std::string> header;
  if (!headerless && reader.next()) header = reader.row();
  long long rowcount = 0, rowlen = 0;
  std::string cell;
  std::string& buf = out.buffer();
  while (reader.next()) {
    const long long n = static_cast<long long>(reader.size());
    if (n == 0) continue;
    ++rowcount;
    // The first data row sets the width that later rows must match. The header's names are checked
    // for repeats at this point too.
    if (rowcount == 1) {
      rowlen = n;
      if (!headerless) {
        std::vector<std::string> dups;
        for (std::size_t i = 0; i < header.size(); ++i) {
          bool repeated = std::find(header.begin() + static_cast<long>(i) + 1, header.end(), header[i]) != header.end();
          if (repeated && std::find(dups.begin(), dups.end(), header[i]) == dups.end()) dups.push_back(header[i]);
        }
        if (!dups.empty())
          throw ValueError("RFC 4180 CSV format violation in header: Each column must have unique name. "
                           "Duplicates: " + list_repr(dups) + "\nHeader:" + list_repr(header));
      }
      if (n < 2) throw ValueError("Table must contain at least 1 input attribute column and 1 label column.");
    }
    if (n != rowlen)
      throw ValueError("RFC 4180 CSV format violation in row " + std::to_string(rowcount) +
                       ": Each line must contain the same number of fields throughout the file.");
    for (long long i = 0; i < n; ++i) {
      cell.clear();
      // The four characters are dropped before conversion, so a quoted "1,000" is read as the
      // number 1000.
      for (char c : reader[static_cast<std::size_t>(i)])
        if (!bad_char(c)) cell.push_back(c);
      if (i + 1 < n) {
        cleaner.convert(buf, cell);
        buf.push_back(',');
      } else {
        cleaner.convertclassid(buf, cell);
      }
    }
    buf.push_back('\n');
    out.maybe_flush();
  }
  out.commit();

  StrictCleanResult r;
  r.n_classes = static_cast<long long>(state.classlist.size());
  if (r.n_classes < 2) throw ValueError("Minimum amount classes must be 2.");
  // As many classes as rows means that no label value repeats.
  if (r.n_classes == rowcount)
    throw ValueError("This looks like a regression problem. This version can only deal with classification.");
  r.n_instances = rowcount;
  r.n_attrs = rowlen - 1;
  r.contiguous = keys_contiguous(state.classlist);
  // When the written labels already are 0 to n-1, no mapping is needed and it stays empty.
  if (!r.contiguous) {
    for (std::size_t i = 0; i < state.classlist.size(); ++i) {
      // The raw label is the key when the cleaner chose the ids itself; with a user mapping it is
      // the id that mapping gave.
      const std::string& key =
          state.revmapping.empty() ? state.classlist[i].text : state.revmapping[i].second;
      push_unique(r.mapping, key, static_cast<long long>(i));
    }
  }
  if (headerless) {
    for (long long i = 0; i + 1 < rowlen; ++i) r.header.push_back(std::to_string(i));
    r.header.push_back("target");
    for (long long i = 0; i < rowlen; ++i) r.ogheader.push_back(std::to_string(i));
  } else {
    r.header = header;
    r.ogheader = header;
  }
  r.raw_classlist = state.raw_classlist;
  return r;
}

// ---- the table inspector --------------------------------------------------

CSVinfo::CSVinfo(int vebosity, const std::string& input_file, bool headerless, const Value& target_field_name,
                 long long sample_data_rows)
    : vebosity_(vebosity),
      path_(input_file),
      headerless_(headerless),
      target_(target_field_name),
      sample_rows_(sample_data_rows) {}

// Reads the first record once and resolves the target to an index. inspected_ is set at the very
// end, so after an exception the next call starts over.
void CSVinfo::inspect() {
  if (inspected_) return;
  RecordReader reader(path_);
  if (!reader.next()) throw ValueError("the table " + shown(path_) + " is empty");
  const long long fields = static_cast<long long>(reader.size());
  header_.clear();
  if (headerless_) {
    for (long long i = 0; i < fields; ++i) header_.push_back(std::to_string(i));
  } else {
    header_ = reader.row();
  }
  if (target_.is_null()) {
    target_index_ = fields - 1;
  } else if (target_.is_number_integer()) {
    target_index_ = target_.get<long long>();
    if (target_index_ < 0 || target_index_ >= fields)
      throw ValueError("target index " + std::to_string(target_index_) + " is outside the table's " +
                       std::to_string(fields) + " fields");
  } else if (target_.is_string()) {
    auto it = std::find(header_.begin(), header_.end(), target_.get<std::string>());
    if (it == header_.end()) throw ValueError("target " + shown(target_.get<std::string>()) + " names no column");
    target_index_ = it - header_.begin();
  } else {
    throw ValueError("the target must be a column name, a column index or none");
  }
  // Reached with -1 when the first record is blank and no target was named.
  if (target_index_ < 0) throw ValueError("the table " + shown(path_) + " has no columns");
  inspected_ = true;
}

Value CSVinfo::fingerprint_file() {
  inspect();
  Value r = Value::object();
  r["success"] = true;
  r["input_file"] = path_;
  struct stat st {};
  r["file_size_bytes"] = ::stat(path_.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL;
  r["fields_length"] = header_.size();
  bool dup = false;
  for (std::size_t i = 0; i < header_.size() && !dup; ++i)
    dup = std::find(header_.begin() + static_cast<long>(i) + 1, header_.end(), header_[i]) != header_.end();
  r["has_duplicate_column_headers"] = dup;
  // The digest covers the column names alone, so it is one value per table.
  std::string joined;
  for (const auto& h : header_) {
    // The length in front of each name keeps different headers apart: "ab","c" joins to "2:ab1:c"
    // and "a","bc" to "1:a2:bc".
    joined += std::to_string(h.size());
    joined.push_back(':');
    joined += h;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  r["header_hash"] = hex;
  // The target is reported in the form it was asked for: an index for an index, otherwise the
  // column's name.
  if (target_.is_number_integer()) r["target_field"] = target_index_;
  else r["target_field"] = header_[static_cast<std::size_t>(target_index_)];
  if (headerless_) r["headerless"] = true;
  if (vebosity_ == 1) r["header"] = header_;
  return r;
}

// Adds row and class counts to the fingerprint with a second pass over the table. names and
// populations grow together, and index maps a label to its position in both.
Value CSVinfo::class_report() {
  Value r = fingerprint_file();
  RecordReader reader(path_);
  long long rows = 0, inconsistent = 0, sampled = 0;
  std::vector<std::string> names;
  std::vector<long long> populations;
  std::unordered_map<std::string, std::size_t> index;
  Value sample = Value::array();
  const bool want_sample = vebosity_ == 1 && sample_rows_ > 0;
  bool first = true;
  while (reader.next()) {
    if (reader.size() == 0) continue;
    // Sampling comes before the header is skipped, so the header row, when there is one, is the
    // first sample and counts toward the limit.
    if (want_sample && sampled < sample_rows_) {
      sample.push_back(reader.row());
      ++sampled;
    }
    if (first && !headerless_) { first = false; continue; }
    first = false;
    ++rows;
    if (reader.size() != header_.size()) ++inconsistent;
    // A row of the wrong width still counts toward its class as long as it reaches the target
    // column.
    if (static_cast<std::size_t>(target_index_) >= reader.size()) continue;
    std::string label(reader[static_cast<std::size_t>(target_index_)]);
    // emplace leaves an existing label's position alone; names.size() is used for a new label,
    // which is then appended at that position.
    auto [it, added] = index.emplace(label, names.size());
    if (added) {
      names.push_back(label);
      populations.push_back(0);
    }
    ++populations[it->second];
  }
  r["row_count"] = rows;
  r["inconsistent_row_count"] = inconsistent;
  r["class_names"] = names;
  r["class_populations"] = populations;
  if (want_sample) r["csv_sample"] = sample;
  return r;
}

}  // namespace tessaro::velmora::cleaning
