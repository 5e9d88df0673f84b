// Error values and results.
//
// kivo::Error carries a message, an optional kind (a static ErrorKind compared by
// identity) and an optional wrapped cause. Wrapping reads "<context>: <cause>" and
// `is(kind)` follows the whole chain, so callers can test for a kind however deeply
// it was wrapped. Fallible operations return Result<T> (a [[nodiscard]] std::expected<T,
// Error>) or Status (Result<void>). No exceptions cross module boundaries.
//
// Thread-safety: Error is an immutable value; copies share the cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// A named error kind. Define one per kind as a namespace-scope constant:
//   inline const ErrorKind ErrNoSuchKey{"store: no such key"};
// Kinds are compared by address, never by text.
struct ErrorKind {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(const ErrorKind& kind) : msg_(kind.text), kind_(&kind) {}  // NOLINT: implicit by design
  Error(const ErrorKind& kind, std::string message) : msg_(std::move(message)), kind_(&kind) {}

  // "<context>: <cause>"; the result is(kind) for every kind in cause's chain.
  static Error wrap(std::string_view context, Error cause);

  // The full text, including the wrapped causes.
  const std::string& message() const { return msg_; }
  const std::string& what() const { return msg_; }

  // True when this error or any error it wraps has the given kind.
  bool is(const ErrorKind& kind) const;

  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string msg_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. It is a std::expected<T, Error> in every respect (members,
// monadic operations, comparisons) and converts to and from one, but the class is
// [[nodiscard]]: a caller that drops a Result without looking at it is told so by the
// compiler. Drop one on purpose with a (void) cast and a comment saying why it is safe.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  // From the plain std::expected, e.g. what and_then/transform give back.
  constexpr Result(const Base& b) : Base(b) {}       // NOLINT: implicit by design
  constexpr Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit by design
};

using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const ErrorKind& k) { return std::unexpected<Error>(Error(k)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(const char* msg) { return std::unexpected<Error>(Error(std::string(msg))); }
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::wrap(context, std::move(cause)));
}

inline Status ok() { return {}; }

// An error from errno with a context: "<context>: <strerror>", the system's text with
// its first letter lower-cased ("open x: no such file or directory").
Error errnoError(std::string_view context, int err);

// Joins several errors into one whose text is the members' texts separated by line
// feeds. The members' kinds are not kept.
Error joinErrors(const std::vector<Error>& errs);

}  // namespace kivo
