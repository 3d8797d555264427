// Error values shared by every program.
//
// An Error is either nil (no error; converts to false) or a message with an
// optional chain of causes. Fixed values (for example ErrNotFound) are made
// once with Error::New and recognised by identity with Is(), also when they
// are wrapped inside other errors or joined with others.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil

  // A new distinct error value with the given message.
  static Error New(std::string message);

  // A message made from format with one "%w": the cause's message stands
  // in place of "%w" and the result wraps the cause. Without "%w" the cause is appended
  // after ": ". A nil cause is printed as "<nil>".
  static Error Wrap(std::string_view format, const Error& cause);

  // "<text>: <cause's message>", wrapping the cause. The text is taken
  // literally, so outside input (a client's path) may hold "%w" safely.
  static Error Prefix(std::string_view text, const Error& cause);

  // The same message as err, with mark added to its chain so that
  // Is(result, mark) holds: a classification that does not show in the text.
  static Error Mark(const Error& err, const Error& mark);

  // Joins non-nil errors; the message is their messages separated by "\n".
  // Nil when every error is nil.
  static Error Join(const std::vector<Error>& errs);

  explicit operator bool() const { return rep_ != nullptr; }
  bool IsNil() const { return rep_ == nullptr; }

  // The message; empty for nil.
  const std::string& Message() const;

  // The wrapped causes (none for a leaf).
  const std::vector<Error>& Causes() const;

  // True when this value is the same value as other (identity, not message).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when target appears anywhere in err's chain (err itself included).
bool Is(const Error& err, const Error& target);

// Replaces each %s / %d / %v / %q in format by the next argument, in order
// ("%q" quotes it as Quote does). Meant for the short fixed message formats
// of the programs (log and error texts), not as a general printf.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

// text in double quotes, with \", \\, \n, \r and \t escaped and other
// control bytes written as \xNN.
std::string Quote(std::string_view text);

// A value or the error that kept it from being made. Dropping one unread is
// a compile-time warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace common
