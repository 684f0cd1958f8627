/*
 * Parses command-line flags in the manner of Go's flag package. Flags are defined as string, bool
 * or int64 values; Parse consumes leading flag arguments and keeps the rest; PrintUsage prints a
 * summary. Each Define puts a heap-allocated Flag into flags_, so the pointer returned by String,
 * Bool or Int stays valid as more flags are added. That pointer is where Parse writes the value.
 * Integers follow strconv.ParseInt with base 0, including its underscore rule. Errors are printed
 * to out_ together with the usage and reported as Outcome::kError.
 */
#include "util/flags.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "util/quote.h"

namespace tidelink::util {

namespace {

enum class ParseError { kNone, kSyntax, kRange };

// Go's strconv.ParseBool.
bool ParseBool(std::string_view s, bool& out) {
  // Only these six spellings per value are accepted; "yes", "on" or "tRuE" fail.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the underscores in a base-0 number only separate digits (a base prefix counts as a
// digit), as strconv's underscoreOK.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  // The sign is not a digit, so "-_1" fails just like "_1".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1f" passes while "0_x1" fails at the 'x' that follows
  // an underscore.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Letters a to f count as digits only after 0x; any other character sets '!', and an
    // underscore next to it is rejected.
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", is rejected.
  return saw != '_';
}

// Go's strconv.ParseInt(s, 0, 64): optional sign, then 0x / 0o / 0b / leading-0 octal or
// decimal digits, '_' allowed between digits.
ParseError ParseInt(std::string_view s0, int64_t& out) {
  std::string_view s = s0;
  if (s.empty()) return ParseError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ParseError::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // size >= 3 demands a digit after a prefix, so "0x" alone takes the octal branch and fails on
    // 'x'.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "017" gives 15, "08" is a syntax error, and "0" leaves
      // no digits and parses as 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return ParseError::kSyntax;
    }
    if (d >= base) return ParseError::kSyntax;
    // Checked before multiplying so that n * base + d never wraps past the uint64_t maximum.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return ParseError::kRange;
    n = n * base + d;
  }
  // Placement is checked on the whole original text, sign and prefix included, once the digits
  // were accepted.
  if (underscores && !UnderscoreOK(s0)) return ParseError::kSyntax;
  // A magnitude of 2^63 is allowed only when negative: "-9223372036854775808" parses, while
  // "9223372036854775808" is out of range.
  if (n > kLimit || (!neg && n == kLimit)) return ParseError::kRange;
  // ~n + 1 negates in unsigned arithmetic, which avoids signed overflow for 2^63.
  out = neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
  return ParseError::kNone;
}

}  // namespace

struct FlagSet::Flag {
  enum class Kind { kString, kBool, kInt };
  std::string name;
  std::string usage;
  Kind kind = Kind::kString;
  std::string def_text;  // the default as the summary shows it
  // When true, the summary leaves out the "(default …)" note.
  bool is_zero_default = true;
  // Set by Parse whenever the flag appears, even with a value equal to its default; IsSet reads
  // it.
  bool set = false;
  std::string string_value;
  bool bool_value = false;
  int64_t int_value = 0;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::Define(std::string name, std::string usage) {
  // Names may not be empty, start with '-' or contain '=', since Parse could never match them.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("flag " + GoQuote(name) + " has a bad name");
  }
  // Redefinition is a programming error and throws, naming the flag set when it has a name.
  if (flags_.count(name) != 0) {
    throw std::logic_error(name_.empty() ? "flag redefined: " + name
                                         : name_ + " flag redefined: " + name);
  }
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  // The reference survives the move into flags_ because only the unique_ptr moves, not the Flag.
  Flag& ref = *flag;
  flags_.emplace(std::move(name), std::move(flag));
  return ref;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.kind = Flag::Kind::kString;
  f.is_zero_default = def.empty();
  f.def_text = def;
  f.string_value = std::move(def);
  return &f.string_value;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.kind = Flag::Kind::kBool;
  f.is_zero_default = !def;
  f.def_text = def ? "true" : "false";
  f.bool_value = def;
  return &f.bool_value;
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.kind = Flag::Kind::kInt;
  f.is_zero_default = def == 0;
  f.def_text = std::to_string(def);
  f.int_value = def;
  return &f.int_value;
}

