// The regex module: patterns compiled by RE2 (linear-time matching, leftmost-first
// alternation) in the dialect re_dialect.h describes, held as Re handles, and their
// matches as Match structs with offsets in characters. A compiled expression is
// immutable and RE2 matches from several threads at once, so one Re may be shared by
// every test worker.
#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/re_dialect.h"
#include "stdlib/table.h"
#include "support/text.h"

namespace kelda::stdlib {
namespace {

// The module name as it appears in fault messages, as in "regex.compile: bad arguments".
constexpr std::string_view kModule = "regex";

// The runtime object behind an Re value: `source` is kept for display, and `groups` is read once
// from the engine so that every search can size its submatch array as groups + 1.
struct ReObj : SharedHandle {
  std::string source;  // as the program wrote it
  std::unique_ptr<RE2> re;
  int groups = 0;  // capture groups, the whole match not counted
};

void drop_re(SharedHandle* h) {
  delete static_cast<ReObj*>(h);
}

// Shows an Re as re(...) around the program's own pattern text, not the rewritten engine pattern,
// so \d shows as \d.
void show_re(std::string& out, const SharedHandle* h) {
  out += "re(";
  out += static_cast<const ReObj*>(h)->source;
  out += ')';
}

// The fault every Re method returns on arguments it cannot take; missing_method reports a method
// the type lacks in the same words.
Ev no_method(Interp& in, Symbol method) {
  return in.fault(fmt::format("Re has no method {} with those arguments", method));
}

Ev missing_method(Interp& in, const Value&, Symbol method, std::span<Value>) {
  return no_method(in, method);
}

HandleType g_re_type{.name = "regex", .drop = drop_re, .show = show_re, .missing = missing_method};

RE2::Options engine_options() {
  RE2::Options o;
  o.set_log_errors(false);  // the module never prints; the error is the value
  return o;
}

// The group count must be read before `re` is moved into the object, since `re` is empty after the
// move.
Value make_re(std::string source, std::unique_ptr<RE2> re) {
  auto* r = new ReObj();
  r->type = &g_re_type;
  r->source = std::move(source);
  r->groups = re->NumberOfCapturingGroups();
  r->re = std::move(re);
  return Value::handle(ValueKind::Handle, r);
}

// A code not listed here falls through to "unknown error".
std::string_view reason(RE2::ErrorCode code) {
  switch (code) {
    case RE2::NoError: return "no error";
    case RE2::ErrorInternal: return "internal error";
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "unclosed character class";
    case RE2::ErrorMissingParen: return "unclosed group";
    case RE2::ErrorUnexpectedParen: return "unopened group";
    case RE2::ErrorTrailingBackslash: return "incomplete escape sequence";
    case RE2::ErrorRepeatArgument: return "repetition operator missing expression";
    case RE2::ErrorRepeatSize: return "invalid repetition count";
    case RE2::ErrorRepeatOp: return "invalid repetition operator";
    case RE2::ErrorBadPerlOp: return "unsupported group syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid capture group name";
    case RE2::ErrorPatternTooLarge: return "pattern too large";
  }
  return "unknown error";
}

// "{reason}: {fragment}", then the pattern and a caret under where the engine stopped:
// the fragment found in the rewritten pattern and mapped back. Long fragments are cut,
// and long or multi-line patterns are not shown, so the message stays readable.
std::string compile_error(std::string_view source, const Dialect& d, const RE2& re) {
  // One limit serves two purposes: it cuts the fragment, and it hides the pattern line when the
  // source has more characters than this.
  constexpr size_t kShown = 80;  // characters
  std::string msg(reason(re.error_code()));
  const std::string& arg = re.error_arg();
  if (!arg.empty() && re.error_code() != RE2::ErrorPatternTooLarge) {
    size_t cut = 0, chars = 0;
    // Steps whole UTF-8 characters so a cut never splits one; a 100-character fragment becomes its
    // first 80 characters plus "...".
    while (cut < arg.size() && chars < kShown) {
      utf8_next(arg, cut);
      ++chars;
    }
    msg +=
        fmt::format(": {}{}", std::string_view(arg).substr(0, cut), cut < arg.size() ? "..." : "");
  }
  // The first occurrence of the fragment in the rewritten pattern is taken; if it does not occur
  // there, only the message is returned, without a caret.
  size_t at = arg.empty() ? std::string::npos : d.pattern.find(arg);
  if (at == std::string::npos || re.error_code() == RE2::ErrorPatternTooLarge ||
      utf8_count(source) > kShown || source.find('\n') != std::string_view::npos) {
    return msg;
  }
  // d.from turns the engine's byte into the source byte it came from, and the column counts
  // characters before that byte. If the first two characters before it take five bytes, the caret
  // sits two spaces in, and the matching four-space indent on both lines keeps it aligned.
  size_t column = utf8_count(source.substr(0, d.from[at]));
  return fmt::format("{}\n    {}\n    {}^", msg, source, std::string(column, ' '));
}

// Returns a pair (Re, error?). On failure the Re is a placeholder compiled from "$^", never the
// caller's pattern, so a program that ignores the error still has a usable handle. Errors from the
// dialect rewrite are reported before the engine ever sees the pattern.
Ev compile(Interp& in, Symbol m, std::span<Value> a) {
  if (a.size() != 1 || !a[0].is(ValueKind::Str)) return bad_arguments(in, kModule, m);
  std::string_view source = a[0].str_view();
  auto failed = [&](std::string msg) {
    auto placeholder = std::make_unique<RE2>("$^", engine_options());
    return Ev::val(Value::tuple({make_re("$^", std::move(placeholder)),
                                 error_value(fmt::format("regex.compile: {}", msg))}));
  };
  auto d = translate_pattern(source);
  if (!d) return failed(std::move(d.error()));
  auto re = std::make_unique<RE2>(d->pattern, engine_options());
  if (!re->ok()) return failed(compile_error(source, *d, *re));
  return Ev::val(Value::tuple({make_re(std::string(source), std::move(re)), Value::none()}));
}

// ---- searching ----

// Successive non-overlapping matches of `re` in `text`, left to right, each with `n`
// submatches (the whole match first). An empty match right where the previous match
// ended is skipped, one character on, so the search always moves forward.
class Matches {
 public:
  // Holds `r` and `text` by reference and view, so both must outlive the iterator.
  Matches(const ReObj& r, std::string_view text, int n) : r_(r), text_(text), sub_(n) {}

