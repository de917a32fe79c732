// Ref<T>: one counted reference to an intrusively counted object. T has a count `rc`,
// and a function `drop_ref(T*)` found by argument-dependent lookup gives a reference
// back (freeing the object at zero). Copying shares, moving hands over.
#pragma once

#include <utility>

namespace kelda {

template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller holds.
  static Ref adopt(T* p) { return Ref(p); }
  // Takes a new reference.
  static Ref share(T* p) {
    if (p != nullptr) ++p->rc;
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_ != nullptr) ++p_->rc;
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(const Ref& o) {
    Ref(o).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) drop_ref(p_);
  }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  void reset() { Ref().swap(*this); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(T* p) : p_(p) {}
  T* p_ = nullptr;
};

}  // namespace kelda
