#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velora {

// An error value in the way the agent reports failures: a text meant for logs and the
// page, and optionally the error it wraps so callers can still inspect the cause.
// A default-constructed Error means "no error"; it converts to false.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text)
      : state_(std::make_shared<const State>(State{std::move(text), {}})) {}

  // An error whose text is prefix + cause's text and that keeps cause inspectable.
  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e;
    e.state_ =
        std::make_shared<const State>(State{std::string(prefix) + cause.text(), cause.state_});
    return e;
  }

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& text() const {
    static const std::string kNone;
    return state_ ? state_->text : kNone;
  }
  // The wrapped error, or no error.
  Error cause() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }
  // True when this error or any error it wraps has exactly the given text.
  bool is(std::string_view text) const {
    for (auto s = state_; s; s = s->cause)
      if (s->text == text) return true;
    return false;
  }

 private:
  struct State {
    std::string text;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> state_;
};

// Either a value or an error. Nothing in the agent throws across a module boundary;
// operations that can fail return Result<T> (or a bare Error when there is no value).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or no error when a value is held.
  Error error() const { return ok() ? Error{} : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velora