  // The next match, or null.
  const std::vector<re2::StringPiece>* next() {
    // Allows pos_ == size so an empty match at the very end can be found; size + 1 marks the
    // search as finished, so later calls return null at once.
    while (pos_ <= text_.size()) {
      if (!r_.re->Match(text_, pos_, text_.size(), RE2::UNANCHORED, sub_.data(),
                        static_cast<int>(sub_.size()))) {
        pos_ = text_.size() + 1;
        return nullptr;
      }
      // Byte offsets are recovered from where the whole-match piece points into `text_`.
      size_t start = offset(sub_[0]), end = start + sub_[0].size();
      // Tracing a* over "baa": an empty match at 0 is returned; the next search finds it again, so
      // the search moves on to byte 1 and returns "aa" (1 to 3). The empty match at 3 then repeats
      // the last end at the end of the text and stops the search, so the result is "" and "aa".
      if (start == end && last_end_ && *last_end_ == end) {
        if (pos_ >= text_.size()) break;
        size_t i = pos_;
        // Advances by one whole character, so a search never begins inside a multi-byte sequence.
        utf8_next(text_, i);
        pos_ = i;
        continue;
      }
      pos_ = end;
      last_end_ = end;
      return &sub_;
    }
    pos_ = text_.size() + 1;
    return nullptr;
  }

  size_t offset(const re2::StringPiece& p) const {
    return static_cast<size_t>(p.data() - text_.data());
  }

 private:
  const ReObj& r_;
  std::string_view text_;
  std::vector<re2::StringPiece> sub_;
  size_t pos_ = 0;
  std::optional<size_t> last_end_;
};

// A group that took no part in the match has null data and becomes an empty string, the same as a
// group that matched nothing.
std::string_view piece(const re2::StringPiece& p) {
  return p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size());
}

// Counts characters from a byte position forward, so offsets along one haystack cost
// the distance walked, not the distance from the start.
class CharCursor {
 public:
  explicit CharCursor(std::string_view text) : text_(text) {}
  // Calls must give non-decreasing byte positions, as one Matches pass yields them; for "é", at(0)
  // is 0 and at(2) is 1.
  int64_t at(size_t byte) {
    chars_ += static_cast<int64_t>(utf8_count(text_.substr(byte_, byte - byte_)));
    byte_ = byte;
    return chars_;
  }

