#pragma once
// A tool's command line read with CLI11, failing as the tools always have:
// the first wrong argument of a line is the one reported, in the tool's own
// words. There is no built-in help option (each tool prints its own help
// text); of an option given twice, the last value counts.

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmo::camera {

class CommandLineParser {
 public:
  // The tool's texts for the two faults CLI11 finds itself.
  struct Wording {
    // An argument no option takes; nothing when the tool takes it as one of
    // its positional arguments (see positionals()).
    std::function<std::optional<std::string>(const std::string& argument)> unknown;
    std::function<std::string(const std::string& option)> missingValue;  // the last argument, without its value
  };

  explicit CommandLineParser(Wording wording);

  CLI::App& app() { return app_; }

  // An option whose value `take` checks and keeps as soon as it is read;
  // `take` calls refuse() for a value it cannot use.
  CLI::Option* addValue(const std::string& names, std::function<void(const std::string& value)> take);
  // A flag whose `take` runs each time it is given, as it is read.
  CLI::Option* addSwitch(const std::string& names, std::function<void()> take);
  // A help option that ends the reading of the line where it stands, as
  // though the rest were not there (see helpAsked()).
  void addHelp(const std::string& names);
  // Ends the reading of the line with `message` as its fault.
  [[noreturn]] static void refuse(const std::string& message);

  // `arguments` without the program name; false, with *error set, for a wrong line.
  bool parse(const std::vector<std::string>& arguments, std::string* error);
  // After parse(): whether addHelp's option ended the line.
  bool helpAsked() const { return helpAsked_; }
  // After parse(): the arguments that Wording::unknown took as positional, in order.
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  // The first argument no option took that is a fault, into *error.
  bool firstUnknown(std::string* error);

  CLI::App app_;
  Wording wording_;
  bool helpAsked_ = false;
  std::vector<std::string> positionals_;
};

}  // namespace velmo::camera
