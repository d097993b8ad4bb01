/*
 * Turns a command line into the chosen subcommand with its values, or into an Exit holding a
 * status and the text to print. parse handles the top level and hands the remaining words to
 * parse_command, which reads them first and then fills the gaps from the environment and the
 * defaults. Values are checked against the type of their argument before they are stored,
 * whichever source they come from. The environment is reached only through the EnvLookup passed
 * in, and process_env supplies the real one.
 */
#include "src/app/cli/parser.hpp"

#include <cstdlib>

#include "src/config/options.hpp"

namespace vesk::cli {

bool takes_value(const ArgSpec& spec) { return spec.form != ArgForm::Switch; }
bool is_repeatable(const ArgSpec& spec) { return spec.form == ArgForm::List; }

// An unset variable gives nullopt, while one set to nothing gives an empty string. parse_command
// treats the second as supplied, so it keeps the default from applying.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

std::string flag_with_value(const ArgSpec& s) {
  std::string out(s.flag);
  if (takes_value(s)) out += " <" + std::string(s.value_name) + ">";
  return out;
}

Exit usage_error(const CommandSpec& cmd, std::string_view path, const std::string& message) {
  Exit e;
  e.status = 2;
  e.err = "error: " + message + "\n\n" + render_usage(cmd, path) +
          "\n\nFor more information, try '--help'.\n";
  return e;
}

// Empty pieces are kept and nothing is trimmed: a,,b gives three pieces, and empty text gives one
// empty piece, so the result is never empty.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The result reads in reverse: nullopt means the value is valid, and a string is the reason it is
// not.
std::optional<std::string> check(const ArgSpec& spec, std::string_view text) {
  auto r = config::check_value(spec.type, text);
  if (r) return std::nullopt;
  return r.error().message();
}

}  // namespace

std::variant<Values, Exit> parse_command(const CommandSpec& cmd, std::string_view path,
                                         std::span<const std::string> args, const EnvLookup& env) {
  Values values;
  // Keyed by flag, while values is keyed by id. The keys are views into the command table, and
  // looking up a flag not yet met adds it as false.
  std::map<std::string_view, bool> seen;
  auto find = [&](std::string_view flag) -> const ArgSpec* {
    for (const auto& s : cmd.args)
      if (s.flag == flag) return &s;
    return nullptr;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Answered as soon as it is reached: an error in an earlier word wins, and later words are not
    // looked at.
    if (a == "-h") return Exit{0, render_help(cmd, path, false), {}};
    if (a == "--help") return Exit{0, render_help(cmd, path, true), {}};
    if (cmd.version && (a == "-V" || a == "--version")) {
      std::string name(path);
      for (auto& c : name)
        if (c == ' ') c = '-';
      return Exit{0, name + " " + std::string(*cmd.version) + "\n", {}};
    }
    // Nothing may follow the separator; on its own at the end it is accepted and ignored.
    if (a == "--") {
      if (i + 1 < args.size())
        return usage_error(cmd, path, "unexpected argument '" + args[i + 1] + "' found");
      break;
    }
    // A lone dash counts as a plain word. The word goes to the first positional argument in table
    // order that has no value yet, and marking its flag as seen stops the same argument from being
    // given again by flag.
    if (!a.starts_with("-") || a == "-") {
      const ArgSpec* slot = nullptr;
      for (const auto& s : cmd.args)
        if (s.positional && !seen[s.flag]) {
          slot = &s;
          break;
        }
      if (!slot) return usage_error(cmd, path, "unexpected argument '" + a + "' found");
      seen[slot->flag] = true;
      if (auto why = check(*slot, a))
        return usage_error(cmd, path, "invalid value '" + a + "' for '<" + std::string(slot->value_name) + ">': " + *why);
      values[std::string(slot->id)] = {a};
      continue;
    }
    if (a.size() < 3 || a.compare(0, 2, "--") != 0)
      return usage_error(cmd, path, "unexpected argument '" + a + "' found");
    // Splits at the first equals sign only, so --a=b=c gives the flag --a and the value b=c.
    // Without one, eq is npos and the whole word is the flag.
    auto eq = a.find('=');
    std::string_view flag = std::string_view(a).substr(0, eq);
    const ArgSpec* spec = find(flag);
    if (!spec) return usage_error(cmd, path, "unexpected argument '" + std::string(flag) + "' found");
    if (seen[spec->flag] && !is_repeatable(*spec))
      return usage_error(cmd, path,
                         "the argument '" + flag_with_value(*spec) + "' cannot be used multiple times");
    seen[spec->flag] = true;
    if (!takes_value(*spec)) {
      if (eq != std::string::npos)
        return usage_error(cmd, path,
                           "unexpected value '" + a.substr(eq + 1) + "' for '" + std::string(spec->flag) +
                               "' found; no more were expected");
      values[std::string(spec->id)] = {"true"};
      continue;
    }
    std::string value;
    // The next word is taken as the value unless it starts with a dash and is longer than one
    // character. A value such as -5 must therefore be attached, as in --n=-5, while a lone dash
    // can stand apart.
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      return usage_error(cmd, path,
                         "a value is required for '" + flag_with_value(*spec) + "' but none was supplied");
    }
    std::vector<std::string> pieces;
    if (is_repeatable(*spec)) pieces = split_commas(value);
    else pieces.push_back(value);
    for (const auto& p : pieces)
      if (auto why = check(*spec, p))
        return usage_error(cmd, path,
                           "invalid value '" + p + "' for '" + flag_with_value(*spec) + "': " + *why);
    // Appends, so a list given as a,b and later as c ends up as a, b, c. The pieces of one use are
    // all checked before the first is stored.
    auto& slot = values[std::string(spec->id)];
    slot.insert(slot.end(), pieces.begin(), pieces.end());
  }

  // Options not on the command line: the environment, then the default.
  std::vector<const ArgSpec*> missing;
  for (const auto& spec : cmd.args) {
    // A command-line value replaces the environment completely; lists from the two are not merged.
    if (seen[spec.flag]) continue;
    std::optional<std::string> from_env;
    if (!spec.env.empty()) from_env = env(spec.env);
    if (from_env) {
      std::vector<std::string> pieces;
      if (is_repeatable(spec)) pieces = split_commas(*from_env);
      else pieces.push_back(*from_env);
      for (const auto& p : pieces)
        if (auto why = check(spec, p))
          return usage_error(cmd, path,
                             "invalid value '" + p + "' for '" + flag_with_value(spec) + "' (from " +
                                 std::string(spec.env) + "): " + *why);
      values[std::string(spec.id)] = std::move(pieces);
      continue;
    }
    if (spec.default_value) {
      // Defaults go through the same check, so a bad one in the table shows up as an error once
      // neither the command line nor the environment supplies a value.
      if (auto why = check(spec, *spec.default_value))
        return usage_error(cmd, path, "invalid default for '" + flag_with_value(spec) + "': " + *why);
      values[std::string(spec.id)] = {std::string(*spec.default_value)};
      continue;
    }
    // Collected instead of returned at once, so that one message can name all missing arguments.
    if (spec.form == ArgForm::RequiredValue) missing.push_back(&spec);
  }
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (auto* s : missing) msg += "\n  " + flag_with_value(*s);
    return usage_error(cmd, path, msg);
  }
  return values;
}

