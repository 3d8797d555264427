/*
 * Defines typed flags, parses arguments into them and prints their usage. The typed definers go
 * through define, which puts a Flag into flags_, then fill in its value and hand out a pointer
 * into it. Parse writes through set into that same storage, so callers read parsed values through
 * the pointers they already hold; flags must be defined before it runs. Failures travel as message
 * text, which Parse prints ahead of the usage text.
 */
#include "common/flags.h"

#include <cstdlib>
#include <iostream>

namespace common {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  // The lambda keeps this, so the set must stay at its address while this usage function is in
  // place.
  usage_ = [this](std::ostream& out) {
    out << "Usage of " << name_ << ":\n";
    PrintDefaults(out);
  };
}

FlagSet::Flag& FlagSet::define(const std::string& name, Kind kind, std::string help) {
  auto f = std::make_unique<Flag>();
  f->kind = kind;
  f->help = std::move(help);
  auto& ref = *f;
  // Each name must be defined once: a repeat replaces the entry and frees the earlier Flag, with
  // the value its pointer refers to. Each Flag has its own allocation, so adding other names does
  // not move it.
  flags_[name] = std::move(f);
  return ref;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string help) {
  auto& f = define(name, Kind::String, std::move(help));
  f.s = std::move(def);
  // Kept apart from the value, so PrintDefaults still shows the default after Parse has changed
  // the flag.
  f.defText = f.s;
  return &f.s;
}

uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, std::string help) {
  auto& f = define(name, Kind::Uint, std::move(help));
  f.u = def;
  f.defText = std::to_string(def);
  return &f.u;
}

Duration* FlagSet::DurationFlag(const std::string& name, Duration def, std::string help) {
  auto& f = define(name, Kind::Duration, std::move(help));
  f.d = def;
  f.defText = FormatDuration(def);
  return &f.d;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  auto& f = define(name, Kind::Bool, std::move(help));
  f.b = def;
  f.defText = def ? "true" : "false";
  return &f.b;
}

std::string FlagSet::textOf(const Flag& f) {
  switch (f.kind) {
    case Kind::String: return f.s;
    case Kind::Uint: return std::to_string(f.u);
    case Kind::Duration: return FormatDuration(f.d);
    case Kind::Bool: return f.b ? "true" : "false";
  }
  return "";
}

Result<uint64_t> ParseUint(std::string_view s) {
  static const Error errSyntax = Error::New("parse error");
  static const Error errRange = Error::New("value out of range");
  if (s.empty()) return Fail(errSyntax);
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() > 1) {
      // 010 gives 8 and 08 is a parse error, while a lone 0 stays decimal. A bare 0x also lands
      // here and fails on the x.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'z')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = c - 'A' + 10;
    else
      return Fail(errSyntax);
    if (digit >= base) return Fail(errSyntax);
    // Checked before v can wrap: for 18446744073709551616 the last step has v =
    // 1844674407370955161 and digit 6, while (UINT64_MAX - 6) / 10 is 1844674407370955160. The
    // scan goes on, so a bad character further along still gives a parse error instead of a range
    // error.
    if (v > (UINT64_MAX - uint64_t(digit)) / uint64_t(base)) overflow = true;
    v = v * uint64_t(base) + uint64_t(digit);
  }
  if (overflow) return Fail(errRange);
  return v;
}

// Assigns only after the text has parsed, so a rejected value leaves the flag as it was.
std::string FlagSet::set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String: f.s = value; return "";
    case Kind::Uint: {
      auto v = ParseUint(value);
      if (!v) return v.error().Message();
      f.u = *v;
      return "";
    }
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d) return "parse error";
      f.d = *d;
      return "";
    }
    case Kind::Bool: {
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        f.b = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        f.b = false;
      } else {
        return "parse error";
      }
      return "";
    }
  }
  return "";
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    out << msg << "\n";
    usage_(out);
    return Outcome::Error;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first =, so -a=b=c gives a the value b=c. With -a= the value is empty but
    // counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        usage_(out);
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    // A boolean takes a value only through =. In -v false, the word false is left over and ends
    // the parsing.
    if (f.kind == Kind::Bool) {
      if (hasValue) {
        if (auto err = set(f, value); !err.empty())
          return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + err);
      } else {
        f.b = true;
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      hasValue = true;
      // Taken as it stands, even with a leading dash: -n -5 hands n the text -5.
      value = args[i++];
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto err = set(f, value); !err.empty())
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err);
  }
  // Reached only on success. After help or an error rest_ keeps its former content, while flags
  // set before that point keep their new values.
  rest_.assign(args.begin() + long(i), args.end());
  return Outcome::Ok;
}

std::optional<int> FlagSet::ParseCommandLine(const std::vector<std::string>& args, std::ostream& out) {
  switch (Parse(args, out)) {
    case Outcome::Ok: return std::nullopt;
    case Outcome::Help: return 0;
    case Outcome::Error: return 2;
  }
  return 2;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f->kind) {
      case Kind::String: line += " string"; break;
      case Kind::Uint: line += " uint"; break;
      case Kind::Duration: line += " duration"; break;
      case Kind::Bool: break;
    }
    // Two spaces, a dash and a one-letter boolean name make 4 characters, so the help fits on the
    // same line; longer entries put it on the next.
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    for (char c : f->help) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    bool zero = false;
    switch (f->kind) {
      case Kind::String: zero = f->defText.empty(); break;
      case Kind::Uint: zero = f->defText == "0"; break;
      case Kind::Duration: zero = f->defText == "0s"; break;
      case Kind::Bool: zero = f->defText == "false"; break;
    }
    if (!zero) {
      if (f->kind == Kind::String)
        line += " (default " + Quote(f->defText) + ")";
      else
        line += " (default " + f->defText + ")";
    }
    out << line << "\n";
  }
}

std::map<std::string, std::string> FlagSet::Values() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, f] : flags_) out[name] = textOf(*f);
  return out;
}

}  // namespace common
