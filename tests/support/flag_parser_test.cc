#include "support/flag_parser.h"

#include <gtest/gtest.h>

namespace support {
namespace {

using Status = FlagParseResult::Status;

// The service's two flags over local values, so each case sees what parsing stored.
struct Flags {
  std::string watchDir = "unset";
  std::string grafanaUrl = "unset";
  FlagSet set{"/usr/bin/dashsync"};

  Flags() {
    set.StringVar(&watchDir, "watch-dir", "The directory.");
    set.StringVar(&grafanaUrl, "grafana-url", "The url.");
  }
};

TEST(FlagParserTest, Parse) {
  struct Case {
    const char* description;
    std::vector<std::string> words;
    Status status;
    std::string message;
    std::string watchDir;
    std::string grafanaUrl;
  } cases[] = {
      {"no words", {}, Status::kOk, "", "unset", "unset"},
      {"one hyphen, equals", {"-watch-dir=/a", "-grafana-url=http://g"}, Status::kOk, "", "/a", "http://g"},
      {"two hyphens, equals", {"--watch-dir=/a", "--grafana-url=http://g"}, Status::kOk, "", "/a", "http://g"},
      {"one hyphen, next word", {"-watch-dir", "/a", "-grafana-url", "http://g"}, Status::kOk, "", "/a",
       "http://g"},
      {"two hyphens, next word", {"--watch-dir", "/a", "--grafana-url", "http://g"}, Status::kOk, "", "/a",
       "http://g"},
      {"value keeps later equals signs", {"-grafana-url=http://g/?a=b=c"}, Status::kOk, "", "unset",
       "http://g/?a=b=c"},
      {"empty value after equals", {"-watch-dir="}, Status::kOk, "", "", "unset"},
      {"empty next word", {"-watch-dir", ""}, Status::kOk, "", "", "unset"},
      {"blank value kept as is", {"-watch-dir", " "}, Status::kOk, "", " ", "unset"},
      {"next word taken even with a hyphen", {"-watch-dir", "-grafana-url", "http://g"}, Status::kOk, "",
       "-grafana-url", "unset"},
      {"next word taken even if double hyphen", {"-watch-dir", "--"}, Status::kOk, "", "--", "unset"},
      {"last occurrence wins", {"-watch-dir=/a", "--watch-dir", "/b"}, Status::kOk, "", "/b", "unset"},
      {"positional word stops parsing", {"x", "-watch-dir=/a"}, Status::kOk, "", "unset", "unset"},
      {"empty word stops parsing", {"", "-watch-dir=/a"}, Status::kOk, "", "unset", "unset"},
      {"lone hyphen stops parsing", {"-watch-dir=/a", "-", "-grafana-url=u"}, Status::kOk, "", "/a", "unset"},
      {"double hyphen stops parsing", {"--", "-watch-dir=/a"}, Status::kOk, "", "unset", "unset"},
      {"nothing after a stop is checked", {"x", "---bad", "-nope"}, Status::kOk, "", "unset", "unset"},
      {"three hyphens", {"---watch-dir=/a"}, Status::kError, "bad flag syntax: ---watch-dir=/a", "unset",
       "unset"},
      {"hyphen then equals", {"-=x"}, Status::kError, "bad flag syntax: -=x", "unset", "unset"},
      {"two hyphens then equals", {"--=x"}, Status::kError, "bad flag syntax: --=x", "unset", "unset"},
      {"unknown name", {"-nope"}, Status::kError, "flag provided but not defined: -nope", "unset", "unset"},
      {"name differs in case", {"-Watch-Dir=/a"}, Status::kError, "flag provided but not defined: -Watch-Dir",
       "unset", "unset"},
      {"unknown, two hyphens with value", {"--nope=1=2"}, Status::kError, "flag provided but not defined: -nope",
       "unset", "unset"},
      {"no abbreviation", {"-watch=/a"}, Status::kError, "flag provided but not defined: -watch", "unset",
       "unset"},
      {"missing argument", {"-grafana-url=u", "--watch-dir"}, Status::kError,
       "flag needs an argument: -watch-dir", "unset", "u"},
      {"first failing word decides", {"-nope", "---x"}, Status::kError, "flag provided but not defined: -nope",
       "unset", "unset"},
      {"values before the failure are kept", {"-watch-dir=/a", "-nope", "-grafana-url=u"}, Status::kError,
       "flag provided but not defined: -nope", "/a", "unset"},
      {"h", {"-h"}, Status::kHelp, "", "unset", "unset"},
      {"help with two hyphens and value", {"--help=x"}, Status::kHelp, "", "unset", "unset"},
      {"help after flags", {"-watch-dir=/a", "-grafana-url=u", "-help"}, Status::kHelp, "", "/a", "u"},
      {"help after a positional word is not seen", {"x", "-h"}, Status::kOk, "", "unset", "unset"},
  };
  for (const auto& c : cases) {
    Flags flags;
    FlagParseResult got = flags.set.Parse(c.words);
    EXPECT_EQ(got.status, c.status) << c.description;
    EXPECT_EQ(got.message, c.message) << c.description;
    EXPECT_EQ(flags.watchDir, c.watchDir) << c.description;
    EXPECT_EQ(flags.grafanaUrl, c.grafanaUrl) << c.description;
  }
}

TEST(FlagParserTest, UsageListsFlagsInByteOrder) {
  std::string first, second, third;
  FlagSet set("./bin/x");
  set.StringVar(&first, "zeta", "Last.");
  set.StringVar(&second, "alpha", "First.");
  set.StringVar(&third, "Beta", "Upper case sorts before lower.");
  EXPECT_EQ(set.Usage(),
            "Usage of ./bin/x:\n"
            "  -Beta string\n"
            "    \tUpper case sorts before lower.\n"
            "  -alpha string\n"
            "    \tFirst.\n"
            "  -zeta string\n"
            "    \tLast.\n");
}

}  // namespace
}  // namespace support
