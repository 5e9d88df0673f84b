/*
 * Runs parseOptions over tables of argument lists. Accepted lists must give a false exitCode and
 * exactly the expected options, defaults included. Help and bad options must give exit code 0 or 2
 * and carry the usage text in the message.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

namespace kivo::app {
namespace {

TEST(Options, ValuesAndBooleansInEveryAcceptedForm) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string service;
    bool install;
    bool uninstall;
  };
  // One dash or two mean the same, and a value follows either "=" or as the next argument.
  // "-config=" sets an empty string, not the default; a bare boolean option means true.
  const Case cases[] = {
      {{}, "config.json", "kivo-node", false, false},
      {{"-config", "a.json"}, "a.json", "kivo-node", false, false},
      {{"--config=b.json"}, "b.json", "kivo-node", false, false},
      {{"-config=", "-service-name", "svc"}, "", "svc", false, false},
      {{"--install-service"}, "config.json", "kivo-node", true, false},
      {{"-uninstall-service=true", "-install-service=false"}, "config.json", "kivo-node", false, true},
      // Parsing stops at the first non-option and after "--".
      {{"-config", "c.json", "extra", "-install-service"}, "c.json", "kivo-node", false, false},
      {{"--", "-install-service"}, "config.json", "kivo-node", false, false},
  };
  for (const auto& c : cases) {
    auto out = parseOptions(c.args);
    ASSERT_FALSE(out.exitCode) << out.message;
    EXPECT_EQ(out.options.config, c.config);
    EXPECT_EQ(out.options.serviceName, c.service);
    EXPECT_EQ(out.options.installService, c.install);
    EXPECT_EQ(out.options.uninstallService, c.uninstall);
  }
}

TEST(Options, HelpExitsZeroAndBadOptionsExitTwoWithUsage) {
  for (const char* h : {"-h", "-help", "--help"}) {
    auto out = parseOptions({h});
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_NE(out.message.find("path to config file (default \"config.json\")"), std::string::npos);
  }
  // A value option at the end of the list has nothing to take, and three dashes are a syntax
  // error, not an unknown option.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-install-service=maybe"}, "invalid boolean value \"maybe\" for -install-service"},
      {{"---config=x"}, "bad flag syntax: ---config=x"},
  };
  for (const auto& [args, msg] : bad) {
    auto out = parseOptions(args);
    EXPECT_EQ(out.exitCode, 2) << msg;
    // rfind from position 0 matches only at the start, so the error comes first and the usage text
    // may follow.
    EXPECT_EQ(out.message.rfind(msg, 0), 0u) << out.message;
    EXPECT_NE(out.message.find("Usage of kivo-node:"), std::string::npos);
    EXPECT_NE(out.message.find("-service-name string"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::app
