// Value-or-error results, the error policy of every module API: an operation that can fail returns
// Result<T>; the error is a text that callers may wrap with their own context as it travels up.
#pragma once
#include <string>
#include <utility>
#include <variant>

namespace tidelink::util {

struct Error {
  std::string message;
};

inline Error Errorf(std::string message) { return Error{std::move(message)}; }

// Prefixes an error with a short context: Wrap("start codex app-server", e) gives
// "start codex app-server: <e>".
inline Error Wrap(std::string_view context, const Error& e) {
  return Error{std::string(context) + ": " + e.message};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result() : v_(T{}) {}  // needed by completion handlers; holds an empty value
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), ok_(false) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

}  // namespace tidelink::util
