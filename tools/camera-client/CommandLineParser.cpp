#include "tools/camera-client/CommandLineParser.h"

namespace velmo::camera {

CommandLineParser::CommandLineParser(Wording wording) : wording_(std::move(wording)) {
  app_.set_help_flag();
  // Unknown arguments are kept, so that the tool names the first in its own words.
  app_.allow_extras();
  app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* CommandLineParser::addValue(const std::string& names, std::function<void(const std::string&)> take) {
  // Checked as it is read, so that a wrong value is reported before the arguments after it.
  return app_.add_option_function<std::string>(names, std::move(take))->trigger_on_parse();
}

CLI::Option* CommandLineParser::addSwitch(const std::string& names, std::function<void()> take) {
  return app_.add_flag_callback(names, std::move(take))->trigger_on_parse();
}

void CommandLineParser::addHelp(const std::string& names) {
  addSwitch(names, [] { throw CLI::CallForHelp(); });
}

void CommandLineParser::refuse(const std::string& message) { throw CLI::ValidationError(message); }

bool CommandLineParser::firstUnknown(std::string* error) {
  positionals_.clear();
  for (const auto& argument : app_.remaining()) {
    if (auto fault = wording_.unknown(argument)) {
      *error = std::move(*fault);
      return true;
    }
    positionals_.push_back(argument);
  }
  return false;
}

bool CommandLineParser::parse(const std::vector<std::string>& arguments, std::string* error) {
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  // An unknown argument read before the fault came first on the line.
  try {
    app_.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    if (firstUnknown(error)) return false;
    helpAsked_ = true;
    return true;
  } catch (const CLI::ArgumentMismatch&) {
    // Only the last argument can lack its value: the option takes whatever follows it.
    if (!firstUnknown(error)) *error = wording_.missingValue(arguments.back());
    return false;
  } catch (const CLI::ParseError& fault) {
    if (!firstUnknown(error)) *error = fault.what();
    return false;
  }
  return !firstUnknown(error);
}

}  // namespace velmo::camera
