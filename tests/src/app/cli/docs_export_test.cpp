// `vesk-quorl __docs-export` parsed back and checked against the option
// tables it describes; the document's consistency rules on small trees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/app/cli/cli.hpp"
#include "src/app/cli/docs_export.hpp"
#include "src/config/options.hpp"
#include "tests/support/binary_run.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using vesk::testing::run_binary;

// Keys come out in the order they stand in the text, so comparing the result with a vector checks
// the order of the members as well as their names.
std::vector<std::string> keys_of(const bj::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

std::string text(const bj::value& v) { return std::string(v.as_string()); }

class DocsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-docs-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left; a stale .env or key file
    // would change what the program finds.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Runs the program once and compares its printed document with the option tables linked into this
// test. A new serve option is therefore checked without an edit here, while the version, the
// constraint count and the command names are literals that must be changed by hand.
TEST_F(DocsExport, DescribesEveryOptionWithItsDeclaredDefaultAndNoLiveValue) {
  // Live values everywhere the program could look: none may appear.
  auto key = platform::nostr::Keys::generate();
  // The key is new on each run, so finding it in the output means that it was read from the file
  // or the environment below.
  auto nsec = platform::nostr::encode_nsec(key.secret_key());
  std::ofstream(dir_ / ".env") << "VESK_DOMAIN=dotenv-domain.invalid\nVESK_LOG_LEVEL=trace-from-dotenv\n";
  std::ofstream(dir_ / ".relay-owner.nsec") << nsec << "\n";
  auto r = run_binary(dir_, {"__docs-export"},
                      {{"VESK_RELAY_OWNER_NSEC", nsec}, {"VESK_BIND_ADDRESS", "10.9.8.7:4242"},
                       {"VESK_GIT_DATA_PATH", "/live/git/path"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The key is searched for in hex too, because a leak after decoding would not contain the nsec
  // form. The bind address is searched for without its port, so that printing host and port apart
  // would still be noticed.
  for (const std::string& live : {nsec, key.secret_key().to_secret_hex(), std::string("dotenv-domain.invalid"),
                                  std::string("trace-from-dotenv"), std::string("10.9.8.7"),
                                  std::string("/live/git/path")})
    EXPECT_EQ(r.out.find(live), std::string::npos) << live;

  // Two-space pretty printing, one trailing newline.
  ASSERT_TRUE(r.out.starts_with("{\n  \"schema_version\": ")) << r.out.substr(0, 80);
  // A second trailing newline would fail here as well, since the text would then end in two
  // newlines.
  EXPECT_TRUE(r.out.ends_with("}\n"));
  // Lookups by name would hide a member written twice, so duplicates have to be refused while
  // parsing.
  auto parsed = platform::json::parse_rejecting_duplicate_keys(r.out);
  ASSERT_TRUE(parsed) << parsed.error().display();
  const auto& doc = parsed->as_object();
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"schema_version", "capabilities", "product", "invocation",
                                                    "command", "configuration"}));
  EXPECT_EQ(text(doc.at("product").at("version")), "3.0.7");
  EXPECT_EQ(text(doc.at("invocation").at("implicit_default_subcommand")), "serve");

  const auto& config = doc.at("configuration").as_object();
  // The map serves lookups by variable, but it sorts its keys and merges equal ones. The vector
  // keeps the printed sequence, which the sort check needs, and shows repeats: three entries with
  // one variable repeated give an order of 3 and a map of 2.
  std::map<std::string, bj::object> options;
  std::vector<std::string> order;
  for (const auto& o : config.at("options").as_array()) {
    auto env = text(o.at("env"));
    order.push_back(env);
    options[env] = o.as_object();
    EXPECT_EQ(text(o.at("id")), "vesk-quorl.configuration.environment." + env);
    EXPECT_EQ(text(o.at("reload_behavior")), "restart_required");
    EXPECT_EQ(text(o.at("sensitivity")), env == "VESK_RELAY_OWNER_NSEC" ? "secret" : "public") << env;
    EXPECT_EQ(keys_of(o.as_object()), (std::vector<std::string>{"id", "env", "arguments", "defaults",
                                                                "possible_values", "scope", "sensitivity",
                                                                "reload_behavior", "constraints"}));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(options.size(), order.size()) << "an option listed twice";

  // Every option of the serve table, with its variable and its default.
  for (const auto& m : vesk::config::serve_options()) {
    SCOPED_TRACE(std::string(m.spec.env));
    ASSERT_TRUE(options.contains(std::string(m.spec.env)));
    const auto& o = options[std::string(m.spec.env)];
    // An option without a default must have an empty array, not a null or a missing member; one
    // with a default has an array of that single string.
    bj::array defaults;
    if (m.spec.default_value) defaults.push_back(bj::string(*m.spec.default_value));
    EXPECT_EQ(o.at("defaults").as_array(), defaults);
    // The serve argument needs to be just one of those listed, because other commands may read the
    // same variable.
    bool listed = false;
    for (const auto& a : o.at("arguments").as_array())
      listed |= text(a) == "vesk-quorl.command.serve.argument." + std::string(m.spec.id);
    EXPECT_TRUE(listed);
  }
  // The loop shows that nothing of the table is missing from the document; this count shows that
  // nothing else was added to it.
  EXPECT_EQ(options.size(), vesk::config::serve_options().size() + 1);  // and the relay-owner key

  // This option comes from no command's argument table, so its argument list is empty, yet it
  // still needs a scope.
  const auto& owner_key = options.at("VESK_RELAY_OWNER_NSEC");
  EXPECT_TRUE(owner_key.at("defaults").as_array().empty());
  EXPECT_TRUE(owner_key.at("arguments").as_array().empty());
  EXPECT_EQ(text(owner_key.at("scope")), "serve");
  EXPECT_EQ(text(options.at("VESK_GIT_DATA_PATH").at("scope")), "shared");
  EXPECT_EQ(options.at("VESK_GIT_DATA_PATH").at("arguments").as_array().size(), 4u);
  EXPECT_EQ(text(options.at("VESK_RELAY_DATA_PATH").at("scope")), "shared");
  EXPECT_EQ(text(options.at("VESK_DOMAIN").at("scope")), "serve");

  // Constraints in catalogue order, each cross-listed on the options it names.
  const auto& constraints = config.at("constraints").as_array();
  // Stops the test on a different count, because an entry is picked by position further down.
  ASSERT_EQ(constraints.size(), 22u);
  EXPECT_EQ(text(constraints.front().at("id")), "vesk-quorl.configuration.constraint.relay-owner-key-format");
  EXPECT_EQ(text(constraints.back().at("id")),
            "vesk-quorl.configuration.constraint.repository-whitelist-with-read-only-archive");
  // Turns the constraints round into option id to constraint ids. The key is the full id, not the
  // variable's name.
  std::map<std::string, std::set<std::string>> named;
  for (const auto& c : constraints)
    for (const auto& o : c.at("options").as_array()) named[text(o)].insert(text(c.at("id")));
  for (const auto& [env, o] : options) {
    std::set<std::string> listed;
    for (const auto& c : o.at("constraints").as_array()) listed.insert(text(c));
    // An option that no constraint names gets an empty set from the lookup, so it must list none
    // itself. This checks both directions: a link present on one side alone fails.
    EXPECT_EQ(listed, named[text(o.at("id"))]) << env;
  }
  // Picked by position, the last but one of 22. A constraint inserted before it moves it, and this
  // index must follow.
  const auto& size_limit = constraints[20].at("details").as_object();
  EXPECT_EQ(keys_of(size_limit), (std::vector<std::string>{"operator", "value", "unit"}));
  EXPECT_EQ(size_limit.at("value").to_number<std::uint64_t>(), 5242880u);

  const auto& sources = config.at("secret_sources").as_array();
  ASSERT_EQ(sources.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& s : sources) {
    kinds.push_back(text(s.at("kind")));
    // Each source must point back to the one secret option by its id.
    EXPECT_EQ(text(s.at("option")), text(owner_key.at("id")));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"systemd_credential", "environment", "file"}));

  // The command tree in definition order, with the cleanup command's
  // arguments and group as its table defines them.
  const auto& root = doc.at("command").as_object();
  std::vector<std::string> names;
  for (const auto& c : root.at("subcommands").as_array()) names.push_back(text(c.at("name")));
  // The order matters beyond this check: the cleanup command is taken by index 1 just below.
  EXPECT_EQ(names, (std::vector<std::string>{"serve", "cleanup-empty-repos", "holding-eject", "integrity-check",
                                             "help"}));
  const auto& cleanup = root.at("subcommands").as_array()[1].as_object();
  EXPECT_EQ(text(cleanup.at("id")), "vesk-quorl.command.cleanup-empty-repos");
  const auto specs = vesk::cleanup_empty_repos::CleanupArgs::arg_specs();
  const auto& args = cleanup.at("args").as_array();
  // The command may have more arguments than its table, so just the leading ones are compared. The
  // check also keeps args[i] within bounds in the loop.
  ASSERT_GE(args.size(), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(text(args[i].at("id")), "vesk-quorl.command.cleanup-empty-repos.argument." + std::string(specs[i].id));
    EXPECT_EQ(text(args[i].at("help")), specs[i].help);
    EXPECT_EQ(text(args[i].at("long_help")), specs[i].long_help);
    // An argument with no variable behind it counts as a flag, one with a variable as an option
    // that takes a value.
    EXPECT_EQ(text(args[i].at("kind")), specs[i].env.empty() ? "flag" : "option");
  }
  const auto& groups = cleanup.at("groups").as_array();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(text(groups[0].at("name")), "CleanupArgs");
  EXPECT_EQ(groups[0].at("arguments").as_array().size(), 4u);
  EXPECT_TRUE(groups[0].at("multiple").as_bool());
}

