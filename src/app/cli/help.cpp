/*
 * Renders the usage line and the help text of a command from its argument table. render_help puts
 * together the description, render_usage, the list of subcommands and one block for each argument,
 * using the private helpers for flags, indentation and notes. The parser prints these texts, and
 * the documentation export reuses render_usage.
 */
#include <string>

#include "src/app/cli/parser.hpp"

namespace vesk::cli {

namespace {

std::string flag_text(const ArgSpec& s) {
  std::string out = "      " + (s.positional ? "[" + std::string(s.value_name) + "], " : std::string()) + std::string(s.flag);
  if (takes_value(s)) {
    if (s.form == ArgForm::List) out += " <" + std::string(s.value_name) + ">...";
    else out += " <" + std::string(s.value_name) + ">";
  }
  return out;
}

// Lines of `text` indented by `indent` spaces; empty lines stay empty.
std::string indent_lines(std::string_view text, size_t indent) {
  std::string out;
  size_t start = 0;
  // The <= lets an empty text, or the empty rest after a final newline, pass through once: empty
  // input gives one bare newline.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) out += std::string(indent, ' ') + std::string(line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The part after the equals sign stays empty, since the variable's current value is not read.
// Callers turn with_values off when the values get a list of their own.
std::string annotations(const ArgSpec& s, bool with_values) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (!s.env.empty()) add("[env: " + std::string(s.env) + "=]");
  if (s.default_value) add("[default: " + std::string(*s.default_value) + "]");
  if (with_values && !s.possible_values.empty()) {
    std::string names;
    for (const auto& v : s.possible_values) names += (names.empty() ? "" : ", ") + std::string(v.name);
    add("[possible values: " + names + "]");
  }
  return out;
}

}  // namespace

// A command with subcommands stops at the placeholder for them. Otherwise only required arguments
// are spelled out, with their flag unless they are positional.
std::string render_usage(const CommandSpec& cmd, std::string_view path) {
  std::string out = "Usage: " + std::string(path);
  if (!cmd.subcommands.empty()) return out + " <COMMAND>";
  if (!cmd.args.empty()) out += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (a.form == ArgForm::RequiredValue) {
      if (a.positional) out += " <" + std::string(a.value_name) + ">";
      else out += " " + std::string(a.flag) + " <" + std::string(a.value_name) + ">";
    }
  return out;
}

// The long form falls back to the short text wherever no long one is declared.
std::string render_help(const CommandSpec& cmd, std::string_view path, bool long_form) {
  std::string out;
  std::string_view about = long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += std::string(about) + "\n\n";
  out += render_usage(cmd, path) + "\n";

  if (!cmd.subcommands.empty()) {
    out += "\nCommands:\n";
    size_t width = 4;  // "help"
    // Starts at the length of the generated help entry. If serve is the longest name, the width is
    // 5 and help is followed by 5 - 4 + 2 = 3 spaces.
    for (const auto& s : cmd.subcommands) width = std::max(width, s.name.size());
    for (const auto& s : cmd.subcommands)
      out += "  " + std::string(s.name) + std::string(width - s.name.size() + 2, ' ') + std::string(s.about) + "\n";
    out += "  help" + std::string(width - 4 + 2, ' ') + "Print this message or the help of the given subcommand(s)\n";
  }

  out += "\nOptions:\n";
  for (const auto& a : cmd.args) {
    out += flag_text(a) + "\n";
    std::string_view help = long_form && !a.long_help.empty() ? a.long_help : a.help;
    if (long_form) {
      out += indent_lines(help, 10);
      // The first possible value decides for all: if it has help, the values are listed one per
      // line below and left out of the notes.
      auto notes = annotations(a, a.possible_values.empty() || a.possible_values.front().help.empty());
      if (!notes.empty()) out += "\n" + indent_lines(notes, 10);
      bool described = !a.possible_values.empty() && !a.possible_values.front().help.empty();
      if (described) {
        out += "\n          Possible values:\n";
        for (const auto& v : a.possible_values)
          out += "          - " + std::string(v.name) + ": " + std::string(v.help) + "\n";
      }
      out += "\n";
    } else {
      auto notes = annotations(a, true);
      out += indent_lines(std::string(help) + (notes.empty() ? "" : " " + notes), 10);
    }
  }
  std::string h = long_form ? "  -h, --help\n          Print help (see a summary with '-h')\n"
                            : "  -h, --help\n          Print help (see more with '--help')\n";
  out += h;
  if (cmd.version) out += long_form ? "  -V, --version\n          Print version\n" : "  -V, --version\n          Print version\n";
  return out;
}

}  // namespace vesk::cli
