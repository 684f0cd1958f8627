/*
 * Tests a Go-style command-line flag set: its usage summary, how arguments with one or two dashes
 * are parsed, number and boolean spellings, error messages, help handling and checks on flag
 * definitions. The Flags fixture defines seven flags on one FlagSet and sends everything it prints
 * into a memory stream. Each test can then compare the printed text exactly with kUsage, or with
 * one message line followed by kUsage. The pointers returned when a flag is defined are read only
 * after Parse, together with Args() for the arguments left over.
 */
#include "util/flags.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tidelink::util {
namespace {

using Outcome = FlagSet::Outcome;
using Args = std::vector<std::string>;

// A FlagSet shaped like a subcommand's, writing its messages into a memory buffer.
class Flags {
 public:
  // open_memstream must come before SetOutput so that every message the set prints lands in buf_.
  Flags() : set_("tideport serve") {
    out_ = open_memstream(&buf_, &len_);
    set_.SetOutput(out_);
    addr = set_.String("addr", "127.0.0.1:8765", "WebSocket listen address");
    // The back-quoted word in a usage text becomes the argument name in the summary ("-token
    // secret" instead of "-token string"), and the quotes are dropped.
    token = set_.String("token", "", "bearer `secret` for phones");
    dev = set_.Bool("dev-random-token", false, "allow a random token for development");
    v = set_.Bool("v", false, "verbose");
    // The line feed in this usage text splits its summary entry into two tab-indented lines, as
    // kUsage shows.
    color = set_.Bool("color", true, "colour output\nwhen a terminal");
    n = set_.Int("n", 0, "count");
    limit = set_.Int("limit", 25, "keep the last `turns`");
  }
  ~Flags() {
    // The stream is closed before its buffer is freed, because with open_memstream the caller owns
    // buf_, and buf_ is final only after fclose.
    std::fclose(out_);
    std::free(buf_);
  }
  FlagSet& set() { return set_; }
  // Everything written so far.
  std::string Output() {
    // open_memstream updates buf_ and len_ only on a flush or close, so without this call the text
    // printed last could be missing.
    std::fflush(out_);
    return std::string(buf_, len_);
  }

  std::string* addr;
  std::string* token;
  bool* dev;
  bool* v;
  bool* color;
  int64_t* n;
  int64_t* limit;

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* out_ = nullptr;
  FlagSet set_;
};

// Flags appear in name order, and bools carry no type word. A default is shown only when it is not
// the zero value: color's true is shown, but the defaults of token (""), n (0) and dev (false) are
// not. "-v" is the one entry whose text shares the name's line.
constexpr const char* kUsage =
    "Usage of tideport serve:\n"
    "  -addr string\n"
    "    \tWebSocket listen address (default \"127.0.0.1:8765\")\n"
    "  -color\n"
    "    \tcolour output\n"
    "    \twhen a terminal (default true)\n"
    "  -dev-random-token\n"
    "    \tallow a random token for development\n"
    "  -limit turns\n"
    "    \tkeep the last turns (default 25)\n"
    "  -n int\n"
    "    \tcount\n"
    "  -token secret\n"
    "    \tbearer secret for phones\n"
    "  -v\tverbose\n";

TEST(FlagSet, UsageSummaryInGoLayout) {
  Flags f;
  f.set().PrintUsage();
  EXPECT_EQ(f.Output(), kUsage);
}

// A string default is printed in quotes with escapes, so a tab and a double quote appear as \t and
// \".
TEST(FlagSet, StringDefaultIsQuotedWithEscapes) {
  FlagSet set("x");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  set.SetOutput(out);
  set.String("sep", "\t\"", "field separator");
  set.PrintUsage();
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len),
            "Usage of x:\n  -sep string\n    \tfield separator (default \"\\t\\\"\")\n");
  std::free(buf);
}

// The fields default to the fixture's defaults, so with designated initializers each case states
// only what the arguments change.
struct ParseCase {
  Args args;
  std::string addr = "127.0.0.1:8765";
  bool v = false;
  bool color = true;
  int64_t n = 0;
  Args rest;
};

