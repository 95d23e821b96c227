/*
 * Turns template source into a flat token list in one forward pass. The source is normalised
 * first; then a loop finds the next opening delimiter, cuts and trims the text before it, and
 * hands the tag to a reader for comments, raw blocks or expressions. Each finished tag leaves
 * flags that say how the following text is trimmed, so text and tags must be handled strictly in
 * source order. The readers share one position and one line counter and have to keep them in step.
 * Malformed input leaves as a TemplateSyntaxError.
 */
#include "jinja/lexer.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "jinja/errors.h"

namespace tessaro::jinja {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// The cast matters because the <cctype> functions are undefined for negative values, which bytes
// of 0x80 and above have where char is signed.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Line ends become "\n"; one trailing line end is dropped unless kept.
std::string normalize(std::string_view src, bool keep_trailing_newline) {
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\r') {
      out += '\n';
      // A "\r\n" pair is one line end, so its second half is skipped: "a\r\nb\rc" becomes
      // "a\nb\nc". The rest of the lexer can then count lines by '\n' alone.
      if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
    } else {
      out += src[i];
    }
  }
  if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Appends one code point as one to four bytes: the lead byte carries the top bits, each later byte
// six more. For 0xE9 the second branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The caller
// has to keep cp at or below 0x10FFFF, which the last branch can hold.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Invariant: pos_ indexes the normalised copy in src_, not the caller's text, and line_ is the
// line of pos_. Code that may cross a newline must move with advance_to; a bare ++pos_ is fine
// just where the characters skipped cannot be newlines, as in names, numbers and operators.
class Lexer {
 public:
  Lexer(std::string_view source, const std::string& name, const LexOptions& opts)
      : src_(normalize(source, opts.keep_trailing_newline)), name_(name), opts_(opts) {}

  std::vector<Token> run() {
    while (pos_ < src_.size()) {
      std::size_t p = find_tag(pos_);
      std::string text = src_.substr(pos_, p - pos_);
      // Saved before advance_to moves line_ past the text, so the token carries the line where the
      // text begins, even if its leading newlines are trimmed afterwards.
      int text_line = line_;
      advance_to(p);
      // The previous tag's rules come first, and they also clear the flags that lex_tag will set
      // again for the next text.
      apply_leading_rules(text);
      // Reading p + 1 is within bounds because find_tag matches two characters; the sign after
      // them may be absent, and '\0' then stands for no sign.
      if (p < src_.size()) apply_trailing_rules(text, src_[p + 1], p + 2 < src_.size() ? src_[p + 2] : '\0');
      emit_text(std::move(text), text_line);
      if (p >= src_.size()) break;
      lex_tag();
    }
    tokens_.push_back({Tok::Eof, "", line_});
    return std::move(tokens_);
  }

 private:
  // A line of 0 means the current line. Readers of constructs that can span lines pass their start
  // line, so the message points at the opening rather than at the end of the template.
  [[noreturn]] void fail(const std::string& msg, int line = 0) const {
    throw TemplateSyntaxError(msg, name_, line ? line : line_);
  }

