/*
 * Provides Python-like string operations over UTF-8 std::string values, each returning a new
 * result and leaving its input alone. Case changes, stripping, splitting and searching work byte
 * by byte, while padding, truncating, wrapping and replacing an empty pattern count code points
 * through utf8_length or ops::code_points. The functions share no state and can be called in any
 * order. Arguments that cannot be honoured, such as an empty separator or a wrap width of 0, raise
 * RenderError.
 */
#include "jinja/text.h"

#include <algorithm>
#include <cctype>

#include "jinja/errors.h"
#include "jinja/ops.h"
#include "jinja/value.h"

namespace tessaro::jinja::text {

namespace {

// Fixed to six ASCII characters, so the result does not depend on the locale and no byte of a
// multi-byte character matches.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Joins the half-open range [from, to); a to past the end is cut to the size of cps.
std::string join(const std::vector<std::string>& cps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < cps.size(); ++i) out += cps[i];
  return out;
}

}  // namespace

std::string upper(const std::string& s) {
  std::string out = s;
  // The inner cast keeps the argument in the range std::toupper accepts, since a plain char may be
  // negative. In the "C" locale bytes from 0x80 up come back unchanged, so multi-byte characters
  // stay intact.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(const std::string& s) {
  std::string out = s;
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lowers everything first, then raises the first byte: "hELLO" becomes "Hello".
std::string capitalize(const std::string& s) {
  std::string out = lower(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Characters after a word's first are lowered, and an apostrophe does not start a word: "it's o-K"
// becomes "It's O-K".
std::string title(const std::string& s) {
  auto is_delim = [](char c) { return is_blank(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<'; };
  std::string out;
  out.reserve(s.size());
  bool word_start = true;
  for (char c : s) {
    if (is_delim(c)) {
      out += c;
      word_start = true;
    } else {
      out += static_cast<char>(word_start ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
      word_start = false;
    }
  }
  return out;
}

// chars is a set, not a prefix or suffix: stripping "xy" from "xyabcx" leaves "abc". The right
// scan stops at b, so a string made up only of such characters gives "" and e - b cannot wrap
// below zero.
std::string strip(const std::string& s, const std::string& chars, bool left, bool right) {
  std::size_t b = 0, e = s.size();
  if (left)
    while (b < e && chars.find(s[b]) != std::string::npos) ++b;
  if (right)
    while (e > b && chars.find(s[e - 1]) != std::string::npos) --e;
  return s.substr(b, e - b);
}

// The two modes treat empty pieces differently. With a separator "a,,b" gives "a", "", "b", and ""
// gives one empty piece; with sep null, runs of blanks count as one break and "" gives no pieces.
// A negative maxsplit means no limit.
std::vector<std::string> split(const std::string& s, const std::string* sep, long long maxsplit) {
  std::vector<std::string> out;
  if (sep) {
    // An empty separator would match at start without moving it, and the loop below would never
    // end.
    if (sep->empty()) throw RenderError("empty separator");
    std::size_t start = 0;
    for (;;) {
      std::size_t p = s.find(*sep, start);
      // Each split pushes one piece, so out.size() is the number of splits done. With maxsplit 1,
      // "a,b,c" stops after "a" and the rest, "b,c", is added whole after the loop.
      if (p == std::string::npos || (maxsplit >= 0 && static_cast<long long>(out.size()) >= maxsplit)) break;
      out.push_back(s.substr(start, p - start));
      start = p + sep->size();
    }
    out.push_back(s.substr(start));
    return out;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i >= s.size()) break;
    if (maxsplit >= 0 && static_cast<long long>(out.size()) >= maxsplit) {
      std::size_t e = s.size();
      while (e > i && is_blank(s[e - 1])) --e;
      out.push_back(s.substr(i, e - i));
      break;
    }
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string replace(const std::string& s, const std::string& old, const std::string& with, long long count) {
  std::string out;
  long long done = 0;
  if (old.empty()) {
    auto cps = ops::code_points(s);
    // Runs one step past the last code point, since n code points have n + 1 gaps: "ab" with "-"
    // gives "-a-b-". A count of 2 fills the gaps from the left and gives "-a-b".
    for (std::size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || done < count) {
        out += with;
        ++done;
      }
      if (i < cps.size()) out += cps[i];
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(old, start);
    if (p == std::string::npos || (count >= 0 && done >= count)) break;
    out.append(s, start, p - start);
    out += with;
    // Resumes behind the match in s, so matches do not overlap and inserted text is not searched
    // again: replacing "aa" by "b" in "aaa" gives "ba".
    start = p + old.size();
    ++done;
  }
  out.append(s, start, std::string::npos);
  return out;
}

std::string pad(const std::string& s, long long width, char how, const std::string& fill) {
  long long len = static_cast<long long>(utf8_length(s));
  if (width <= len) return s;
  // Bounds the fill loops and the memory they use. It comes after the length test, so a string
  // that needs no padding is returned whatever its size.
  if (width > (1LL << 26)) throw RenderError("width too large");
  long long marg = width - len;
  long long left = 0;
  if (how == 'r') left = marg;
  // The odd cell goes left only if marg and width are both odd. Width 5 for "ab" has marg 3 and
  // pads 2 left, 1 right; width 4 for "a" also has marg 3 but pads 1 left, 2 right.
  if (how == 'c') left = marg / 2 + (marg & width & 1);  // CPython's rounding
  long long right = marg - left;
  std::string out;
  for (long long i = 0; i < left; ++i) out += fill;
  out += s;
  for (long long i = 0; i < right; ++i) out += fill;
  return out;
}

std::string truncate(const std::string& s, long long length, bool killwords, const std::string& end, long long leeway) {
  long long end_len = static_cast<long long>(utf8_length(end));
  // Keeps length - end_len from going negative before it is cast to std::size_t below.
  if (length < end_len) throw RenderError("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
  if (leeway < 0) throw RenderError("expected leeway >= 0, got " + std::to_string(leeway));
  auto cps = ops::code_points(s);
  if (static_cast<long long>(cps.size()) <= length + leeway) return s;
  // Leaves room for end within length. For "foo bar baz qux" with length 9, end "..." and leeway
  // 0, head is "foo ba"; killwords gives "foo ba...", otherwise the cut moves back to the space
  // and gives "foo...".
  std::string head = join(cps, 0, static_cast<std::size_t>(length - end_len));
  if (killwords) return head + end;
  std::size_t sp = head.rfind(' ');
  if (sp != std::string::npos) head.resize(sp);
  return head + end;
}

namespace {

// textwrap.wrap of one paragraph, without hyphen splitting.
std::vector<std::string> wrap_paragraph(const std::string& line, long long width, bool break_long) {
  std::vector<std::vector<std::string>> chunks;  // each chunk as code points
  auto cps = ops::code_points(line);
  // Cuts the line into alternating runs of blanks and non-blanks, so "aa bb" gives "aa", " ",
  // "bb". The inner loop takes at least one code point, which moves i forward.
  for (std::size_t i = 0; i < cps.size();) {
    bool ws = cps[i].size() == 1 && is_blank(cps[i][0]);
    std::vector<std::string> chunk;
    while (i < cps.size() && (cps[i].size() == 1 && is_blank(cps[i][0])) == ws) chunk.push_back(cps[i++]);
    chunks.push_back(std::move(chunk));
  }
  auto is_ws = [](const std::vector<std::string>& c) { return !c.empty() && c[0].size() == 1 && is_blank(c[0][0]); };
  std::vector<std::string> lines;
  std::size_t k = 0;
  while (k < chunks.size()) {
    // Blanks at a break are dropped, but those before the first output line are kept as its
    // indentation.
    if (is_ws(chunks[k]) && !lines.empty()) ++k;
    if (k >= chunks.size()) break;
    std::vector<std::vector<std::string>> cur;
    long long cur_len = 0;
    while (k < chunks.size()) {
      long long l = static_cast<long long>(chunks[k].size());
      if (cur_len + l > width) break;
      cur.push_back(chunks[k++]);
      cur_len += l;
    }
    // A chunk that merely missed the space left waits for the next line; only one wider than a
    // whole line needs handling here.
    if (k < chunks.size() && static_cast<long long>(chunks[k].size()) > width) {
      if (break_long) {
        // With width 5 and "ab " already placed, 2 code points of the long word go on this line.
        // The chunk is longer than width, so some of it always remains at chunks[k] for the next
        // round.
        long long space = std::max(width - cur_len, 1LL);
        auto& c = chunks[k];
        cur.emplace_back(c.begin(), c.begin() + space);
        c.erase(c.begin(), c.begin() + space);
      } else if (cur.empty()) {
        // Lets an unbreakable word have an overlong line to itself; without this k would never
        // advance.
        cur.push_back(chunks[k++]);
      }
    }
    if (!cur.empty() && is_ws(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::string out;
      for (const auto& c : cur)
        for (const auto& cp : c) out += cp;
      lines.push_back(std::move(out));
    }
  }
  return lines;
}

}  // namespace

// Wraps each input line separately and joins everything with wrapstring, which thus replaces the
// original newlines too. An empty line yields no parts but still gets its separator, so blank
// lines survive.
std::string wordwrap(const std::string& s, long long width, bool break_long_words, const std::string& wrapstring) {
  if (width <= 0) throw RenderError("invalid width " + std::to_string(width) + " (must be > 0)");
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!first) out += wrapstring;
    first = false;
    auto parts = wrap_paragraph(line, width, break_long_words);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += wrapstring;
      out += parts[i];
    }
    // A final newline ends the last line rather than opening another, so "a\n" gives "a".
    if (nl == std::string::npos || nl + 1 == s.size()) break;
    start = nl + 1;
  }
  return out;
}

std::string indent(const std::string& s, const std::string& indention, bool first, bool blank) {
  // Lines as str.splitlines() gives them after a newline is appended.
  std::vector<std::string> lines;
  // The extra newline guarantees at least one entry, which makes lines[0] valid even for "". It
  // also turns "a\n" into "a" and "", so the result keeps its trailing newline.
  std::string t = s + "\n";
  std::size_t start = 0;
  for (std::size_t p; (p = t.find('\n', start)) != std::string::npos; start = p + 1) lines.push_back(t.substr(start, p - start));
  std::string rv;
  if (blank) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + indention;
      rv += lines[i];
    }
  } else {
    rv = lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) rv += "\n" + (lines[i].empty() ? lines[i] : indention + lines[i]);
  }
  return first ? indention + rv : rv;
}

}  // namespace tessaro::jinja::text
