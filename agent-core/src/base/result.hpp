#pragma once
// Result<T>: a value or an Error. Fallible operations return it; only the process entry turns
// an error into an exit status.
#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace agent_core {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context text to an error; a value passes unchanged.
  Result context(std::string text) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(text));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

  Result context(std::string text) && {
    if (ok()) return {};
    return std::move(*e_).context(std::move(text));
  }

 private:
  std::optional<Error> e_;
};

inline Result<void> Ok() {
  return {};
}

}  // namespace agent_core
