// Box<T>: a single-owner pointer with value semantics. Copying a Box copies the
// pointee, so tree nodes that own children through it copy deeply with the default
// copy constructor; moving is a pointer move.
//
// A Box copies and frees its pointee through BoxTraits<T>. A node type whose boxes can
// chain as far as its input reaches (a syntax tree's left-leaning chains) specializes
// it to copy and free such chains in a loop instead of recursing once per node.
#pragma once

#include <memory>
#include <utility>

namespace kelda {

template <typename T>
struct BoxTraits {
  static std::unique_ptr<T> copy(const T& value) { return std::make_unique<T>(value); }
  static void release(std::unique_ptr<T> p) { p.reset(); }
};

template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(other.p_ ? BoxTraits<T>::copy(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) reset(other.p_ ? BoxTraits<T>::copy(*other.p_) : nullptr);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) reset(std::move(other.p_));
    return *this;
  }
  ~Box() {
    if (p_) BoxTraits<T>::release(std::move(p_));
  }

  // A Box holding nothing, as a moved-from one does, for code that fills it later.
  static Box empty() { return Box(std::unique_ptr<T>()); }
  // A Box owning `p`.
  static Box adopt(std::unique_ptr<T> p) { return Box(std::move(p)); }
  // Takes the pointee out, leaving this Box as a moved-from one.
  std::unique_ptr<T> take() { return std::move(p_); }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

 private:
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  void reset(std::unique_ptr<T> p) {
    std::unique_ptr<T> old = std::move(p_);
    p_ = std::move(p);
    if (old) BoxTraits<T>::release(std::move(old));
  }

  std::unique_ptr<T> p_;  // never null, except after being moved from or taken
};

}  // namespace kelda
