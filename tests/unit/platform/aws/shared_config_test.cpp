#include "platform/aws/shared_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace qv::aws {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

SharedConfig parse(std::string_view config, std::string_view credentials = "") {
  SharedConfig c;
  EXPECT_TRUE(parse_shared_config_text(config, ConfigFileKind::Config, "config", c).has_value());
  EXPECT_TRUE(parse_shared_config_text(credentials, ConfigFileKind::Credentials, "credentials", c).has_value());
  return c;
}

TEST(SharedConfig, ProfilesSessionsAndMerging) {
  const SharedConfig c = parse(
      "# comment\n"
      "[default]\n"
      "region = eu-west-1\n"
      "\n"
      "[profile dev]\r\n"
      "region=us-east-2\r\n"
      "role_arn = arn:aws:iam::123456789012:role/dev\n"
      "source_profile = default\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "; another comment\n"
      "[sso-session corp]\n"
      "sso_start_url = https://corp.awsapps.com/start\n"
      "sso_region = eu-central-1\n"
      "[profile sso-user]\n"
      "sso_session = corp\n"
      "sso_account_id = 111122223333\n"
      "sso_role_name = ReadOnly\n"
      "[services local]\n"
      "s3 =\n"
      "  endpoint_url = http://localhost\n",
      "[default]\n"
      "aws_access_key_id = AKIDDEFAULT\n"
      "aws_secret_access_key = se=cret/with+chars\n"
      "[dev]\n"
      "region = ap-south-1\n"
      "[only-creds]\n"
      "aws_access_key_id=AKIDONLY\n");
  ASSERT_NE(c.profile("default"), nullptr);
  EXPECT_EQ(c.profile("default")->get("region"), "eu-west-1");
  EXPECT_EQ(c.profile("default")->get("aws_secret_access_key"), "se=cret/with+chars");
  EXPECT_EQ(c.profile("dev")->get("region"), "ap-south-1");  // the credentials file wins
  EXPECT_EQ(c.profile("dev")->get("s3.addressing_style"), "path");
  EXPECT_EQ(c.profile("dev")->get("role_arn"), "arn:aws:iam::123456789012:role/dev");
  EXPECT_NE(c.profile("only-creds"), nullptr);
  ASSERT_NE(c.sso_session("corp"), nullptr);
  EXPECT_EQ(c.sso_session("corp")->get("sso_region"), "eu-central-1");
  EXPECT_EQ(c.profile("local"), nullptr);
  EXPECT_EQ(c.profiles.size(), 4u);
  EXPECT_TRUE(c.warnings.empty());
}

TEST(SharedConfig, SkippedSectionsAndKeysWarn) {
  const SharedConfig c = parse(
      "[default]\n"
      "region = a\n"
      "[profile default]\n"
      "region = b\n"
      "[weird section]\n"
      "x = 1\n"
      "[profile ok]\n"
      "bad key! = 1\n"
      "  sub = 2\n"
      "good = 3\n",
      "[profile nope]\n"
      "aws_access_key_id = X\n");
  EXPECT_EQ(c.profile("default")->get("region"), "b");
  EXPECT_EQ(c.profile("nope"), nullptr);
  EXPECT_EQ(c.profile("ok")->properties, (Properties{{"good", "3"}}));
  EXPECT_EQ(c.warnings.size(), 4u);
  for (const auto& w : c.warnings) EXPECT_EQ(w.find("bad key"), std::string::npos) << w;
}

TEST(SharedConfig, BlankValuesAreNotSet) {
  const SharedConfig c = parse("[profile p]\naws_access_key_id =   \nrole_arn=\nregion = r\n");
  const ConfigSection* p = c.profile("p");
  EXPECT_FALSE(p->is_set("aws_access_key_id"));
  EXPECT_TRUE(p->get("role_arn").has_value());
  EXPECT_FALSE(p->is_set("role_arn"));
  EXPECT_TRUE(p->is_set("region"));
}

TEST(SharedConfig, ErrorsNameLineAndRuleButNeverTheText) {
  struct Case {
    const char* text;
    std::size_t line;
  };
  const Case cases[] = {
      {"aws_secret_access_key = SECRETVALUE\n", 1}, {"[default]\nregion = x\n[profile broken SECRETVALUE\n", 3},
      {"[default]\n  SECRETVALUE = 1\n", 2},        {"[default]\nSECRETVALUE\n", 2},
      {"  SECRETVALUE = 1\n[default]\n", 1},
  };
  for (const auto& k : cases) {
    SharedConfig c;
    const auto r = parse_shared_config_text(k.text, ConfigFileKind::Config, "/home/u/.aws/config", c);
    ASSERT_FALSE(r.has_value()) << k.text;
    EXPECT_EQ(r.error().line, k.line) << k.text;
    const std::string d = r.error().describe();
    EXPECT_EQ(d.find("SECRETVALUE"), std::string::npos) << d;
    EXPECT_NE(d.find("/home/u/.aws/config: line "), std::string::npos) << d;
  }
}

TEST(SharedConfig, PathsAndLoading) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / ".aws");
  std::ofstream(dir / ".aws" / "credentials") << "[default]\naws_access_key_id = K\n";
  std::ofstream(dir / "bad-utf8") << "[default]\nregion = \xff\xfe\n";

  auto env = env_of({{"HOME", dir.string()}, {"AWS_PROFILE", "work"}});
  SharedConfigPaths paths = shared_config_paths(env);
  EXPECT_EQ(paths.config, dir / ".aws" / "config");
  auto loaded = load_shared_config(paths, env);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->selected_profile, "work");
  EXPECT_EQ(loaded->profile("default")->get("aws_access_key_id"), "K");

  auto env2 = env_of({{"USERPROFILE", dir.string()},
                      {"AWS_CONFIG_FILE", (dir / "bad-utf8").string()},
                      {"AWS_SHARED_CREDENTIALS_FILE", "~/missing"}});
  auto loaded2 = load_shared_config(shared_config_paths(env2), env2);
  ASSERT_TRUE(loaded2.has_value());
  EXPECT_TRUE(loaded2->profiles.empty());
  EXPECT_EQ(loaded2->warnings.size(), 1u);
  EXPECT_EQ(loaded2->selected_profile, "default");

  EXPECT_EQ(home_folder(env_of({{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\u"}})), "C:\\Users\\u");
  EXPECT_EQ(configured_region(*loaded, "default", env_of({{"AWS_DEFAULT_REGION", "x"}})), "x");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::aws