// Flag and value name are the same for each spec made here, so two specs for one variable can
// differ just in id and default. That leaves the default as the cause of the conflict tested
// below.
vesk::cli::ArgSpec env_arg(std::string_view id, std::string_view env, std::optional<std::string_view> def) {
  vesk::cli::ArgSpec a;
  a.id = id;
  a.flag = "--x";
  a.env = env;
  a.value_name = "X";
  a.default_value = def;
  return a;
}

// Calls the collecting and building steps directly on tiny trees, since the program's own tree is
// consistent and can't show these errors.
TEST(DocsExportRules, InconsistentDefinitionsAndUnknownConstraintOptionsAreErrors) {
  using vesk::cli::CommandSpec;
  // Two commands reading one variable with different defaults.
  CommandSpec serve{"serve", "s", {}, std::nullopt, {env_arg("a", "VESK_A", "1")}, {}, {}};
  CommandSpec other{"other", "o", {}, std::nullopt, {env_arg("b", "VESK_A", "2")}, {}, {}};
  CommandSpec root{"vesk-quorl", "r", {}, std::nullopt, {}, {serve, other}, {}};
  vesk::docs_export::OptionMap map;
  auto collected = vesk::docs_export::collect_config_options(root, {}, map);
  ASSERT_FALSE(collected);
  // The message names both arguments by full id, in the order in which the tree lists their
  // commands.
  EXPECT_EQ(collected.error().message(),
            "configuration option VESK_A is defined differently by vesk-quorl.command.serve.argument.a and "
            "vesk-quorl.command.other.argument.b");

  // The same default agrees; the users decide the scope.
  CommandSpec agree{"other", "o", {}, std::nullopt, {env_arg("b", "VESK_A", "1")}, {}, {}};
  CommandSpec root2{"vesk-quorl", "r", {}, std::nullopt, {}, {serve, agree}, {}};
  // A separate map, so that nothing gathered by the failed call can take part in this one.
  vesk::docs_export::OptionMap ok;
  ASSERT_TRUE(vesk::docs_export::collect_config_options(root2, {}, ok));
  // Both arguments are merged into one entry for the variable, which keeps a reference to each.
  EXPECT_EQ(ok.at("VESK_A").arguments.size(), 2u);

  using vesk::docs_export::option_scope;
  // Serve alone gives "serve", serve with another command gives "shared", and commands without
  // serve give "maintenance". An option with no user at all is an error and gets no default scope.
  EXPECT_EQ(*option_scope({"vesk-quorl.command.serve"}), "serve");
  EXPECT_EQ(*option_scope({"vesk-quorl.command.serve", "vesk-quorl.command.other"}), "shared");
  EXPECT_EQ(*option_scope({"vesk-quorl.command.other"}), "maintenance");
  EXPECT_EQ(option_scope({}).error().message(), "every configuration option has a scope");

  // A tree without the options the constraints name cannot be documented.
  auto doc = vesk::docs_export::build_document(root2);
  // Collecting from this same tree succeeded above, so the failure comes from matching the
  // constraints against the options found.
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            "configuration constraint vesk-quorl.configuration.constraint.base-path-normalized references unknown "
            "VESK_BASE_PATH");
  // The program's own tree is complete.
  EXPECT_TRUE(vesk::docs_export::build_document(vesk::cli::Cli::command()));
}

}  // namespace