 private:
  std::string_view text_;
  size_t byte_ = 0;
  int64_t chars_ = 0;
};

// The field order (text, start, end, groups) must match the Match struct declared in regex_table.
// start and end are character offsets taken from the shared cursor in that order. A failed
// make_struct yields Unit, which callers turn into a fault.
Value match_value(Interp& in, const std::vector<re2::StringPiece>& sub, size_t start,
                  CharCursor& chars) {
  static const Symbol kMatch("Match");
  std::vector<Value> groups;
  // `sub` always has at least the whole match, because callers size it as groups + 1.
  groups.reserve(sub.size() - 1);
  for (size_t g = 1; g < sub.size(); ++g) groups.push_back(Value::str(piece(sub[g])));
  std::string_view text = piece(sub[0]);
  Value fields[] = {Value::str(text), Value::integer(chars.at(start)),
                    Value::integer(chars.at(start + text.size())), Value::list(std::move(groups))};
  return in.make_struct(kMatch, fields).value_or(Value());
}

// The receiver is taken to be an Re handle, as method dispatch through g_re_type provides it.
const ReObj& re_of(const Value& recv) {
  return *static_cast<const ReObj*>(recv.handle_ptr());
}

bool one_str(std::span<Value> a) {
  return a.size() == 1 && a[0].is(ValueKind::Str);
}

Ev find(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (!one_str(a)) return no_method(in, method);
  const ReObj& r = re_of(recv);
  std::string_view text = a[0].str_view();
  Matches ms(r, text, r.groups + 1);
  const auto* sub = ms.next();
  if (sub == nullptr) return Ev::val(Value::none());
  CharCursor chars(text);
  Value m = match_value(in, *sub, ms.offset((*sub)[0]), chars);
  if (m.is(ValueKind::Unit)) return in.fault("internal: the Match struct is not registered");
  return Ev::val(std::move(m));
}

// One cursor serves every match, so counting characters costs one walk over the text rather than
// one per match.
Ev find_all(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (!one_str(a)) return no_method(in, method);
  const ReObj& r = re_of(recv);
  std::string_view text = a[0].str_view();
  Matches ms(r, text, r.groups + 1);
  CharCursor chars(text);
  std::vector<Value> out;
  while (const auto* sub = ms.next()) {
    Value m = match_value(in, *sub, ms.offset((*sub)[0]), chars);
    if (m.is(ValueKind::Unit)) return in.fault("internal: the Match struct is not registered");
    out.push_back(std::move(m));
  }
  return Ev::val(Value::list(std::move(out)));
}

Ev matches(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (!one_str(a)) return no_method(in, method);
  // An unanchored search anywhere in the text; no offsets are needed, so no submatches are
  // extracted.
  return Ev::val(Value::boolean(RE2::PartialMatch(a[0].str_view(), *re_of(recv).re)));
}

// ---- replacing ----

// A replacement text cut into literal runs and group references, once per call.
struct Template {
  struct Part {
    std::string literal;
    int group = -1;  // -1: the literal; -2: a group that does not exist (expands to "")
  };
  std::vector<Part> parts;
  // Sizes the submatch array so replace extracts only the groups the template uses; it stays at
  // least 0, so -2 parts never raise it.
  int max_group = 0;  // the highest group a part refers to
};

// ASCII only, so "$é" is a literal dollar sign followed by é.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// All digits means a group number, checked against the group count after each digit, so a long
// digit run returns -2 instead of overflowing: with 2 groups, "10" fails at 10. "0" is the whole
// match. Any other name is looked up among the named groups, and an unknown one gives -2.
int group_index(const ReObj& r, std::string_view name) {
  bool digits = !name.empty();
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    size_t n = 0;
    for (char c : name) {
      n = n * 10 + static_cast<size_t>(c - '0');
      if (n > static_cast<size_t>(r.groups)) return -2;
    }
    return static_cast<int>(n);
  }
  const auto& named = r.re->NamedCapturingGroups();
  auto it = named.find(std::string(name));
  return it == named.end() ? -2 : it->second;
}

