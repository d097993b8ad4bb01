/*
 * Turns the command tree into one JSON document describing commands, arguments, environment
 * variables, the constraints between them and the sources of the relay owner key, and prints it.
 * write_stdout calls build_document, which walks the tree twice: command_doc renders commands and
 * arguments, then collect_config_options groups arguments by the variable they read. The
 * constraint catalogue is joined to that map by variable name, so the walk must come first.
 * Records refer to each other by dotted ids, so an id must be spelled the same way wherever it is
 * defined or mentioned. Tables that contradict each other give an error before anything is
 * printed.
 */
#include "src/app/cli/docs_export.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <mutex>

#include "platform/base/json.hpp"
#include "src/app/cli/cli.hpp"
#include "src/config/config.hpp"

namespace vesk::docs_export {

namespace bj = boost::json;
using cli::ArgForm;

namespace {

constexpr std::uint64_t kSchemaVersion = 1;
constexpr std::string_view kOptionPrefix = "vesk-quorl.configuration.environment.";
constexpr std::string_view kConstraintPrefix = "vesk-quorl.configuration.constraint.";
constexpr std::string_view kSecretSourcePrefix = "vesk-quorl.secret-source.relay-owner.";

bj::value text_or_null(std::string_view s) { return s.empty() ? bj::value(nullptr) : bj::value(bj::string(s)); }

// The top level gets the fixed id vesk-quorl.command and its name is ignored; each level below
// appends its own name, so serve under the root becomes vesk-quorl.command.serve. That result must
// stay equal to kServeCommandId, because option_scope finds the serve command by comparing these
// strings.
std::string command_id(std::string_view parent_id, std::string_view name) {
  if (parent_id.empty()) return "vesk-quorl.command";
  return std::string(parent_id) + "." + std::string(name);
}

// Option records, constraints and secret sources all use this, so that a reference to an option
// matches the id in its own record.
std::string option_id(std::string_view env) { return std::string(kOptionPrefix) + std::string(env); }

// Keeps the order of the table. same_shape compares these arrays element by element, so two
// arguments that list the same values in another order, or with other help texts, count as
// different.
bj::array possible_values_doc(const cli::ArgSpec& arg) {
  bj::array out;
  for (const auto& v : arg.possible_values)
    out.push_back(bj::object{{"name", v.name}, {"aliases", bj::array{}}, {"help", text_or_null(v.help)},
                             {"hidden", false}});
  return out;
}

// Holds one element or none. The default of a list argument stays one string, commas included: a,b
// gives one element, not two.
bj::array defaults_doc(const cli::ArgSpec& arg) {
  bj::array out;
  if (arg.default_value) out.push_back(bj::string(*arg.default_value));
  return out;
}

// Counts the values that one use of an argument takes: 0 to 0 for a switch, 1 to 1 for an option
// with a value, 0 to 1 for the optional name after help.
bj::object cardinality(std::uint64_t min, std::uint64_t max) { return bj::object{{"min", min}, {"max", max}}; }

// The remaining members of an argument record, the same for every argument
// this command line has: no aliases, conflicts or special value handling.
bj::object arg_record(std::string id, std::string_view name, std::string_view kind, bj::value short_name,
                      bj::value long_name, bj::value help, bj::value long_help, bj::array value_names,
                      std::string_view action, bj::object value_cardinality, bool repeatable, bool required,
                      bj::value positional_index, bj::value env, bj::array defaults, bj::array possible_values,
                      bj::value value_delimiter) {
  // Several neighbouring parameters are all bj::value, so two swapped arguments still compile and
  // only show in the output. Check the order at each call when a parameter is added or moved.
  return bj::object{
      {"id", std::move(id)},
      {"name", name},
      {"kind", kind},
      {"short", std::move(short_name)},
      {"long", std::move(long_name)},
      {"aliases", bj::array{}},
      {"help", std::move(help)},
      {"long_help", std::move(long_help)},
      {"value_names", std::move(value_names)},
      {"action", action},
      {"value_cardinality", std::move(value_cardinality)},
      {"repeatable", repeatable},
      {"required", required},
      {"global", false},
      {"hidden", false},
      {"exclusive", false},
      {"conflicts", bj::array{}},
      {"positional_index", std::move(positional_index)},
      {"env", std::move(env)},
      {"defaults", std::move(defaults)},
      {"possible_values", std::move(possible_values)},
      {"value_delimiter", std::move(value_delimiter)},
      {"value_terminator", nullptr},
      {"require_equals", false},
      {"allow_hyphen_values", false},
      {"allow_negative_numbers", false},
      {"trailing_var_arg", false},
      {"last", false},
  };
}

// The flags the parser answers on every command (help) and on versioned ones.
bj::array generated_args(const cli::CommandSpec& cmd, const std::string& id) {
  // The parser handles these two without an ArgSpec, so their records are written by hand. The
  // texts repeat those that render_help prints and have to be changed together with them.
  bj::array out;
  out.push_back(arg_record(id + ".argument.help", "help", "flag", bj::string("h"), bj::string("help"),
                           bj::string("Print help (see more with '--help')"),
                           bj::string("Print help (see a summary with '-h')"), {}, "help", cardinality(0, 0), false,
                           false, nullptr, nullptr, {}, {}, nullptr));
  if (cmd.version)
    out.push_back(arg_record(id + ".argument.version", "version", "flag", bj::string("V"), bj::string("version"),
                             bj::string("Print version"), nullptr, {}, "version", cardinality(0, 0), false, false,
                             nullptr, nullptr, {}, {}, nullptr));
  return out;
}

// `help [COMMAND]` on the top level.
bj::object help_subcommand(const cli::CommandSpec& root, const std::string& parent_id,
                           const std::string& parent_path) {
  // The root passed in is whichever command command_doc is rendering, for each one that has
  // subcommands. With the parent id vesk-quorl.command, the record becomes vesk-quorl.command.help
  // and its argument vesk-quorl.command.help.argument.subcommand.
  std::string id = command_id(parent_id, "help");
  std::string path = parent_path + " help";
  bj::array args;
  bj::array names;
  // The declared subcommands become the possible values of the one positional argument; the
  // generated help is not added to them.
  for (const auto& s : root.subcommands) names.push_back(bj::object{
                                             {"name", s.name}, {"aliases", bj::array{}}, {"help", text_or_null(s.about)}, {"hidden", false}});
  // The index is given as 1 directly, since this record does not pass through the counting in
  // command_doc.
  args.push_back(arg_record(id + ".argument.subcommand", "subcommand", "positional", nullptr, nullptr,
                            bj::string("Print help for the subcommand(s)"), nullptr, bj::array{"COMMAND"}, "set",
                            cardinality(0, 1), false, false, bj::value(1), nullptr, {}, std::move(names), nullptr));
  return bj::object{
      {"id", id},
      {"name", "help"},
      {"path", path},
      {"usage", path + " [COMMAND]"},
      {"about", "Print this message or the help of the given subcommand(s)"},
      {"long_about", nullptr},
      {"before_help", nullptr},
      {"after_help", nullptr},
      {"aliases", bj::array{}},
      {"hidden", false},
      {"subcommand_required", false},
      {"arg_required_else_help", false},
      {"args", std::move(args)},
      {"groups", bj::array{}},
      {"subcommands", bj::array{}},
  };
}

// What an argument's metadata says about its variable; two arguments that
// read one variable must say the same.
struct OptionShape {
  bj::array defaults;
  bj::array possible_values;
  bool takes_value = false;
  bool repeatable = false;
};

// Only these four facts are compared. A different help text, value type or required state does not
// make two arguments disagree, so one command may require a variable that another leaves optional.
OptionShape shape_of(const cli::ArgSpec& arg) {
  return {defaults_doc(arg), possible_values_doc(arg), cli::takes_value(arg), cli::is_repeatable(arg)};
}

bool same_shape(const OptionShape& a, const OptionShape& b) {
  return a.defaults == b.defaults && a.possible_values == b.possible_values && a.takes_value == b.takes_value &&
         a.repeatable == b.repeatable;
}

// Visits a command's own arguments before its subcommands, in table order, and stops at the first
// disagreement; entries collected until then stay in options. The id is that of cmd itself, not of
// its parent.
platform::Result<void> collect_in(const cli::CommandSpec& cmd, const std::string& id, OptionMap& options) {
  for (const auto& arg : cmd.args) {
    if (arg.env.empty()) continue;
    std::string arg_id = id + ".argument." + std::string(arg.id);
    // try_emplace leaves an existing entry alone and reports that through fresh, so a single
    // lookup tells the first reader of a variable from the later ones.
    auto [it, fresh] = options.try_emplace(std::string(arg.env));
    auto& option = it->second;
    if (fresh) {
      option.defaults = defaults_doc(arg);
      option.possible_values = possible_values_doc(arg);
      // Only a pointer into the command tree is kept, so the tree must stay alive and in place
      // while options is being filled. Later arguments dereference it without a null check, so an
      // entry found in the map must have been made here.
      option.first = &arg;
    } else if (!same_shape(shape_of(*option.first), shape_of(arg))) {
      return platform::fail("configuration option " + std::string(arg.env) + " is defined differently by " +
                                option.arguments.front() + " and " + arg_id,
                            platform::ErrorKind::Other);
    }
    // Added only after the check, so front() in the message above is always an earlier argument.
    // The commands are a set: a command that reads a variable through two arguments is recorded
    // once.
    option.arguments.push_back(std::move(arg_id));
    option.commands.insert(id);
  }
  for (const auto& sub : cmd.subcommands) VESK_TRY_VOID(collect_in(sub, command_id(id, sub.name), options));
  return {};
}

// The constraint catalogue: what Config::validate enforces between options,
// described for documentation.
struct Constraint {
  std::string_view id;
  std::string_view kind;
  bj::object details;
  // Environment variable names, not option ids. For requires and requires_any the order carries
  // meaning: the first variable needs the second, or at least one of the rest.
  std::vector<std::string_view> options;
  std::string_view description;
};

bj::object op(std::string_view name) { return bj::object{{"operator", name}}; }
// The bound is exclusive: with 0 as the value, the smallest whole number allowed is 1.
bj::object greater_than_zero() { return bj::object{{"operator", "greater_than"}, {"value", 0}}; }

// These entries only describe rules and check nothing, so a change in Config::validate has to be
// repeated here by hand. Each variable named must be in the option map or build_document fails, so
// renaming one in an argument table means renaming it here too. The order of the entries is also
// the order of the constraints in the document and of the constraint ids under each option.
std::vector<Constraint> constraint_catalogue() {
  return {
      {"relay-owner-key-format", "format", op("format"), {config::kRelayOwnerKeyEnv},
       "The relay owner key must be a valid Nostr secret key."},
      {"base-path-normalized", "format", op("format"), {"VESK_BASE_PATH"},
       "The base path must be '/' or a normalized absolute URL path without a trailing slash, empty segment, query, "
       "fragment, '.' or '..'."},
      {"bind-address-format", "format", op("format"), {"VESK_BIND_ADDRESS"},
       "The bind address must be a valid IP address and port."},
      {"startup-integrity-identifiers-valid", "format", op("format"), {"VESK_STARTUP_INTEGRITY_IDENTIFIERS"},
       "Every startup integrity identifier must be a valid repository identifier."},
      {"startup-integrity-identifiers-unique", "collection", op("unique_items"), {"VESK_STARTUP_INTEGRITY_IDENTIFIERS"},
       "Startup integrity identifiers must not contain duplicates."},
      {"archive-services-with-archive-all", "relationship", op("mutually_exclusive"),
       {"VESK_ARCHIVE_QUORL_SERVICES", "VESK_ARCHIVE_ALL"},
       "Archive QUORL services and archive-all mode are mutually exclusive."},
      {"archive-services-with-whitelist", "relationship", op("mutually_exclusive"),
       {"VESK_ARCHIVE_QUORL_SERVICES", "VESK_ARCHIVE_WHITELIST"},
       "Archive QUORL services and the archive whitelist are mutually exclusive."},
      {"archive-read-only-requires-archive", "relationship", op("requires_any"),
       {"VESK_ARCHIVE_READ_ONLY", "VESK_ARCHIVE_ALL", "VESK_ARCHIVE_WHITELIST", "VESK_ARCHIVE_QUORL_SERVICES"},
       "Explicit read-only archive mode requires archive-all, an archive whitelist, or archive QUORL services."},
      {"private-mode-requires-members", "relationship", op("requires"), {"VESK_PRIVATE_MODE", "VESK_PRIVATE_MEMBERS"},
       "Private mode requires at least one configured member."},
      {"private-members-require-mode", "relationship", op("requires"), {"VESK_PRIVATE_MEMBERS", "VESK_PRIVATE_MODE"},
       "Configured private members require private mode."},
      {"private-mode-with-quorl06", "relationship", op("mutually_exclusive"),
       {"VESK_PRIVATE_MODE", "VESK_QUORL06_ENABLE"},
       "Private mode and the unauthenticated QUORL-06 contributor endpoint are mutually exclusive."},
      {"private-members-format", "format", op("format"), {"VESK_PRIVATE_MEMBERS"},
       "Every private member must be a valid npub."},
      {"private-public-origin-format", "format", op("format"), {"VESK_PRIVATE_PUBLIC_ORIGIN"},
       "The private public origin, when set, must be an absolute HTTP(S) origin without a path, query, or "
       "fragment."},
      {"holding-retention-positive", "range", greater_than_zero(), {"VESK_HOLDING_RETENTION_SECS"},
       "Holding retention must be greater than zero seconds."},
      {"holding-cleanup-interval-positive", "range", greater_than_zero(), {"VESK_HOLDING_CLEANUP_INTERVAL_SECS"},
       "The holding cleanup interval must be greater than zero seconds."},
      {"sync-descendant-limit-positive", "range", greater_than_zero(), {"VESK_SYNC_RECURSIVE_DESCENDANT_LIMIT"},
       "The recursive sync descendant limit must be greater than zero."},
      {"deletion-retention-durations-positive", "range", greater_than_zero(),
       {"VESK_DELETION_REQUEST_RETENTION_UNUSED_SERVED_SECS",
        "VESK_DELETION_REQUEST_RETENTION_UNUSED_UNSERVED_GATING_ADDITIONAL_SECS",
        "VESK_DELETION_REQUEST_RETENTION_USED_SERVED_AFTER_LAST_USED_SECS",
        "VESK_DELETION_REQUEST_RETENTION_USED_UNSERVED_GATING_ADDITIONAL_SECS"},
       "Each deletion-request retention duration must be greater than zero seconds."},
      {"unused-deletion-retention-sum", "arithmetic", op("checked_sum"),
       {"VESK_DELETION_REQUEST_RETENTION_UNUSED_SERVED_SECS",
        "VESK_DELETION_REQUEST_RETENTION_UNUSED_UNSERVED_GATING_ADDITIONAL_SECS"},
       "Unused served and additional gating durations must not overflow when combined."},
      {"used-deletion-retention-sum", "arithmetic", op("checked_sum"),
       {"VESK_DELETION_REQUEST_RETENTION_USED_SERVED_AFTER_LAST_USED_SECS",
        "VESK_DELETION_REQUEST_RETENTION_USED_UNSERVED_GATING_ADDITIONAL_SECS"},
       "Used served and additional gating durations must not overflow when combined."},
      {"relay-limits-positive", "range", greater_than_zero(),
       {"VESK_RELAY_MAX_SUBSCRIPTIONS", "VESK_RELAY_MAX_EVENT_SIZE_BYTES", "VESK_RELAY_FILTER_LIMIT"},
       "Relay subscription, event-size, and filter limits must each be greater than zero."},
      {"relay-event-size-websocket-limit", "range",
       bj::object{{"operator", "less_than_or_equal"}, {"value", config::kMaxEventSizeBytesLimit}, {"unit", "bytes"}},
       {"VESK_RELAY_MAX_EVENT_SIZE_BYTES"},
       "The relay event-size limit must not exceed the 5 MiB WebSocket message limit."},
      {"repository-whitelist-with-read-only-archive", "relationship", op("custom"),
       {"VESK_REPOSITORY_WHITELIST", "VESK_ARCHIVE_READ_ONLY", "VESK_ARCHIVE_ALL", "VESK_ARCHIVE_WHITELIST",
        "VESK_ARCHIVE_QUORL_SERVICES"},
       "A repository whitelist cannot be used when effective archive read-only mode is true; read-only defaults to "
       "true whenever any archive mode is enabled."},
  };
}

// The three sources refer to one option, which exists in the document because build_document adds
// the relay owner key to the map when no argument reads it.
bj::array secret_sources() {
  std::string option = option_id(config::kRelayOwnerKeyEnv);
  // Fills in what the sources share; the caller passes null for an environment, name or path that
  // a source does not have. It holds option by reference, so it must not outlive this function.
  auto source = [&](std::string_view suffix, std::uint64_t precedence, std::string_view kind, bj::value env,
                    bj::value name, bj::value path, bool generates, std::string_view description) {
    return bj::object{{"id", std::string(kSecretSourcePrefix) + std::string(suffix)},
                      {"option", option},
                      {"precedence", precedence},
                      {"kind", kind},
                      {"environment", std::move(env)},
                      {"name", std::move(name)},
                      {"path", std::move(path)},
                      {"generates_if_missing", generates},
                      {"description", description}};
  };
  // The precedence numbers are literals, not taken from the position in the array, so inserting a
  // source between two others means renumbering. Only names and paths are written; no key is read
  // here.
  return bj::array{
      source("systemd-credential", 1, "systemd_credential", bj::string(config::kCredentialsDirectoryEnv),
             bj::string(config::kRelayOwnerCredentialName), nullptr, false,
             "Read the relay_owner_nsec systemd credential when it exists."),
      source("environment", 2, "environment", bj::string(config::kRelayOwnerKeyEnv), nullptr, nullptr, false,
             "Read the process environment, including an automatically loaded .env file; an existing process "
             "variable wins over .env."),
      source("file", 3, "file", nullptr, nullptr, bj::string(config::kRelayOwnerKeyFile), true,
             "Read .relay-owner.nsec from the working directory, or generate it with owner-only permissions when "
             "absent."),
  };
}

}  // namespace

// The form of the argument decides the record: a switch is a flag that takes no value, a list
// appends and is split at commas, and the other forms set one value. For --port the long name is
// port; a flag without the two dashes is used as it stands. The parameter command_id is the
// finished id of the owning command and hides the helper function of that name.
bj::object arg_doc(std::string_view command_id, const cli::ArgSpec& arg) {
  std::string_view long_name = arg.flag.starts_with("--") ? arg.flag.substr(2) : arg.flag;
  bool is_switch = arg.form == ArgForm::Switch;
  bj::array value_names;
  if (!arg.value_name.empty()) value_names.push_back(bj::string(arg.value_name));
  std::string_view action = is_switch ? "set_true" : cli::is_repeatable(arg) ? "append" : "set";
  // positional_index is counted by command_doc, which sees the whole table.
  return arg_record(std::string(command_id) + ".argument." + std::string(arg.id), arg.id,
                    is_switch ? "flag" : "option", nullptr, bj::string(long_name), text_or_null(arg.help),
                    text_or_null(arg.long_help), std::move(value_names), action,
                    is_switch ? cardinality(0, 0) : cardinality(1, 1), cli::is_repeatable(arg),
                    arg.form == ArgForm::RequiredValue, nullptr, text_or_null(arg.env),
                    defaults_doc(arg), possible_values_doc(arg),
                    cli::is_repeatable(arg) ? bj::value(bj::string(",")) : bj::value(nullptr));
}

// Renders cmd and, by recursion, the tree below it. The id and path worked out here are handed
// down as the parents of the subcommands, so a top level named app with a child serve gives the
// paths app and app serve.
bj::object command_doc(const cli::CommandSpec& cmd, std::string_view parent_id, std::string_view parent_path) {
  std::string id = command_id(parent_id, cmd.name);
  std::string path = parent_path.empty() ? std::string(cmd.name) : std::string(parent_path) + " " + std::string(cmd.name);
  // Sharing render_usage with the help output keeps the two usage lines the same. Its label is
  // seven characters long, space included; if it is reworded there, this test no longer matches
  // and the label stays in the document.
  std::string usage = cli::render_usage(cmd, path);
  if (usage.starts_with("Usage: ")) usage.erase(0, 7);

  bj::array args;
  // Counts from 1 and over positional arguments only: an option followed by two positionals gives
  // null, 1 and 2.
  std::uint64_t positional = 0;
  for (const auto& a : cmd.args) {
    auto doc = arg_doc(id, a);
    if (a.positional) doc["positional_index"] = ++positional;
    args.push_back(std::move(doc));
  }
  for (auto& g : generated_args(cmd, id)) args.push_back(std::move(g));

  bj::array groups;
  for (const auto& g : cmd.groups) {
    bj::array members;
    // The table names group members by bare argument id, so they are expanded exactly as arg_doc
    // builds its ids; otherwise a member would point at no argument.
    for (auto m : g.args) members.push_back(bj::string(id + ".argument." + std::string(m)));
    groups.push_back(bj::object{{"id", id + ".group." + std::string(g.name)},
                                {"name", g.name},
                                {"arguments", std::move(members)},
                                {"required", g.required},
                                {"multiple", g.multiple}});
  }

  bj::array subcommands;
  for (const auto& sub : cmd.subcommands) subcommands.push_back(command_doc(sub, id, path));
  if (!cmd.subcommands.empty()) subcommands.push_back(help_subcommand(cmd, id, path));

  // A command with subcommands needs one: without arguments it prints its
  // help, and anything else must name a subcommand.
  bool has_subcommands = !cmd.subcommands.empty();
  return bj::object{
      {"id", id},
      {"name", cmd.name},
      {"path", path},
      {"usage", usage},
      {"about", text_or_null(cmd.about)},
      {"long_about", text_or_null(cmd.long_about)},
      {"before_help", nullptr},
      {"after_help", nullptr},
      {"aliases", bj::array{}},
      {"hidden", false},
      {"subcommand_required", has_subcommands},
      {"arg_required_else_help", has_subcommands},
      {"args", std::move(args)},
      {"groups", std::move(groups)},
      {"subcommands", std::move(subcommands)},
  };
}

// Derives the command's own id in the same way as command_doc, so the command ids collected are
// those found in the command records.
platform::Result<void> collect_config_options(const cli::CommandSpec& cmd, std::string_view parent_id,
                                              OptionMap& options) {
  return collect_in(cmd, command_id(parent_id, cmd.name), options);
}

// A set with only serve gives serve, serve plus another command gives shared, and other commands
// without serve give maintenance. An empty set is an error, since an entry must have at least one
// reader.
platform::Result<std::string> option_scope(const std::set<std::string>& commands) {
  if (commands.empty()) return platform::fail("every configuration option has a scope", platform::ErrorKind::Other);
  bool serve = commands.contains(std::string(kServeCommandId));
  if (serve && commands.size() == 1) return std::string("serve");
  if (serve) return std::string("shared");
  return std::string("maintenance");
}

platform::Result<bj::object> build_document(const cli::CommandSpec& root) {
  bj::object command = command_doc(root, {}, {});

  OptionMap options;
  // Must finish before the relay owner key is added below. That entry has no first argument, and
  // collect_in would follow its null pointer if it met the same variable afterwards.
  VESK_TRY_VOID(collect_config_options(root, {}, options));
  // The relay-owner key is read by `serve` from its key sources, not through
  // an argument; it is listed so that its constraint and secret sources have
  // an option to name. No value of it is ever written.
  if (!options.contains(config::kRelayOwnerKeyEnv))
    options[std::string(config::kRelayOwnerKeyEnv)].commands.insert(std::string(kServeCommandId));

  auto catalogue = constraint_catalogue();
  // Reverse index from a variable to the constraints that mention it, filled while the constraints
  // are written and read by the options loop. VESK_STARTUP_INTEGRITY_IDENTIFIERS, for example,
  // collects the id ending in valid and then the one ending in unique.
  std::map<std::string, std::vector<std::string>, std::less<>> constraint_ids;
  bj::array constraints;
  for (const auto& c : catalogue) {
    std::string id = std::string(kConstraintPrefix) + std::string(c.id);
    bj::array option_ids;
    for (auto env : c.options) {
      // A name missing from the map means the catalogue and the argument tables no longer agree.
      // Failing here keeps out a constraint that refers to an option the document does not
      // contain.
      if (!options.contains(env))
        return platform::fail("configuration constraint " + id + " references unknown " + std::string(env),
                              platform::ErrorKind::Other);
      constraint_ids[std::string(env)].push_back(id);
      option_ids.push_back(bj::string(option_id(env)));
    }
    constraints.push_back(bj::object{{"id", id},
                                     {"kind", c.kind},
                                     {"description", c.description},
                                     {"options", std::move(option_ids)},
                                     {"details", c.details}});
  }

  bj::array option_docs;
  // OptionMap is an ordered map, so options come out sorted by variable name, whatever the order
  // of the tables.
  for (const auto& [env, o] : options) {
    VESK_TRY(auto scope, option_scope(o.commands));
    bj::array arguments;
    for (const auto& a : o.arguments) arguments.push_back(bj::string(a));
    bj::array ids;
    if (auto it = constraint_ids.find(env); it != constraint_ids.end())
      for (const auto& id : it->second) ids.push_back(bj::string(id));
    // Sensitivity is decided by name alone, so adding a second secret variable means extending the
    // comparison with the relay owner key.
    option_docs.push_back(bj::object{{"id", option_id(env)},
                                     {"env", env},
                                     {"arguments", std::move(arguments)},
                                     {"defaults", o.defaults},
                                     {"possible_values", o.possible_values},
                                     {"scope", scope},
                                     {"sensitivity", env == config::kRelayOwnerKeyEnv ? "secret" : "public"},
                                     {"reload_behavior", "restart_required"},
                                     {"constraints", std::move(ids)}});
  }

  // Each step that can fail has succeeded by now, so a caller gets a complete document or an
  // error, never a part of one.
  return bj::object{
      {"schema_version", kSchemaVersion},
      {"capabilities", bj::object{{"argument_conflicts", true},
                                  {"argument_groups", true},
                                  {"conditional_requirements", false},
                                  {"configuration_options", true},
                                  {"configuration_constraints", true},
                                  {"secret_sources", true}}},
      {"product", bj::object{{"id", cli::kProgramName},
                             {"name", cli::kProgramName},
                             {"version", cli::kVersion},
                             {"description", "A Nostr relay and git smart-HTTP host for QUORL code collaboration"},
                             {"homepage", nullptr},
                             {"source_repository", nullptr},
                             {"source_commit", nullptr}}},
      {"invocation", bj::object{{"implicit_default_subcommand", "serve"},
                                {"dotenv", bj::object{{"automatic", true}, {"overrides_process_environment", false}}}}},
      {"command", std::move(command)},
      {"configuration", bj::object{{"options", std::move(option_docs)},
                                   {"constraints", std::move(constraints)},
                                   {"secret_sources", secret_sources()}}},
  };
}

// The document and its text are finished before the lock is taken, so an error in the tables
// leaves standard output untouched.
platform::Result<void> write_stdout() {
  VESK_TRY(auto doc, build_document(cli::Cli::command()));
  std::string text = platform::json::pretty(doc) + "\n";
  // Shared by all calls of this function, so two documents cannot interleave. Code that writes to
  // stdout elsewhere is not held back by it.
  static std::mutex stdout_lock;
  std::lock_guard lock(stdout_lock);
  std::fflush(stdout);
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // fwrite may do no more than fill the buffer, so a write error can first show up in this flush.
  // It stands to the left of && so that it runs even after a short write.
  ok = std::fflush(stdout) == 0 && ok;
  if (!ok) return platform::fail("failed to write documentation metadata", platform::ErrorKind::Io);
  return {};
}

}  // namespace vesk::docs_export
