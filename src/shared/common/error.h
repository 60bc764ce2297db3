// Error values for operations that can fail.
//
// Every fallible operation of the service returns Result<T> (a value or an
// Error) or Status (nothing or an Error). Nothing throws across a module
// boundary: exceptions of the libraries a module calls stop inside it and
// become Errors. Wrapping keeps the cause's text after a prefix, so that a
// console line reads "open db: unable to open database file".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// What kind of failure an Error reports, for callers that must tell a
// missing file from a broken one. Most errors are kOther.
enum class ErrorKind {
  kOther,
  kNotFound,  // a file or row that does not exist
  kInvalid,   // input that does not have the expected form
  kDenied,    // a peer that refused our credentials (an MQTT broker's CONNACK 4 or 5)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An unexpected value carrying a new error, for `return Fail("...")`.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message,
                                                 ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// The cause under a prefix: "prefix: cause". The kind of the cause is kept.
[[nodiscard]] inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message;
  return Error{std::move(text), cause.kind};
}

// Wrap as an unexpected value, for `return WrapFail("open db", r.error())`.
[[nodiscard]] inline std::unexpected<Error> WrapFail(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Wrap(prefix, cause));
}

}  // namespace common