  // Returns the size of the source when no tag is left, which run takes as "the rest is text".
  std::size_t find_tag(std::size_t from) const {
    for (std::size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  void advance_to(std::size_t p) {
    for (; pos_ < p; ++pos_)
      if (src_[pos_] == '\n') ++line_;
  }

  // Whitespace taken off the front of a text by the tag before it.
  void apply_leading_rules(std::string& text) {
    if (strip_next_) {
      std::size_t i = 0;
      while (i < text.size() && is_space(text[i])) ++i;
      text.erase(0, i);
    } else if (trim_newline_ && !text.empty() && text[0] == '\n') {
      text.erase(0, 1);
    }
    strip_next_ = false;
    trim_newline_ = false;
  }

  // Whitespace taken off the end of a text by the tag after it.
  void apply_trailing_rules(std::string& text, char kind, char sign) {
    // A '-' takes all trailing whitespace, newlines included, whatever the options say. A '+'
    // switches lstrip_blocks off for this tag, and "{{" is exempt from that option.
    if (sign == '-') {
      std::size_t n = text.size();
      while (n > 0 && is_space(text[n - 1])) --n;
      text.resize(n);
    } else if (sign != '+' && opts_.lstrip_blocks && kind != '{') {
      // Finds where the last line of the text begins. For "a\n  " the newline is at 1, so lpos is
      // 2 and the text shrinks to "a\n". Without a newline lpos is 0, and the text counts as the
      // start of a line just when line_starting_ says so.
      std::size_t lpos = text.rfind('\n');
      lpos = lpos == std::string::npos ? 0 : lpos + 1;
      if ((lpos > 0 || line_starting_) && lpos < text.size()) {
        bool blank = true;
        for (std::size_t i = lpos; i < text.size(); ++i) blank = blank && is_space(text[i]);
        if (blank) text.resize(lpos);
      }
    }
  }

  void emit_text(std::string text, int line) {
    if (!text.empty()) tokens_.push_back({Tok::Text, std::move(text), line});
  }

  // After a tag: what its end does to the next text, and whether the next
  // text starts a line (for lstrip_blocks).
  void after_tag_end(bool strip, bool block_like, bool plus) {
    strip_next_ = strip;
    trim_newline_ = !strip && block_like && !plus && opts_.trim_blocks;
    if (strip) {
      std::size_t i = pos_;
      while (i < src_.size() && is_space(src_[i])) ++i;
      // The whitespace is measured here but removed later by apply_leading_rules. The next text
      // starts a line if the last character to be removed is a newline.
      line_starting_ = i > pos_ && src_[i - 1] == '\n';
    } else if (trim_newline_) {
      line_starting_ = pos_ < src_.size() && src_[pos_] == '\n';
    } else {
      // Text with a newline of its own needs no flag, because apply_trailing_rules then finds a
      // line start inside it.
      line_starting_ = false;
    }
  }

  void lex_tag() {
    char kind = src_[pos_ + 1];
    int start_line = line_;
    advance_to(pos_ + 2);
    // After "{{" a '+' is left in place, to be read as an operator of the expression. A '-' is
    // taken as the strip sign for each kind of tag, so "{{-1}}" strips and yields the number 1.
    if (pos_ < src_.size() && (src_[pos_] == '-' || (src_[pos_] == '+' && kind != '{'))) advance_to(pos_ + 1);
    if (kind == '#') return lex_comment(start_line);
    if (kind == '%' && try_raw(start_line)) return;
    tokens_.push_back({kind == '{' ? Tok::VarBegin : Tok::BlockBegin, "", start_line});
    lex_inside(kind == '{' ? '}' : '%', start_line);
  }

  void lex_comment(int start_line) {
    std::size_t end = src_.find("#}", pos_);
    if (end == std::string::npos) fail("missing end of comment tag", start_line);
    // The test against pos_ keeps a sign from counting twice: in "{#-#}" the '-' was already
    // consumed as the opening sign, so end equals pos_ and nothing is stripped after the comment.
    bool strip = end > pos_ && src_[end - 1] == '-';
    bool plus = end > pos_ && src_[end - 1] == '+';
    advance_to(end + 2);
    after_tag_end(strip, true, plus);
  }

  // Matches "[-+]?\s*NAME\s*[-+]?%}" at i; returns the end position or npos,
  // and the signs before and after.
  std::size_t match_simple_tag(std::size_t i, std::string_view word, char* after_sign) const {
    while (i < src_.size() && is_space(src_[i])) ++i;
    if (src_.compare(i, word.size(), word) != 0) return std::string::npos;
    i += word.size();
    // The word must end here, so that "rawdata" is not taken for "raw".
    if (i < src_.size() && is_name_char(src_[i])) return std::string::npos;
    while (i < src_.size() && is_space(src_[i])) ++i;
    *after_sign = 0;
    if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) *after_sign = src_[i++];
    if (src_.compare(i, 2, "%}") != 0) return std::string::npos;
    return i + 2;
  }

  // Handles a whole raw block in one go and emits its body as a Text token, with no tokens for the
  // raw and endraw tags. On false nothing has been consumed, and lex_tag goes on to read an
  // ordinary block tag.
  bool try_raw(int start_line) {
    char sign = 0;
    std::size_t body = match_simple_tag(pos_, "raw", &sign);
    if (body == std::string::npos) return false;
    // Find the matching endraw.
    std::size_t search = body;
    std::size_t tag = std::string::npos, tag_end = 0;
    char end_before = 0, end_after = 0;
    while ((tag = src_.find("{%", search)) != std::string::npos) {
      std::size_t i = tag + 2;
      end_before = 0;
      if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) end_before = src_[i++];
      tag_end = match_simple_tag(i, "endraw", &end_after);
      if (tag_end != std::string::npos) break;
      // Some other "{%" inside the body is plain text; the search resumes just behind it.
      search = tag + 2;
    }
    if (tag == std::string::npos) fail("missing end of raw directive", start_line);
    std::string text = src_.substr(body, tag - body);
    // Moving in two steps, first to the body and later to tag_end, gives the body its own starting
    // line and still counts the newlines inside it.
    advance_to(body);
    int text_line = line_;
    if (sign == '-') {
      std::size_t k = 0;
      while (k < text.size() && is_space(text[k])) ++k;
      text.erase(0, k);
    }
    if (end_before == '-') {
      std::size_t n = text.size();
      while (n > 0 && is_space(text[n - 1])) --n;
      text.resize(n);
    }
    emit_text(std::move(text), text_line);
    advance_to(tag_end);
    after_tag_end(end_after == '-', true, end_after == '+');
    return true;
  }

