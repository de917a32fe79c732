#include "stdlib/re_dialect.h"

#include <optional>

namespace kelda::stdlib {
namespace {

// The Unicode sets, as the items of a class: word characters are letters, marks,
// decimal digits and connector punctuation; white space is the White_Space property
// (tab to carriage return, space, next line, and the separators).
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpace = "\\t-\\r \\x{85}\\p{Z}";

// The set of a class-shorthand letter, whether the letter negates it, and the negation
// as one class item where a single property says it.
struct Shorthand {
  std::string_view items;
  bool negated;
  std::string_view negated_item = {};
};
std::optional<Shorthand> shorthand(char c) {
  switch (c) {
    case 'd': return Shorthand{kDigit, false};
    case 'D': return Shorthand{kDigit, true, "\\P{Nd}"};
    case 'w': return Shorthand{kWord, false};
    case 'W': return Shorthand{kWord, true};
    case 's': return Shorthand{kSpace, false};
    case 'S': return Shorthand{kSpace, true};
    default: return std::nullopt;
  }
}

class Translator {
 public:
  explicit Translator(std::string_view src) : src_(src) {}

  std::expected<Dialect, std::string> run() {
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (c == '\\') {
        escape();
      } else if (c == '[') {
        if (auto err = char_class()) return std::unexpected(std::move(*err));
      } else if (src_.substr(i_).starts_with("(?<") && i_ + 3 < src_.size() &&
                 src_[i_ + 3] != '=' && src_[i_ + 3] != '!') {
        emit("(?P<", i_);
        i_ += 3;
      } else {
        emit(c, i_++);
      }
    }
    return std::move(out_);
  }

 private:
  void emit(std::string_view s, size_t at) {
    out_.pattern += s;
    out_.from.insert(out_.from.end(), s.size(), static_cast<uint32_t>(at));
  }
  void emit(char c, size_t at) { emit(std::string_view(&c, 1), at); }

  // An escape outside a class, at a backslash.
  void escape() {
    size_t at = i_;
    if (i_ + 1 >= src_.size()) {  // a trailing backslash: the engine reports it
      emit('\\', i_++);
      return;
    }
    char e = src_[i_ + 1];
    if (auto sh = shorthand(e)) {
      emit(sh->negated ? "[^" : "[", at);
      emit(sh->items, at);
      emit(']', at);
      i_ += 2;
      return;
    }
    if (e == 'Q') {  // literal text up to \E: nothing inside is rewritten
      size_t end = src_.find("\\E", i_ + 2);
      size_t stop = end == std::string_view::npos ? src_.size() : end + 2;
      for (; i_ < stop; ++i_) emit(src_[i_], i_);
      return;
    }
    emit(src_.substr(i_, 2), at);
    i_ += 2;
  }

  // A bracketed class, at its "[". A negated shorthand (\W, \S) is a set of its own that
  // the engine cannot put inside brackets, so a class holding one becomes an
  // alternation of the class and the negated sets; inside a negated class that would be
  // an intersection, which the engine cannot express.
  std::optional<std::string> char_class() {
    size_t open = i_++;
    bool negated = i_ < src_.size() && src_[i_] == '^';
    if (negated) ++i_;
    Dialect items;  // the class's items, rewritten
    std::vector<std::string_view> outside;
    auto item = [&](std::string_view s, size_t at) {
      items.pattern += s;
      items.from.insert(items.from.end(), s.size(), static_cast<uint32_t>(at));
    };
    if (i_ < src_.size() && src_[i_] == ']') item("]", i_++);  // a leading ] is literal
    while (i_ < src_.size() && src_[i_] != ']') {
      size_t at = i_;
      if (src_.substr(i_).starts_with("[:")) {
        size_t end = src_.find(":]", i_ + 2);
        if (end != std::string_view::npos) {
          item(src_.substr(i_, end + 2 - i_), at);
          i_ = end + 2;
          continue;
        }
      }
      if (src_[i_] == '\\' && i_ + 1 < src_.size()) {
        if (auto sh = shorthand(src_[i_ + 1])) {
          if (!sh->negated) {
            item(sh->items, at);
          } else if (!sh->negated_item.empty()) {
            item(sh->negated_item, at);
          } else {
            outside.push_back(sh->items);
          }
          i_ += 2;
          continue;
        }
        item(src_.substr(i_, 2), at);
        i_ += 2;
        continue;
      }
      item(src_.substr(i_, 1), at);
      ++i_;
    }
    if (i_ >= src_.size()) {  // unclosed: copied as it is for the engine to report
      emit(src_.substr(open), open);
      return std::nullopt;
    }
    size_t close = i_++;
    if (outside.empty()) {
      emit(negated ? "[^" : "[", open);
      append(items);
      emit(']', close);
      return std::nullopt;
    }
    if (negated) {
      if (items.pattern.empty() && outside.size() == 1) {  // [^\W] is \w
        emit('[', open);
        emit(outside[0], open);
        emit(']', close);
        return std::nullopt;
      }
      return "\\W and \\S cannot be combined with other items in a negated class";
    }
    emit("(?:", open);
    if (!items.pattern.empty()) {
      emit('[', open);
      append(items);
      emit("]|", close);
    }
    for (size_t k = 0; k < outside.size(); ++k) {
      emit(k == 0 ? "[^" : "|[^", open);
      emit(outside[k], open);
      emit(']', close);
    }
    emit(')', close);
    return std::nullopt;
  }

  void append(const Dialect& d) {
    out_.pattern += d.pattern;
    out_.from.insert(out_.from.end(), d.from.begin(), d.from.end());
  }

  std::string_view src_;
  size_t i_ = 0;
  Dialect out_;
};

}  // namespace

std::expected<Dialect, std::string> translate_pattern(std::string_view source) {
  return Translator(source).run();
}

}  // namespace kelda::stdlib
