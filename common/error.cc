/*
 * Builds error values and the quoted or formatted text that goes into them. An Error is a shared
 * pointer to a constant record; wrapping, marking and joining make a new record that holds the
 * earlier errors as causes. Is compares pointers down that tree, so equal messages alone never
 * match.
 */
#include "common/error.h"

#include <cstdio>

namespace common {

Error Error::New(std::string message) { return Error(std::make_shared<const Rep>(Rep{std::move(message), {}})); }

Error Error::Wrap(std::string_view format, const Error& cause) {
  const std::string_view causeText = cause ? std::string_view(cause.Message()) : "<nil>";
  std::string msg;
  // Only the first "%w" is replaced; a second one stays in the message as text.
  auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    msg.append(format).append(": ").append(causeText);
  } else {
    msg.append(format.substr(0, pos)).append(causeText).append(format.substr(pos + 2));
  }
  Rep rep{std::move(msg), {}};
  if (cause) rep.causes.push_back(cause);
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

Error Error::Prefix(std::string_view text, const Error& cause) {
  std::string msg(text);
  msg.append(": ").append(cause ? std::string_view(cause.Message()) : "<nil>");
  Rep rep{std::move(msg), {}};
  if (cause) rep.causes.push_back(cause);
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

Error Error::Mark(const Error& err, const Error& mark) {
  // Marking nil must stay nil, or a success would turn into an error.
  if (!err) return err;
  return Error(std::make_shared<const Rep>(Rep{err.Message(), {err, mark}}));
}

Error Error::Join(const std::vector<Error>& errs) {
  Rep rep;
  for (const auto& e : errs) {
    if (!e) continue;
    // Tests the causes, not the message, so an error with an empty text still gets its separator.
    if (!rep.causes.empty()) rep.message += "\n";
    rep.message += e.Message();
    rep.causes.push_back(e);
  }
  if (rep.causes.empty()) return Error();
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> none;
  return rep_ ? rep_->causes : none;
}

bool Is(const Error& err, const Error& target) {
  // With a nil on either side, the answer is true only when both are nil.
  if (!err || !target) return err.SameAs(target);
  if (err.SameAs(target)) return true;
  for (const auto& c : err.Causes()) {
    // The recursion ends because causes are fixed when a record is made and so cannot form a loop.
    if (Is(c, target)) return true;
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not pass for negative control values; UTF-8 text goes
  // through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Arguments are already text, so "%d" and "%x" insert them as they are. With no argument
      // left, or an unknown verb, the "%" is copied and the verb follows as plain text.
      if ((verb == 's' || verb == 'd' || verb == 'v' || verb == 'q' || verb == 'x') && it != args.end()) {
        out += verb == 'q' ? Quote(*it) : std::string(*it);
        ++it;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace common