  // Reads expression tokens until the closer. The balance of open brackets decides whether "}}"
  // ends the tag: in "{{ {'a': {'b': 1}}}}" the first two braces bring it from 2 to 0, and the
  // next two close the tag.
  void lex_inside(char closer, int start_line) {
    int balance = 0;
    for (;;) {
      while (pos_ < src_.size() && is_space(src_[pos_])) advance_to(pos_ + 1);
      if (pos_ >= src_.size())
        fail(closer == '}' ? "unexpected end of template, expected end of print statement"
                           : "unexpected end of template, expected end of block tag",
             start_line);
      if (balance == 0 && closes(closer)) return;
      char c = src_[pos_];
      if (is_name_start(c)) {
        std::size_t b = pos_;
        while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
        tokens_.push_back({Tok::Name, src_.substr(b, pos_ - b), line_});
      } else if (is_digit(c)) {
        lex_number();
      } else if (c == '\'' || c == '"') {
        lex_string();
      } else {
        lex_operator(balance);
      }
    }
  }

  // At an end delimiter: consume it, emit the end token, set the rules for
  // the text that follows.
  bool closes(char closer) {
    std::size_t i = pos_;
    char sign = 0;
    // The sign is read through a local index, so if no closer follows, pos_ is unchanged and the
    // '-' or '+' is lexed as an operator.
    if (src_[i] == '-' || (src_[i] == '+' && closer == '%')) sign = src_[i++];
    if (i + 1 >= src_.size() || src_[i] != closer || src_[i + 1] != '}') return false;
    tokens_.push_back({closer == '}' ? Tok::VarEnd : Tok::BlockEnd, "", line_});
    advance_to(i + 2);
    after_tag_end(sign == '-', closer == '%', sign == '+');
    return true;
  }