FlagSet::Outcome FlagSet::Fail(const std::string& message) const {
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), out_);
  PrintUsage();
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  // Every return passes through finish, so rest_ holds the arguments from the current index on, on
  // success and on error alike.
  auto finish = [&](Outcome outcome) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return outcome;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag; "-" alone stays an argument
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    // Three or more leading minuses, or a name starting with '=', is bad syntax: "---x" and "-=1"
    // both fail.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish(Fail("bad flag syntax: " + arg));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // The search starts at 1 because position 0 was ruled out above; "-n=v" splits into n and "v",
    // and "-n=" gives an empty value that still counts as present.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h print the usage and return kHelp only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        PrintUsage();
        return finish(Outcome::kHelp);
      }
      return finish(Fail(fmt::format("flag provided but not defined: -{}", name)));
    }
    Flag& flag = *it->second;

    if (flag.kind == Flag::Kind::kBool) {  // never takes the next argument
      // A bare bool flag means true; only "-v=false" turns it off, since "-v false" leaves "false"
      // as an argument.
      bool v = true;
      if (has_value && !ParseBool(value, v)) {
        return finish(Fail(
            fmt::format("invalid boolean value {} for -{}: parse error", GoQuote(value), name)));
      }
      flag.bool_value = v;
    } else {
      // Without '=', a string or int flag takes the next argument whatever it looks like, so "-n
      // -x" sets n to "-x".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return finish(Fail(fmt::format("flag needs an argument: -{}", name)));
      if (flag.kind == Flag::Kind::kString) {
        flag.string_value = std::string(value);
      } else {
        int64_t v = 0;
        const ParseError err = ParseInt(value, v);
        if (err != ParseError::kNone) {
          return finish(
              Fail(fmt::format("invalid value {} for flag -{}: {}", GoQuote(value), name,
                               err == ParseError::kRange ? "value out of range" : "parse error")));
        }
        flag.int_value = v;
      }
    }
    flag.set = true;
  }
  return finish(Outcome::kOk);
}

void FlagSet::PrintUsage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    // The value's name: a back-quoted word in the usage, else the type.
    std::string usage = flag->usage;
    std::string value_name;
    // A back-quoted word names the value: usage "load `file` now" prints "-config file" with the
    // text "load file now".
    const std::size_t open = usage.find('`');
    const std::size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      value_name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
    } else if (flag->kind == Flag::Kind::kString) {
      // A bool flag without a back-quoted word shows no value name.
      value_name = "string";
    } else if (flag->kind == Flag::Kind::kInt) {
      value_name = "int";
    }
    if (!value_name.empty()) entry += " " + value_name;
    // An entry of at most four characters, such as "  -v", keeps the usage on its line after a
    // tab; longer ones move it to an indented next line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";  // "  -x": a one-letter boolean flag
    for (const char c : usage) {
      entry.push_back(c);
      // Continuation lines of a multi-line usage get the same indent.
      if (c == '\n') entry += "    \t";
    }
    if (!flag->is_zero_default) {
      // String defaults are shown quoted, as (default "x"); the others as stored, such as (default
      // true) or (default 10).
      entry += " (default " +
               (flag->kind == Flag::Kind::kString ? GoQuote(flag->def_text) : flag->def_text) + ")";
    }
    out += entry + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), out_);
}

bool FlagSet::IsSet(std::string_view name) const {
  const auto it = flags_.find(name);
  // An undefined name gives false rather than an error.
  return it != flags_.end() && it->second->set;
}

}  // namespace tidelink::util
