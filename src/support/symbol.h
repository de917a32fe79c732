// Symbol: an interned identifier. Equal texts intern to the same entry, so symbols
// compare and hash as pointers; the text stays readable through str(). The table is
// process-wide, append-only and guarded by a mutex, because sources are parsed on
// worker threads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelda {

class Symbol {
 public:
  struct Entry {
    std::string text;
    uint32_t id;
  };

  Symbol();  // the empty name
  explicit Symbol(std::string_view text);

  const std::string& str() const { return p_->text; }
  std::string_view view() const { return p_->text; }
  uint32_t id() const { return p_->id; }
  bool empty() const { return p_->text.empty(); }

  bool operator==(const Symbol& o) const { return p_ == o.p_; }
  bool operator==(std::string_view text) const { return p_->text == text; }

  // Number of symbols interned so far; ids are dense in [0, count()).
  static uint32_t count();

 private:
  const Entry* p_;
};

}  // namespace kelda

template <>
struct std::hash<kelda::Symbol> {
  size_t operator()(const kelda::Symbol& s) const noexcept { return std::hash<uint32_t>()(s.id()); }
};

template <>
struct fmt::formatter<kelda::Symbol> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kelda::Symbol& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
