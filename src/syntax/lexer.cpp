/*
 * Turns source text into a flat vector of spanned tokens in one forward pass, and can also collect
 * comments and blank-line numbers for a formatter. The Lexer class keeps a byte position and a
 * 1-based line and column. run looks at each byte and hands off to small helpers, which append to
 * out_ and move those counters forward together. Two per-line flags record whether a token, or any
 * content at all, has been seen on the line; they decide comment placement and which lines are
 * blank. The first lexical error stops the run and is returned as a Diag with a span. lex and
 * lex_trivia differ only in whether trivia is gathered and returned.
 */
#include "syntax/lexer.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "support/text.h"

namespace kelda {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) {
  return is_ident_start(c) || is_digit(c);
}

// Switching on length first means a word is compared only with keywords of that length; anything
// unmatched, including differently cased keywords, is an identifier.
Tok keyword_or_ident(std::string_view w) {
  switch (w.size()) {
    case 2:
      if (w == "fn") return Tok::KwFn;
      if (w == "py") return Tok::KwPy;
      if (w == "if") return Tok::KwIf;
      break;
    case 3:
      if (w == "for") return Tok::KwFor;
      break;
    case 4:
      if (w == "else") return Tok::KwElse;
      if (w == "with") return Tok::KwWith;
      if (w == "none") return Tok::KwNone;
      if (w == "true") return Tok::KwTrue;
      break;
    case 5:
      if (w == "range") return Tok::KwRange;
      if (w == "break") return Tok::KwBreak;
      if (w == "check") return Tok::KwCheck;
      if (w == "false") return Tok::KwFalse;
      break;
    case 6:
      if (w == "struct") return Tok::KwStruct;
      if (w == "import") return Tok::KwImport;
      if (w == "return") return Tok::KwReturn;
      break;
    case 8:
      if (w == "continue") return Tok::KwContinue;
      break;
    default: break;
  }
  return Tok::Ident;
}

