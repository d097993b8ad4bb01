/*
 * Runs command lines through the parser in process, with a map in place of the real environment,
 * and checks either the parsed configuration or the exit status and text. Argument lists go
 * through run(), which yields a Cli or an Exit; serve_config() unwraps the serve configuration for
 * accepted input, while the tests of errors and help read the Exit directly. Further tests take
 * the option table itself and compare it with its naming rule and with the README. The tests share
 * no state that they change, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/app/cli/cli.hpp"
#include "src/config/options.hpp"

namespace vesk::cli {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the lookup stays valid after a temporary env is
// gone. An absent name gives nullopt while a variable set to "" gives an empty string; several
// cases below depend on that difference.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Puts the program name in front, as in argv, before with_default_subcommand sees the list. That
// step is what lets a case such as {"--domain", "a"} be parsed as serve without naming it.
std::variant<Cli, Exit> run(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), "vesk-quorl");
  return Cli::parse(with_default_subcommand(std::move(args)), lookup(env));
}

// Returns a reference into r, so the caller must keep the variant in a named variable while it
// uses the result. An Exit is recorded as a test failure with its status and text, and the caller
// still gets a Config to check. A Cli that holds another subcommand makes std::get throw.
const config::Config& serve_config(const std::variant<Cli, Exit>& r) {
  if (auto* e = std::get_if<Exit>(&r)) ADD_FAILURE() << "exit " << e->status << ": " << e->err << e->out;
  // Static because a reference to it is returned; a plain local would be gone by the time the
  // caller reads it.
  static config::Config empty;
  if (!std::holds_alternative<Cli>(r)) return empty;
  return *std::get<Serve>(std::get<Cli>(r).subcommand).config;
}

// One accepted command line: the arguments without program name, the whole environment the parser
// may see, and the check to run on the resulting configuration.
struct ConfigCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::function<void(const config::Config&)> check;
};

TEST(ServeOptions, ValuesComeFromCommandLineThenEnvironmentThenDefault) {
  // Serve without a domain is a usage error, so rows that are not about setting the domain still
  // have to supply one.
  const Env domain{{"VESK_DOMAIN", "example.org"}};
  // Adds the domain to a row's own variables. Map insert leaves existing keys alone, so a row that
  // set VESK_DOMAIN itself would keep its value.
  auto with = [&](Env extra) {
    extra.insert(domain.begin(), domain.end());
    return extra;
  };
  std::vector<ConfigCase> cases = {
      {"defaults", {}, domain,
       [](const config::Config& c) {
         EXPECT_EQ(c.domain, "example.org");
         EXPECT_EQ(c.base_path, "/");
         EXPECT_EQ(c.git_data_path, "./data/git");
         EXPECT_EQ(c.bind_address, "127.0.0.1:7334");
         EXPECT_EQ(c.database_backend, config::DatabaseBackend::Lmdb);
         EXPECT_TRUE(c.metrics_enabled);
         EXPECT_TRUE(c.sync_plus_enabled);
         EXPECT_EQ(c.metrics_connection_per_ip_abuse_threshold, 10u);
         // Seven days: 7 * 24 * 3600 = 604800.
         EXPECT_EQ(c.rejected_cold_index_expiry_secs, 604800u);
         // 192 KiB: 192 * 1024 = 196608.
         EXPECT_EQ(c.relay_max_event_size_bytes, 196608u);
         EXPECT_EQ(c.log_level, "info");
         // Options without a default stay unset instead of turning into false, 0 or "", so later
         // code can tell "not given" from a given value.
         EXPECT_FALSE(c.archive_read_only.has_value());
         EXPECT_FALSE(c.max_connections.has_value());
         EXPECT_FALSE(c.relay_name_override.has_value());
         EXPECT_FALSE(c.relay_owner_nsec.has_value());
         EXPECT_TRUE(c.startup_integrity_identifiers.empty());
         EXPECT_TRUE(c.trusted_proxy_cidrs.empty());
         EXPECT_EQ(c.archive_whitelist, "");
       }},
      {"switch off only through the environment", {}, with({{"VESK_METRICS_ENABLED", "false"}}),
       [](const config::Config& c) { EXPECT_FALSE(c.metrics_enabled); }},
      {"command line beats the environment", {"--metrics-enabled"}, with({{"VESK_METRICS_ENABLED", "false"}}),
       [](const config::Config& c) { EXPECT_TRUE(c.metrics_enabled); }},
      {"switch variable true", {}, with({{"VESK_PRIVATE_MODE", "true"}}),
       [](const config::Config& c) { EXPECT_TRUE(c.private_mode); }},
      {"true/false value", {"--sync-plus-enabled", "false"}, domain,
       [](const config::Config& c) { EXPECT_FALSE(c.sync_plus_enabled); }},
      {"optional boolean given false", {"--archive-read-only", "false"}, domain,
       [](const config::Config& c) { EXPECT_EQ(c.archive_read_only, std::optional<bool>(false)); }},
      {"list occurrences accumulate and the variable is ignored",
       {"--trusted-proxy-cidrs", "10.0.0.0/8,192.168.1.0/24", "--trusted-proxy-cidrs=fd00::/8"},
       with({{"VESK_TRUSTED_PROXY_CIDRS", "not-a-network"}}),
       [](const config::Config& c) {
         // The first occurrence splits at its comma into two networks and the second adds one,
         // which makes three in command line order. The variable's text would not parse as a
         // network, so success also shows that it was not read. ASSERT is used because the lines
         // below index the list.
         ASSERT_EQ(c.trusted_proxy_cidrs.size(), 3u);
         EXPECT_EQ(c.trusted_proxy_cidrs[0].to_string(), "10.0.0.0/8");
         EXPECT_EQ(c.trusted_proxy_cidrs[1].to_string(), "192.168.1.0/24");
         EXPECT_EQ(c.trusted_proxy_cidrs[2].to_string(), "fd00::/8");
       }},
      {"list pieces are not trimmed", {}, with({{"VESK_STARTUP_INTEGRITY_IDENTIFIERS", "a, b"}}),
       [](const config::Config& c) {
         // The split is at the comma alone, so the blank after it belongs to the second piece.
         EXPECT_EQ(c.startup_integrity_identifiers, (std::vector<std::string>{"a", " b"}));
       }},
      {"list keeps empty pieces", {"--startup-integrity-identifiers", "a,,b"}, domain,
       [](const config::Config& c) {
         // Two commas in a row enclose an empty piece, which is kept: three entries, not two. For
         // the network list the same empty piece is an error, as a usage case below shows.
         EXPECT_EQ(c.startup_integrity_identifiers, (std::vector<std::string>{"a", "", "b"}));
       }},
      {"relay name flag and variable", {"--relay-name", "Mine"}, with({{"VESK_RELAY_NAME_OVERRIDE", "other"}}),
       [](const config::Config& c) { EXPECT_EQ(c.relay_name_override, std::optional<std::string>("Mine")); }},
      {"field-named variable has no effect", {}, with({{"VESK_RELAY_NAME_OVERRIDE", "other"}}),
       [](const config::Config& c) { EXPECT_FALSE(c.relay_name_override.has_value()); }},
      {"memory backend", {"--database-backend", "memory"}, domain,
       [](const config::Config& c) { EXPECT_EQ(c.database_backend, config::DatabaseBackend::Memory); }},
      {"zero is a value, not unlimited", {"--max-connections", "0"}, domain,
       [](const config::Config& c) { EXPECT_EQ(c.max_connections, std::optional<std::uint64_t>(0)); }},
      {"empty variable is an empty text", {}, with({{"VESK_ARCHIVE_WHITELIST", ""}}),
       [](const config::Config& c) { EXPECT_EQ(c.archive_whitelist, ""); }},
      {"empty variable is a value for an optional text", {}, with({{"VESK_SYNC_BOOTSTRAP_RELAY_URL", ""}}),
       [](const config::Config& c) { EXPECT_EQ(c.sync_bootstrap_relay_url, std::optional<std::string>("")); }},
      {"empty value after an equals sign", {"--bind-address="}, domain,
       [](const config::Config& c) { EXPECT_EQ(c.bind_address, ""); }},
      {"texts are not trimmed", {"--domain", " spaced.example/ "}, {},
       [](const config::Config& c) { EXPECT_EQ(c.domain, " spaced.example/ "); }},
      {"leading zeros are still decimal", {"--relay-filter-limit", "010"}, domain,
       [](const config::Config& c) { EXPECT_EQ(c.relay_filter_limit, 10u); }},
      {"largest values of each width",
       {"--metrics-connection-per-ip-abuse-threshold", "4294967295", "--holding-retention-secs",
        "18446744073709551615"},
       domain,
       [](const config::Config& c) {
         // 2^32 - 1, the largest value that fits; 4294967296 is in the usage cases as the first
         // that does not.
         EXPECT_EQ(c.metrics_connection_per_ip_abuse_threshold, 4294967295u);
         // 2^64 - 1; one more is again a usage case.
         EXPECT_EQ(c.holding_retention_secs, 18446744073709551615u);
       }},
      {"explicit serve subcommand", {"serve", "--domain=d.example"}, {},
       [](const config::Config& c) { EXPECT_EQ(c.domain, "d.example"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = run(tc.args, tc.env);
    // A check that fails, even through ASSERT, leaves only its own lambda, so the remaining rows
    // still run.
    tc.check(serve_config(r));
  }
}

// One rejected command line. Only a fragment of the message is compared, usually the flag,
// variable or value at fault, so the wording around it may change.
struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::string message;  // part of the error text
};

TEST(ServeOptions, UsageErrorsExitWithStatusTwo) {
  const Env domain{{"VESK_DOMAIN", "example.org"}};
  auto with = [&](Env extra) {
    extra.insert(domain.begin(), domain.end());
    return extra;
  };
  // These rows fix how strict the parser is: switch variables accept neither 1 nor TRUE, numbers
  // take no sign, blank or 0x prefix, and an option that is not a list may be given once, even if
  // both values agree. For a bad variable the message has to name the variable, not the flag.
  std::vector<UsageCase> cases = {
      {"no domain anywhere", {}, {}, "--domain <DOMAIN>"},
      {"switch variable 1", {}, with({{"VESK_PRIVATE_MODE", "1"}}), "VESK_PRIVATE_MODE"},
      {"switch variable TRUE", {}, with({{"VESK_PRIVATE_MODE", "TRUE"}}), "VESK_PRIVATE_MODE"},
      {"switch variable empty", {}, with({{"VESK_ARCHIVE_ALL", ""}}), "VESK_ARCHIVE_ALL"},
      {"boolean value yes", {"--sync-plus-enabled", "yes"}, domain, "--sync-plus-enabled"},
      {"value flag last without value", {"--sync-plus-enabled"}, domain, "a value is required"},
      {"value flag followed by a flag", {"--base-path", "--archive-all"}, domain, "a value is required"},
      {"switch with joined value", {"--metrics-enabled=true"}, domain, "unexpected value 'true'"},
      {"switch repeated", {"--archive-all", "--archive-all"}, domain, "cannot be used multiple times"},
      {"domain twice with equal values", {"--domain", "a", "--domain", "a"}, {}, "cannot be used multiple times"},
      {"bare address as network", {"--trusted-proxy-cidrs", "10.0.0.1"}, domain, "10.0.0.1"},
      {"prefix too long", {"--trusted-proxy-cidrs", "10.0.0.0/33"}, domain, "10.0.0.0/33"},
      {"empty list piece as network", {"--trusted-proxy-cidrs", "10.0.0.0/8,"}, domain, "--trusted-proxy-cidrs"},
      {"backend in upper case", {"--database-backend", "LMDB"}, domain, "LMDB"},
      {"hexadecimal number", {"--relay-filter-limit", "0x10"}, domain, "0x10"},
      {"number with a blank", {"--relay-filter-limit", " 5"}, domain, "--relay-filter-limit"},
      {"number with a sign", {"--relay-filter-limit=+5"}, domain, "--relay-filter-limit"},
      {"negative number", {"--relay-filter-limit=-1"}, domain, "-1"},
      {"u64 overflow", {"--holding-retention-secs", "18446744073709551616"}, domain, "too large"},
      {"u32 overflow", {"--metrics-connection-per-ip-abuse-threshold", "4294967296"}, domain, "too large"},
      {"empty number variable", {}, with({{"VESK_MAX_CONNECTIONS", ""}}), "VESK_MAX_CONNECTIONS"},
      {"field name as flag", {"--relay-name-override", "x"}, domain, "--relay-name-override"},
      {"unknown flag", {"--no-such-option"}, domain, "--no-such-option"},
      {"short flag", {"-d", "x"}, domain, "'-d'"},
      {"positional", {"--domain", "a", "extra"}, {}, "'extra'"},
      {"hidden argument after serve", {"serve", "--internal-test-listener-support"}, domain,
       "--internal-test-listener-support"},
      {"combined short flags get serve in front", {"-hV"}, domain, "'-hV'"},
      {"help with a value gets serve in front", {"--help=x"}, domain, "'--help'"},
      {"subcommand in another case", {"Serve"}, domain, "'Serve'"},
      {"unknown help topic", {"help", "bogus"}, domain, "bogus"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = run(tc.args, tc.env);
    // ASSERT inside the loop ends the whole test, so the rows after an input that is wrongly
    // accepted are not tried.
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const auto& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 2);
    // Usage errors go to the error text alone; help and version, tested below, do the opposite.
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find(tc.message), std::string::npos) << e.err;
  }
}

TEST(ServeOptions, HelpAndVersionRequests) {
  // The output must contain one text and must not contain the other. The pair tells apart outputs
  // that overlap, such as the long and the short help of the same command.
  struct Case {
    std::vector<std::string> args;
    std::string contains;
    std::string lacks;
  };
  // Help asked for at the front describes the program and its subcommands, but after a serve
  // option it is the help of serve: {"--domain", "x", "--help"} shows --relay-name and no
  // subcommand list. Likewise --help prints the long texts and -h the short ones with variable and
  // default.
  std::vector<Case> cases = {
      {{"--help"}, "holding-eject", "--domain"},
      {{"-V"}, "vesk-quorl 3.0.7\n", ""},
      {{"--domain", "x", "--help"}, "--relay-name <RELAY_NAME_OVERRIDE>", "holding-eject  "},
      {{"--help"}, "integrity-check", ""},
      {{"serve", "--help"}, "Use `/` for a domain-root deployment", ""},
      {{"serve", "-h"}, "[env: VESK_BASE_PATH=] [default: /]", "Use `/` for a domain-root deployment"},
      {{"serve", "--help"}, "In-memory database (fastest, no persistence - uses temp directory for git data)", ""},
      {{"serve", "-h"}, "[possible values: lmdb, memory]", "In-memory database (fastest"},
      {{"help", "cleanup-empty-repos"}, "Runs in dry-run mode by default.", ""},
      {{"cleanup-empty-repos", "-h"}, "Remove kind 30617/30618 events", "Runs in dry-run mode"},
      {{"help"}, "cleanup-empty-repos", ""},
      {{"serve", "-V"}, "3.0.7\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.front() + (tc.args.size() > 1 ? " " + tc.args[1] : ""));
    // The environment is empty, so these requests must be answered before the missing domain is
    // noticed.
    auto r = run(tc.args, {});
    ASSERT_TRUE(std::holds_alternative<Exit>(r));
    const auto& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.err.empty());
    EXPECT_NE(e.out.find(tc.contains), std::string::npos) << e.out;
    // An empty text is found at position 0 of any string, so without this guard the rows that
    // leave lacks empty would fail.
    if (!tc.lacks.empty()) EXPECT_EQ(e.out.find(tc.lacks), std::string::npos) << e.out;
  }
}

TEST(ServeOptions, SubcommandArguments) {
  // The git path comes from the variable and the relay path from its default, which shows that
  // subcommands other than serve use the same environment and defaults.
  auto r = run({"holding-eject", "--owner", "npub1x", "--identifier", "repo"}, {{"VESK_GIT_DATA_PATH", "/g"}});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  auto& eject = std::get<holding_eject::HoldingEjectArgs>(std::get<Cli>(r).subcommand);
  EXPECT_EQ(eject.owner, "npub1x");
  EXPECT_EQ(eject.identifier, "repo");
  EXPECT_EQ(eject.relay_data_path, "./data/relay");
  EXPECT_EQ(eject.git_data_path, "/g");

  // Assigning to r replaces the parsed arguments, so references taken from the previous result,
  // such as eject, must not be used from here on.
  r = run({"integrity-check", "--identifier", "repo", "--repair"}, {});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  auto& check = std::get<git::integrity::IntegrityCheckArgs>(std::get<Cli>(r).subcommand);
  EXPECT_TRUE(check.repair);
  EXPECT_EQ(check.git_data_path, "./data/git");

  // The identifier may also stand alone; given both ways it is given twice.
  r = run({"integrity-check", "repo2"}, {});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_EQ(std::get<git::integrity::IntegrityCheckArgs>(std::get<Cli>(r).subcommand).identifier, "repo2");
  // Two different values in two forms must not silently let one win; the run ends as a usage
  // error.
  r = run({"integrity-check", "repo2", "--identifier", "repo3"}, {});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).status, 2);
  r = run({"integrity-check", "a", "b"}, {});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_NE(std::get<Exit>(r).err.find("unexpected argument 'b'"), std::string::npos);

  r = run({"cleanup-empty-repos", "--execute"}, {});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  auto& cleanup = std::get<cleanup_empty_repos::CleanupArgs>(std::get<Cli>(r).subcommand);
  EXPECT_TRUE(cleanup.execute);
  // --execute does not imply --purge-orphans; deleting orphans that hold data needs its own flag.
  EXPECT_FALSE(cleanup.purge_orphans);

  // The identifier alone is not enough: the owner is required, and the message names the missing
  // flag with its value name.
  r = run({"holding-eject", "--identifier", "repo"}, {});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).status, 2);
  EXPECT_NE(std::get<Exit>(r).err.find("--owner <OWNER>"), std::string::npos);
}

// Derives flag and variable from each option's id and compares them with the table: base_path has
// to give --base-path and VESK_BASE_PATH. An entry that breaks the scheme fails under its own id
// in the trace.
TEST(ServeOptions, TableFollowsTheNamingScheme) {
  auto options = config::serve_options();
  // The exact size, so adding or removing an option means changing this number too.
  ASSERT_EQ(options.size(), 51u);
  std::set<std::string_view> flags, envs;
  for (const auto& m : options) {
    SCOPED_TRACE(std::string(m.spec.id));
    // The one exception to the rule: this id keeps its field name, but its flag and variable are
    // built from relay_name, giving --relay-name and VESK_RELAY_NAME.
    std::string name(m.spec.id == "relay_name_override" ? "relay_name" : m.spec.id);
    std::string flag = "--", env = "VESK_";
    for (char c : name) flag += c == '_' ? '-' : c;
    // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast first.
    for (char c : name) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(m.spec.flag, flag);
    EXPECT_EQ(m.spec.env, env);
    EXPECT_FALSE(m.spec.help.empty());
    // A default is stored as text like any given value, so it has to pass the check of its own
    // type.
    if (m.spec.default_value) EXPECT_TRUE(config::check_value(m.spec.type, *m.spec.default_value));
    // insert reports false in second for an element already present, so a flag or variable used
    // twice fails here.
    EXPECT_TRUE(flags.insert(m.spec.flag).second);
    EXPECT_TRUE(envs.insert(m.spec.env).second);
  }
  // The value name in the help still follows the field name, unlike the flag. The index fixes this
  // option as third in the table.
  EXPECT_EQ(options[2].spec.value_name, "RELAY_NAME_OVERRIDE");
}

TEST(ServeOptions, DebugFormNeverShowsTheSecret) {
  config::Config c;
  c.domain = "example.org";
  c.relay_owner_nsec = "nsec1secretsecretsecret";
  auto text = c.debug_string();
  // Searches for the beginning of the secret only, so a form that cuts it short after these
  // characters fails as well.
  EXPECT_EQ(text.find("nsec1secret"), std::string::npos);
  EXPECT_NE(text.find("relay_owner_nsec: Some(<redacted>)"), std::string::npos);
  EXPECT_NE(text.find("domain: \"example.org\""), std::string::npos);
}

}  // namespace
}  // namespace vesk::cli

namespace vesk::cli {
namespace {

// The operator section of the README is written from the option table; an
// option added to the table without it shows up here.
TEST(ServeOptions, ReadmeListsEveryOption) {
  // VESK_SOURCE_DIR is a string fixed at build time. If the README cannot be opened the text is
  // empty and every option is reported as missing, so a wrong path does not pass unnoticed.
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  const auto readme = s.str();
  for (const auto& m : config::serve_options()) {
    // The code span is left open after the flag so that more text, such as a value name, may
    // follow it in the table cell. The variable below is matched with both backticks, as a
    // complete name.
    std::string row = "| `" + std::string(m.spec.flag);
    EXPECT_NE(readme.find(row), std::string::npos) << m.spec.flag;
    EXPECT_NE(readme.find("`" + std::string(m.spec.env) + "`"), std::string::npos) << m.spec.env;
  }
}

}  // namespace
}  // namespace vesk::cli
