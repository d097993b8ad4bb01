#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/config/dotenv.hpp"

namespace vesk::config::dotenv {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> none(std::string_view) { return std::nullopt; }

TEST(Dotenv, ParsesTheUsualForms) {
  struct Case {
    std::string text;
    Entries entries;
    bool malformed;
  };
  std::vector<Case> cases = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, false},
      {"# comment\n\n  export C = x # trailing\n", {{"C", "x"}}, false},
      {"D='$HOME \\n'\n", {{"D", "$HOME \\n"}}, false},
      {"E=\"a\\nb \\\"q\\\"\"\n", {{"E", "a\nb \"q\""}}, false},
      {"F=\"multi\nline\"\n", {{"F", "multi\nline"}}, false},
      {"G=\nH=url#frag\n", {{"G", ""}, {"H", "url#frag"}}, false},
      {"I=1\nJ=${I}x$I\n", {{"I", "1"}, {"J", "1x1"}}, false},
      {"K=1\r\nL=2\r\n", {{"K", "1"}, {"L", "2"}}, false},
      // A bad line stops parsing; the entries before it are kept.
      {"A=1\nnot a line\nB=2\n", {{"A", "1"}}, true},
      {"A=1\nB=\"open\n", {{"A", "1"}}, true},
      {"1A=x\n", {}, true},
      {"A='x' junk\n", {}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = parse(tc.text, none);
    EXPECT_EQ(r.entries, tc.entries);
    EXPECT_EQ(r.malformed, tc.malformed);
  }
}

TEST(Dotenv, ExpansionPrefersTheEnvironment) {
  auto env = [](std::string_view n) -> std::optional<std::string> {
    if (n == "X") return "from-env";
    return std::nullopt;
  };
  auto r = parse("X=from-file\nY=$X\n", env);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].second, "from-env");
}

TEST(Dotenv, FoundInTheNearestParentAndNeverOverrides) {
  auto root = std::filesystem::temp_directory_path() / ("vesk-dotenv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "a" / "b");
  std::ofstream(root / ".env") << "VESK_DOTENV_TEST_SET=file\nVESK_DOTENV_TEST_NEW=file\n";
  EXPECT_EQ(find(root / "a" / "b"), root / ".env");
  std::ofstream(root / "a" / ".env") << "VESK_DOTENV_TEST_NEAR=1\n";
  EXPECT_EQ(find(root / "a" / "b"), root / "a" / ".env");
  std::filesystem::remove(root / "a" / ".env");

  auto old = std::filesystem::current_path();
  std::filesystem::current_path(root / "a" / "b");
  ::setenv("VESK_DOTENV_TEST_SET", "process", 1);
  ::unsetenv("VESK_DOTENV_TEST_NEW");
  load();
  std::filesystem::current_path(old);
  EXPECT_STREQ(std::getenv("VESK_DOTENV_TEST_SET"), "process");
  ASSERT_NE(std::getenv("VESK_DOTENV_TEST_NEW"), nullptr);
  EXPECT_STREQ(std::getenv("VESK_DOTENV_TEST_NEW"), "file");
  ::unsetenv("VESK_DOTENV_TEST_SET");
  ::unsetenv("VESK_DOTENV_TEST_NEW");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk::config::dotenv
