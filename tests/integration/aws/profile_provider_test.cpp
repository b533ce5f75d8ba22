// Profile credentials against the servers: static keys, source_profile with role_arn (STS
// AssumeRole at the server), credential_process, the environment and the default chain.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/aws/profile_provider.hpp"
#include "tests/integration/aws/harness.hpp"

namespace qv::aws::testing {
namespace {

// The test parameter names the server. Every test gets a fresh directory with its own config file,
// credentials file and credential tool, and `vars_` stands in for the process environment, so real
// AWS settings are not consulted through it.
class Profiles : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server_ = &test::server(GetParam());
    dir_ = std::filesystem::temp_directory_path() / test::unique_name("profiles");
    std::filesystem::create_directories(dir_);
    const auto tool = dir_ / "creds.sh";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable and run. It prints its two arguments as the JSON that
    // `credential_process` expects.
    std::ofstream(tool)
        << "#!/bin/sh\nprintf '{\"Version\":1,\"AccessKeyId\":\"%s\",\"SecretAccessKey\":\"%s\"}' \"$1\" \"$2\"\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    // `role` holds no keys and borrows those of `base`. The two loop profiles name each other as
    // source, while `imds` and `mfa` each ask for something the provider is expected to refuse.
    std::ofstream(dir_ / "config")
        << "[profile base]\nregion = " << server_->region << "\n"
        << "[profile role]\nrole_arn = " << server_->role_arn
        << "\nsource_profile = base\nrole_session_name = qv-profile-test\n"
        << "[profile proc]\ncredential_process = " << tool.string() << " " << server_->access_key << " "
        << server_->secret_key << "\n"
        << "[profile loop-a]\nrole_arn = x\nsource_profile = loop-b\n"
        << "[profile loop-b]\nrole_arn = y\nsource_profile = loop-a\n"
        << "[profile imds]\nrole_arn = x\ncredential_source = Ec2InstanceMetadata\n"
        << "[profile mfa]\nrole_arn = x\nsource_profile = base\nmfa_serial = arn:aws:iam::1:mfa/u\n";
    // Sections in the credentials file carry the bare profile name, whereas the config file writes
    // `[profile base]`; the provider has to join the two.
    std::ofstream(dir_ / "credentials") << "[base]\naws_access_key_id = " << server_->access_key
                                        << "\naws_secret_access_key = " << server_->secret_key << "\n";
    vars_ = {{"AWS_CONFIG_FILE", (dir_ / "config").string()},
             {"AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string()},
             {"AWS_ENDPOINT_URL", server_->endpoint}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProfileProviderOptions options(std::string profile) {
    ProfileProviderOptions o;
    o.profile_name = std::move(profile);
    o.transport = h_.transport;
    // The lambda keeps a copy, so a provider sees the variables as they were when `options` was
    // called. After changing `vars_`, a test must build new options.
    auto vars = vars_;
    o.env = [vars](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
    return o;
  }

  // The credentials work for a real S3 request (RGW checks them).
  void works(SharedCredentialsProvider p) {
    auto c = h_.s3(*server_, p);
    auto r = h_.run(c->list_buckets({}));
    EXPECT_TRUE(r.has_value()) << describe(r.error());
  }

  Harness h_;
  const test::ServerInfo* server_ = nullptr;
  std::filesystem::path dir_;
  std::map<std::string, std::string> vars_;
};

TEST_P(Profiles, StaticRoleAndProcessProfilesResolve) {
  for (const char* name : {"base", "role", "proc"}) {
    auto p = std::make_shared<ProfileCredentialsProvider>(options(name));
    auto c = h_.run(p->provide_credentials());
    ASSERT_TRUE(c.has_value()) << name << ": " << c.error().message;
    // AssumeRole hands out temporary credentials, which come with a session token. The static keys
    // and the script's output have none, so this check is limited to `role`.
    if (std::string(name) == "role") {
      EXPECT_TRUE(c->session_token.has_value());
    }
    works(p);
  }
}

TEST_P(Profiles, RefusalsNameTheProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {"loop-a", "loop"}, {"imds", "not supported"}, {"mfa", "MFA"}, {"missing", "no profile named"}};
  for (auto [name, part] : cases) {
    // The temporary provider lives until the end of the full expression, and `run` blocks within
    // it, so the coroutine finishes before its provider is destroyed.
    auto c = h_.run(ProfileCredentialsProvider(options(name)).provide_credentials());
    ASSERT_FALSE(c.has_value()) << name;
    EXPECT_NE(c.error().message.find(part), std::string::npos) << name << ": " << c.error().message;
  }
}

TEST_P(Profiles, DefaultChainPrefersTheEnvironment) {
  vars_["AWS_ACCESS_KEY_ID"] = server_->access_key;
  vars_["AWS_SECRET_ACCESS_KEY"] = server_->secret_key;
  // With a profile that does not exist, success can come only from the environment keys, which
  // shows that they are tried first.
  vars_["AWS_PROFILE"] = "missing";
  auto chain = default_credentials_chain(options(""));
  auto c = h_.run(chain->provide_credentials());
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->provider_name, "environment");
  // The secret stays set. Half a key pair must not count as environment credentials, so the chain
  // moves on to the profile.
  vars_.erase("AWS_ACCESS_KEY_ID");
  vars_["AWS_PROFILE"] = "base";
  auto from_profile = h_.run(default_credentials_chain(options(""))->provide_credentials());
  ASSERT_TRUE(from_profile.has_value());
  EXPECT_EQ(from_profile->provider_name, "profile");
  // Neither source can now supply credentials, and the chain as a whole has to fail.
  vars_["AWS_PROFILE"] = "missing";
  EXPECT_FALSE(h_.run(default_credentials_chain(options(""))->provide_credentials()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Servers, Profiles, ::testing::Values("moto", "rgw"), [](const auto& i) { return i.param; });

}  // namespace
}  // namespace qv::aws::testing