// Flag parsing stops at the first argument that is not a flag, at a lone "-", or after "--"; only
// that first "--" is dropped. In the integer cases, 0x, 0b and 0o select a base, and a bare
// leading zero means octal ("010" is 8). Underscores may sit between digits or after a prefix, and
// the whole int64 range parses.
TEST(FlagSet, ParsesLikeGo) {
  const ParseCase cases[] = {
      {{}},
      {{"-addr", "0.0.0.0:1"}, "0.0.0.0:1"},
      {{"-addr=a=b"}, "a=b"},
      {{"--addr", "y"}, "y"},
      {{"--addr=z", "-v"}, "z", true},
      {{"-addr="}, ""},
      {{"-addr", "-v"}, "-v"},  // a value may look like a flag
      {.args = {"-v", "serve"}, .v = true, .rest = {"serve"}},
      {.args = {"-v", "false"}, .v = true, .rest = {"false"}},  // bools never take the next arg
      {.args = {"-color=false"}, .color = false},
      {.args = {"--color=0", "-color"}, .color = true},
      {.args = {"serve", "-v"}, .rest = {"serve", "-v"}},
      {.args = {"-", "-v"}, .rest = {"-", "-v"}},
      {.args = {"--", "-v"}, .rest = {"-v"}},
      {.args = {"-v", "--", "--"}, .v = true, .rest = {"--"}},
      {.args = {"-n", "0x1F"}, .n = 31},
      {.args = {"-n=-1_000"}, .n = -1000},
      {.args = {"-n", "010"}, .n = 8},
      {.args = {"-n", "0b101"}, .n = 5},
      {.args = {"-n", "0o17"}, .n = 15},
      {.args = {"-n", "+0"}, .n = 0},
      {.args = {"-n", "0x_ff"}, .n = 255},
      {.args = {"-n", "-9223372036854775808"}, .n = INT64_MIN},
      {.args = {"-n", "9223372036854775807"}, .n = INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Flags f;
    ASSERT_EQ(f.set().Parse(c.args), Outcome::kOk) << f.Output();
    EXPECT_EQ(*f.addr, c.addr);
    EXPECT_EQ(*f.v, c.v);
    EXPECT_EQ(*f.color, c.color);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(*f.limit, 25);
    EXPECT_EQ(f.set().Args(), c.rest);
    // A successful parse prints nothing at all.
    EXPECT_EQ(f.Output(), "");
  }
}

TEST(FlagSet, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Flags f;
    // Bools take their value only in the "-v=value" form, because they never use the next
    // argument.
    ASSERT_EQ(f.set().Parse({std::string("-color=false"), std::string("-v=") + t}), Outcome::kOk);
    EXPECT_TRUE(*f.v) << t;
  }
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) {
    Flags f;
    ASSERT_EQ(f.set().Parse({std::string("-color=") + s}), Outcome::kOk);
    EXPECT_FALSE(*f.color) << s;
  }
}

// Each failure returns kError and prints one message, then the full summary. The message writes a
// flag with a single dash even when it was given with two. "08" fails because a leading zero means
// octal, and overflow is reported as "value out of range" rather than "parse error".
TEST(FlagSet, ErrorsPrintMessageThenSummary) {
  const std::pair<Args, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"--n"}, "flag needs an argument: -n"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-v=yes\n"}, "invalid boolean value \"yes\\n\" for -v: parse error"},
      {{"-n", "12a"}, "invalid value \"12a\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Flags f;
    EXPECT_EQ(f.set().Parse(args), Outcome::kError);
    EXPECT_EQ(f.Output(), message + "\n" + kUsage);
  }
}

// -h, -help, --help and even -h=1, after other flags, give kHelp and print only the summary, with
// no message line.
TEST(FlagSet, HelpUnlessDefined) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-v", "-h=1", "x"}}) {
    Flags f;
    EXPECT_EQ(f.set().Parse(args), Outcome::kHelp);
    EXPECT_EQ(f.Output(), kUsage);
  }
  // A flag named h is an ordinary flag.
  FlagSet set("x");
  bool* h = set.Bool("h", false, "hosts");
  EXPECT_EQ(set.Parse({"-h", "rest"}), Outcome::kOk);
  EXPECT_TRUE(*h);
  EXPECT_EQ(set.Args(), Args{"rest"});
}

// IsSet is true for any flag given on the command line, even with its default value, and false for
// unknown names.
TEST(FlagSet, IsSetEvenWhenGivenTheDefault) {
  Flags f;
  ASSERT_EQ(f.set().Parse({"-addr=127.0.0.1:8765", "-v=false"}), Outcome::kOk);
  EXPECT_TRUE(f.set().IsSet("addr"));
  EXPECT_TRUE(f.set().IsSet("v"));
  EXPECT_FALSE(f.set().IsSet("color"));
  EXPECT_FALSE(f.set().IsSet("missing"));
}

// A repeated name, an empty name, a leading dash or an '=' in the name throws std::logic_error
// when the flag is defined.
TEST(FlagSet, BadDefinitionsThrow) {
  FlagSet set("x");
  set.String("a", "", "");
  EXPECT_THROW(set.Bool("a", false, ""), std::logic_error);
  EXPECT_THROW(set.Int("", 0, ""), std::logic_error);
  EXPECT_THROW(set.Int("-b", 0, ""), std::logic_error);
  EXPECT_THROW(set.String("c=d", "", ""), std::logic_error);
}

}  // namespace
}  // namespace tidelink::util