// A large source writes tokens worth several times its size; backing that block with
// huge pages saves the kernel one fault per 4 KiB page, which otherwise costs about as
// much as the lexing itself.
void prefer_huge_pages(void* p, size_t bytes) {
  // 2 MiB, the huge page size this code works with.
  constexpr uintptr_t kHuge = 2 << 20;
  // Blocks under two huge pages are left alone, since rounding inward could leave no whole huge
  // page.
  if (bytes < 2 * kHuge) return;
  // lo rounds the start up and hi rounds the end down to 2 MiB boundaries: a start of 0x100000
  // with 5 MiB gives 0x200000 to 0x600000, so only whole huge pages inside the block are advised.
  uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

class Lexer {
 public:
  Lexer(std::string_view src, bool trivia) : src_(src), want_trivia_(trivia) {}

  std::expected<Lexed, Diag> run() {
    // Over-reserving is cheap: pages of the block that are never written are never touched.
    out_.tokens.reserve(src_.size() / 2 + 16);
    prefer_huge_pages(out_.tokens.data(), out_.tokens.capacity() * sizeof(Spanned));
    // A leading shebang line gives no token; the loop then handles its line break and emits no
    // Newline, because there are no tokens yet.
    if (src_.starts_with("#!")) {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      line_has_content_ = true;  // the "#!" line is not blank
    }
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      switch (c) {
        case ' ':
        case '\t':
        // A carriage return is plain whitespace, so CRLF line ends lex the same as LF.
        case '\r': advance_ascii(); break;
        case '\n': line_break(); break;
        case '"':
          if (auto err = string_lit()) return std::unexpected(*err);
          break;
        case '/':
          if (peek(1) == '/') {
            comment();
          } else {
            single(Tok::Slash);
          }
          break;
        case '(': single(Tok::LParen); break;
        case ')': single(Tok::RParen); break;
        case '{': single(Tok::LBrace); break;
        case '}': single(Tok::RBrace); break;
        case '[': single(Tok::LBracket); break;
        case ']': single(Tok::RBracket); break;
        case ',': single(Tok::Comma); break;
        case '.': single(Tok::Dot); break;
        case '+': single(Tok::Plus); break;
        case '-': single(Tok::Minus); break;
        case '*': single(Tok::Star); break;
        case '%': single(Tok::Percent); break;
        case '@': single(Tok::At); break;
        case '?': single(Tok::Question); break;
        case ':': with_eq(Tok::Colon, Tok::ColonEq); break;
        case '=': with_eq(Tok::Equal, Tok::EqEq); break;
        case '<': with_eq(Tok::Less, Tok::LessEq); break;
        case '>': with_eq(Tok::Greater, Tok::GreaterEq); break;
        case '!': with_eq(Tok::Bang, Tok::NotEq); break;
        case '&':
          // A lone & or | is not a token; only the doubled forms exist.
          if (peek(1) != '&') return std::unexpected(error_here("expected &&"));
          double_tok(Tok::AndAnd);
          break;
        case '|':
          if (peek(1) != '|') return std::unexpected(error_here("expected ||"));
          double_tok(Tok::OrOr);
          break;
        default:
          // Digits are tested before identifiers, so a word cannot start with a digit: "2x" lexes
          // as 2 then x.
          if (is_digit(c)) {
            if (auto err = number()) return std::unexpected(*err);
          } else if (is_ident_start(c)) {
            ident();
          } else {
            // The whole UTF-8 character is decoded so the message quotes it rather than its first
            // byte; the span points at its start.
            size_t i = pos_;
            char32_t ch = utf8_next(src_, i);
            return std::unexpected(error_here("unexpected character " + quote_char(ch)));
          }
      }
    }
    return std::move(out_);
  }

 private:
  // Reading past the end gives '\0', which matches none of the characters the lexer looks ahead
  // for.
  char peek(size_t k) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }
  Span here() const { return {line_, col_}; }
  Diag error_here(std::string msg) const { return Diag{std::move(msg), std::nullopt, here()}; }

  void advance_ascii() {
    ++pos_;
    ++col_;
  }

  // A punctuation token of `width` ASCII characters at the current position.
  void push(Tok kind, uint32_t width) {
    // The third field is the column just past the token, on the same line: a width-2 token at
    // column 5 gives 7.
    out_.tokens.push_back(Spanned{Token::bare(kind), here(), col_ + width});
    pos_ += width;
    col_ += width;
    line_has_token_ = true;
    line_has_content_ = true;
  }

  void single(Tok kind) { push(kind, 1); }

  void double_tok(Tok kind) { push(kind, 2); }

  void with_eq(Tok one, Tok two) {
    if (peek(1) == '=') {
      double_tok(two);
    } else {
      single(one);
    }
  }

  void line_break() {
    // Consecutive line breaks yield one Newline, and none comes before the first token, so blank
    // lines leave no trace in the token stream.
    if (!out_.tokens.empty() && out_.tokens.back().tok.kind != Tok::Newline) {
      out_.tokens.push_back(Spanned{Token::bare(Tok::Newline), here(), col_ + 1});
    }
    // A line holding only a comment counts as content and is not blank.
    if (want_trivia_ && !line_has_content_) out_.trivia.blank_lines.push_back(line_);
    ++pos_;
    ++line_;
    col_ = 1;
    line_has_token_ = false;
    line_has_content_ = false;
  }

  void comment() {
    // start skips the two slashes; end stops at the line break, which the main loop then handles.
    size_t start = pos_ + 2;
    size_t end = start;
    while (end < src_.size() && src_[end] != '\n') ++end;
    if (want_trivia_) {
      // Carriage returns before the line break (a CRLF's) belong to it, not to the text.
      size_t text_end = end;
      while (text_end > start && src_[text_end - 1] == '\r') --text_end;
      out_.trivia.comments.push_back(
          Comment{std::string(src_.substr(start, text_end - start)), line_, !line_has_token_});
    }
    line_has_content_ = true;
    // Columns count characters, so multibyte comment text advances the column by its UTF-8
    // character count, not its byte length.
    col_ += static_cast<uint32_t>(utf8_count(src_.substr(pos_, end - pos_)));
    pos_ = end;
  }

  // Reads a string literal; returns an error or nothing.
  std::optional<Diag> string_lit() {
    // Unterminated-string errors point at the opening quote, not at the place where the text ran
    // out.
    Span open = here();
    advance_ascii();
    std::string text;
    while (true) {
      if (pos_ >= src_.size()) return Diag{"unterminated string", std::nullopt, open};
      char c = src_[pos_];
      if (c == '"') {
        advance_ascii();
        break;
      }
      if (c == '\n') return Diag{"unterminated string", std::nullopt, open};
      if (c == '\\') {
        advance_ascii();
        if (pos_ >= src_.size()) return error_here("bad escape");
        char e = src_[pos_];
        // Only \", \\, \n and \t are accepted; any other escaped character, including a line
        // break, is reported as a bad escape.
        switch (e) {
          case '"': text += '"'; break;
          case '\\': text += '\\'; break;
          case 'n': text += '\n'; break;
          case 't': text += '\t'; break;
          default:
            if (e == '\n') {
              ++pos_;
              ++line_;
              col_ = 1;
            } else {
              size_t i = pos_;
              utf8_next(src_, i);
              pos_ = i;
              ++col_;
            }
            return error_here("bad escape");
        }
        advance_ascii();
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        text += c;
        advance_ascii();
      } else {
        // Copy one whole character; invalid bytes become U+FFFD so payloads stay UTF-8.
        size_t i = pos_;
        char32_t ch = utf8_next(src_, i);
        // A one-byte U+FFFD result means an invalid byte, which is replaced; a real U+FFFD in the
        // source takes three bytes and is copied as it stands.
        if (ch == 0xFFFD && i - pos_ == 1) {
          utf8_append(text, ch);
        } else {
          text.append(src_.substr(pos_, i - pos_));
        }
        pos_ = i;
        // Each character advances the column by one, whatever its byte length.
        ++col_;
      }
    }
    Spanned s{Token{Tok::StringLiteral, std::move(text), 0, 0}, open, col_};
    out_.tokens.push_back(std::move(s));
    line_has_token_ = line_has_content_ = true;
    return std::nullopt;
  }

  std::optional<Diag> number() {
    Span at = here();
    size_t start = pos_;
    while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    // A fraction needs a digit after the dot, so "3.x" lexes as the int 3, a Dot and x.
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
      ++pos_;
      while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
      std::string_view digits = src_.substr(start, pos_ - start);
      double v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small gives zero, as the nearest double would.
        bool nonzero_int = digits.find_first_not_of('0') < digits.find('.');
        v = nonzero_int ? HUGE_VAL : 0.0;
      }
      col_ += static_cast<uint32_t>(pos_ - start);
      out_.tokens.push_back(Spanned{Token{Tok::FloatLiteral, {}, 0, v}, at, col_});
    } else {
      std::string_view digits = src_.substr(start, pos_ - start);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // Digits alone can fail only by exceeding int64_t; a minus sign is a separate token, so
      // 9223372036854775808 is rejected even after a '-'.
      if (ec != std::errc()) return Diag{"int too large", std::nullopt, at};
      col_ += static_cast<uint32_t>(pos_ - start);
      out_.tokens.push_back(Spanned{Token{Tok::IntLiteral, {}, v, 0}, at, col_});
    }
    line_has_token_ = line_has_content_ = true;
    return std::nullopt;
  }

  void ident() {
    Span at = here();
    size_t start = pos_;
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
    std::string_view word = src_.substr(start, pos_ - start);
    col_ += static_cast<uint32_t>(word.size());
    Tok kind = keyword_or_ident(word);
    if (kind == Tok::Ident) {
      out_.tokens.push_back(Spanned{Token{Tok::Ident, std::string(word), 0, 0}, at, col_});
    } else {
      // Keywords carry no text; only identifiers keep their spelling.
      out_.tokens.push_back(Spanned{Token::bare(kind), at, col_});
    }
    line_has_token_ = line_has_content_ = true;
  }

  std::string_view src_;
  bool want_trivia_;
  // Byte offset into src_; line_ and col_ are the 1-based character position used for spans.
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t col_ = 1;
  // Set by any token on the current line; a comment is marked own_line only while it is unset.
  bool line_has_token_ = false;
  // Also set by comments and the shebang line; a line that ends without it is recorded as blank.
  bool line_has_content_ = false;
  Lexed out_;
};

}  // namespace

std::expected<std::vector<Spanned>, Diag> lex(std::string_view src) {
  // No trivia is gathered here; only the tokens are moved out.
  auto r = Lexer(src, false).run();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->tokens);
}

std::expected<Lexed, Diag> lex_trivia(std::string_view src) {
  return Lexer(src, true).run();
}

}  // namespace kelda