  void lex_number() {
    std::size_t b = pos_;
    auto digits = [&] {
      while (pos_ < src_.size() && (is_digit(src_[pos_]) || (src_[pos_] == '_' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1])))) ++pos_;
    };
    digits();
    bool is_float = false;
    // After a dot (foo.0) only an integer may follow.
    bool after_dot = !tokens_.empty() && tokens_.back().type == Tok::Op && tokens_.back().text == ".";
    if (!after_dot && pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
      ++pos_;
      digits();
      is_float = true;
    }
    if (!after_dot && pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      std::size_t save = pos_++;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (pos_ < src_.size() && is_digit(src_[pos_])) {
        digits();
        is_float = true;
      } else {
        // No digit follows the 'e', so it is not an exponent: "1em" gives the integer 1 and then
        // the name "em".
        pos_ = save;
      }
    }
    std::string text;
    for (std::size_t i = b; i < pos_; ++i)
      if (src_[i] != '_') text += src_[i];
    Token t{is_float ? Tok::Float : Tok::Int, text, line_};
    if (is_float) {
      t.fval = std::strtod(text.c_str(), nullptr);
    } else {
      auto r = std::from_chars(text.data(), text.data() + text.size(), t.ival);
      if (r.ec != std::errc()) {  // too big for 64 bits: keep it as a float
        t.type = Tok::Float;
        t.fval = std::strtod(text.c_str(), nullptr);
      }
    }
    tokens_.push_back(std::move(t));
  }

  void lex_string() {
    char q = src_[pos_];
    int start = line_;
    advance_to(pos_ + 1);
    std::string out;
    for (;;) {
      // Also reached when a lone backslash is the last character, since the escape branch needs a
      // character after it.
      if (pos_ >= src_.size()) fail("unexpected end of string", start);
      char c = src_[pos_];
      if (c == q) {
        advance_to(pos_ + 1);
        break;
      }
      if (c == '\\' && pos_ + 1 < src_.size()) {
        char e = src_[pos_ + 1];
        advance_to(pos_ + 2);
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '0': out += '\0'; break;
          case '\\': out += '\\'; break;
          case '\'': out += '\''; break;
          case '"': out += '"'; break;
          // A backslash before a line end joins the lines: neither character reaches the value,
          // but advance_to has counted the line.
          case '\n': break;
          case 'x': case 'u': case 'U': {
            int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (pos_ + n > src_.size()) fail("truncated escape in string");
            std::string hex = src_.substr(pos_, n);
            char* endp = nullptr;
            unsigned long cp = std::strtoul(hex.c_str(), &endp, 16);
            // endp must reach the end of the hex text, so "\x4g" fails instead of yielding 4.
            if (endp != hex.c_str() + n || cp > 0x10FFFF) fail("bad escape in string");
            append_utf8(out, cp);
            advance_to(pos_ + n);
            break;
          }
          default:
            // An unknown escape keeps its backslash: "\d" stays two characters.
            out += '\\';
            out += e;
        }
        continue;
      }
      out += c;
      advance_to(pos_ + 1);
    }
    tokens_.push_back({Tok::String, std::move(out), start});
  }

  void lex_operator(int& balance) {
    static const char* const two[] = {"//", "**", "==", "!=", "<=", ">="};
    // Pairs are tried first, or "//" would come out as two divisions. A '!' by itself is not in
    // the single set and fails.
    for (const char* op : two) {
      if (src_.compare(pos_, 2, op) == 0) {
        tokens_.push_back({Tok::Op, op, line_});
        pos_ += 2;
        return;
      }
    }
    char c = src_[pos_];
    static const std::string_view one = "+-*/%~()[]{},.:|=<>";
    if (one.find(c) == std::string_view::npos) fail(std::string("unexpected char '") + c + "'");
    if (c == '(' || c == '[' || c == '{') ++balance;
    // A stray closing bracket does not push the balance below zero, which would stop closes from
    // being tried. Bracket kinds are not matched against each other here.
    if ((c == ')' || c == ']' || c == '}') && balance > 0) --balance;
    tokens_.push_back({Tok::Op, std::string(1, c), line_});
    ++pos_;
  }

  std::string src_;
  // A reference, not a copy: the caller's string has to outlive the lexer, as it does in tokenize.
  const std::string& name_;
  LexOptions opts_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool strip_next_ = false;
  bool trim_newline_ = false;
  // True at first because the template's beginning is a line start.
  bool line_starting_ = true;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const std::string& name, const LexOptions& opts) {
  return Lexer(source, name, opts).run();
}

}  // namespace tessaro::jinja
