// Command-line flags with the semantics of Go's flag package:
//   -name value, -name=value, --name, --name=value; boolean flags take no value ("-v", "-v=false");
//   parsing stops at the first argument that is not a flag ("-" alone is not a flag) and after
//   "--"; -h / -help / --help print the summary. The summary ("Usage of NAME:" and one entry per
//   flag, sorted by name, with its help text and non-zero default) goes to standard error.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::util {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Each returns storage owned by the FlagSet that holds the default until Parse sets it.
  // Defining a name twice, or a name that is empty, starts with '-' or contains '=', is a
  // programming error and throws std::logic_error. A usage text may name the value in back
  // quotes ("listen on `addr`"): the summary then shows "-flag addr" and drops the quotes.
  // Int values are read as Go's strconv.ParseInt with base 0 (0x, 0o, 0b, leading 0, and '_'
  // between digits).
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);

  // Parses args (without the program or subcommand name). On kHelp the summary has been printed;
  // on kError a message ("flag provided but not defined: -x", "flag needs an argument: -x",
  // "invalid boolean value ...") and the summary have been printed. Callers exit 0 on kHelp and
  // 2 on kError.
  Outcome Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // Writes the summary to the output (standard error unless SetOutput changed it), as Go's
  // PrintDefaults: "Usage of NAME:", then per flag "  -name type", a line break, four spaces,
  // a tab and the usage (a one-letter boolean flag keeps its usage on its line after a tab),
  // followed by " (default ...)" when the default is not the zero value (strings in %q form).
  void PrintUsage() const;

  // Where messages and the summary go (nullptr: standard error); the caller keeps the stream open.
  void SetOutput(std::FILE* out) { out_ = out != nullptr ? out : stderr; }

  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;

 private:
  struct Flag;
  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::FILE* out_ = stderr;

  Flag& Define(std::string name, std::string usage);
  Outcome Fail(const std::string& message) const;
};

}  // namespace tidelink::util