// args[0] is the program name and args[1] selects the action, so options of a subcommand must come
// after its name. Without any word the short help goes to err with status 2, whereas help that was
// asked for has status 0.
ParseOutcome parse(const CommandSpec& root, std::span<const std::string> args, const EnvLookup& env) {
  std::string root_path(root.name);
  if (args.size() < 2) {
    Exit e;
    e.status = 2;
    e.err = render_help(root, root_path, false);
    return e;
  }
  const std::string& first = args[1];
  if (first == "-h") return Exit{0, render_help(root, root_path, false), {}};
  if (first == "--help") return Exit{0, render_help(root, root_path, true), {}};
  if (first == "-V" || first == "--version")
    return Exit{0, root_path + " " + std::string(root.version.value_or("")) + "\n", {}};
  if (first == "help") {
    if (args.size() == 2) return Exit{0, render_help(root, root_path, true), {}};
    for (const auto& sub : root.subcommands)
      if (sub.name == args[2]) {
        if (args.size() > 3) return usage_error(root, root_path, "unexpected argument '" + args[3] + "' found");
        return Exit{0, render_help(sub, root_path + " " + std::string(sub.name), true), {}};
      }
    return usage_error(root, root_path, "unrecognized subcommand '" + args[2] + "'");
  }
  for (const auto& sub : root.subcommands) {
    if (sub.name != first) continue;
    // Drops the program name and the subcommand, so parse_command sees only the words that follow.
    auto r = parse_command(sub, root_path + " " + std::string(sub.name), args.subspan(2), env);
    if (auto* exit = std::get_if<Exit>(&r)) return std::move(*exit);
    return Parsed{std::string(sub.name), std::move(std::get<Values>(r))};
  }
  return usage_error(root, root_path, "unrecognized subcommand '" + first + "'");
}

}  // namespace vesk::cli
