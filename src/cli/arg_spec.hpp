#pragma once
// The description of one command-line argument: what the parser, the help
// and the documentation export all read. Option tables are lists of these.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::cli {

enum class ArgForm {
  Value,              // exactly one value, at most once
  RequiredValue,      // as Value, and it must come from somewhere
  Switch,             // no value on the command line; "true"/"false" in the environment
  BoolValue,          // "true"/"false", from the command line or the environment
  OptionalBoolValue,  // as BoolValue, absent means no value
  OptionalValue,      // as Value, absent means no value
  List,               // repeatable; every occurrence split at ","
};

enum class ValueType { Text, Bool, U64, U32, IpNetwork, DatabaseBackend };

struct PossibleValue {
  std::string_view name;
  std::string_view help;  // shown by the long help; may be empty
};

struct ArgSpec {
  std::string_view id;          // field name: "relay_name_override"
  std::string_view flag;        // "--relay-name"
  std::string_view env;         // "VESK_RELAY_NAME", or empty for none
  std::string_view value_name;  // "RELAY_NAME_OVERRIDE"; empty for a switch
  ArgForm form = ArgForm::Value;
  ValueType type = ValueType::Text;
  std::optional<std::string_view> default_value;  // in text form, parsed like user input
  std::string_view help;
  std::string_view long_help;  // empty when the short help is all there is
  std::vector<PossibleValue> possible_values;
  // Also accepted as a bare argument, in table order.
  bool positional = false;
};

bool takes_value(const ArgSpec& spec);
bool is_repeatable(const ArgSpec& spec);

// What the parser found for each argument id: absent when the argument got no
// value at all (an optional argument without default), otherwise its texts in
// order (one for single values and switches, any number for lists).
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Looks up an environment variable; nullopt when it is unset. An empty value
// is a value.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// Arguments that belong together (the fields of one argument record).
struct ArgGroupSpec {
  std::string_view name;
  std::vector<std::string_view> args;  // argument ids
  bool required = false;
  bool multiple = true;  // several members may be given at once
};

// A command of the command tree.
struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  // empty when the about text is all there is
  std::optional<std::string_view> version;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  std::vector<ArgGroupSpec> groups = {};
};

}  // namespace vesk::cli