// `$N`, `${N}`, `$name`, `${name}` and `$$`; a `$` that starts none of them is literal.
Template parse_template(const ReObj& r, std::string_view rep) {
  Template t;
  std::string lit;
  // Flushes pending literal text first, so parts stay in template order.
  auto ref = [&](int g) {
    if (!lit.empty()) t.parts.push_back({std::move(lit), -1});
    lit.clear();
    t.parts.push_back({{}, g});
    t.max_group = std::max(t.max_group, g);
  };
  size_t i = 0;
  while (i < rep.size()) {
    size_t dollar = rep.find('$', i);
    if (dollar == std::string_view::npos) dollar = rep.size();
    lit.append(rep.substr(i, dollar - i));
    i = dollar;
    if (i >= rep.size()) break;
    if (i + 1 < rep.size() && rep[i + 1] == '$') {
      lit += '$';
      i += 2;
      continue;
    }
    // "${" needs a closing brace and a non-empty name; "${}x" falls through, emitting a literal
    // "$" and then scanning "{}x" as text.
    if (i + 1 < rep.size() && rep[i + 1] == '{') {
      size_t close = rep.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        ref(group_index(r, rep.substr(i + 2, close - i - 2)));
        i = close + 1;
        continue;
      }
    } else {
      // A bare reference takes the longest run of name characters, so "$1st" looks up the name
      // "1st" rather than group 1 followed by "st".
      size_t end = i + 1;
      while (end < rep.size() && is_name_char(rep[end])) ++end;
      if (end > i + 1) {
        ref(group_index(r, rep.substr(i + 1, end - i - 1)));
        i = end;
        continue;
      }
    }
    lit += '$';
    ++i;
  }
  if (!lit.empty()) t.parts.push_back({std::move(lit), -1});
  return t;
}

// Replaces every non-overlapping match. A replacement with no "$" skips template parsing and
// becomes one literal part. Parts marked -2 expand to nothing. Replacing "a" with "o" in "banana"
// gives "bonono".
Ev replace(Interp& in, const Value& recv, Symbol method, std::span<Value> a) {
  if (a.size() != 2 || !a[0].is(ValueKind::Str) || !a[1].is(ValueKind::Str)) {
    return no_method(in, method);
  }
  const ReObj& r = re_of(recv);
  std::string_view text = a[0].str_view(), rep = a[1].str_view();
  bool literal = rep.find('$') == std::string_view::npos;
  Template t = literal ? Template{{{std::string(rep), -1}}, 0} : parse_template(r, rep);
  Matches ms(r, text, t.max_group + 1);
  std::string out;
  // The byte just past the last match; text between matches is copied from here.
  size_t copied = 0;
  bool any = false;
  while (const auto* sub = ms.next()) {
    any = true;
    size_t start = ms.offset((*sub)[0]);
    out.append(text.substr(copied, start - copied));
    for (const Template::Part& p : t.parts) {
      if (p.group == -1) {
        out += p.literal;
      } else if (p.group >= 0) {
        out += piece((*sub)[static_cast<size_t>(p.group)]);
      }
    }
    copied = start + (*sub)[0].size();
  }
  // With no match at all, the original string value is returned as it is.
  if (!any) return Ev::val(a[0]);
  out.append(text.substr(copied));
  return Ev::val(Value::str(out));
}

}  // namespace

// Declares compile returning an Re and an error, the Match struct whose fields match_value fills
// in order, and the Re handle type with its methods.
ModuleTable regex_table() {
  Type s = ty_str(), match = named("Match");
  auto str = [] { return type_name("str"); };
  auto int_ = [] { return type_name("int"); };
  return {
      kModule,
      {func("compile", {s}, {named("Re"), err_opt()}, compile)},
      {{Symbol("Match"),
        {field("text", str()), field("start", int_()), field("end", int_()),
         field("groups", list_of(str()))}}},
      {{"Re",
        "regex.compile()",
        &g_re_type,
        {
            method("matches", {s}, {ty_bool()}, matches),
            method("replace", {s, s}, {s}, replace),
            method("find", {s}, {ty_option(match)}, find),
            method("find_all", {s}, {ty_list(match)}, find_all),
        }}},
  };
}

}  // namespace kelda::stdlib
