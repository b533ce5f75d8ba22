#include "shell/config/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "platform/desktop/assets.hpp"

namespace qv::shell {
namespace {

std::string source_of(const desktop::ContentSecurityPolicy& policy, const std::string& name) {
  for (const auto& [directive, sources] : policy.directives) {
    if (directive == name) return sources;
  }
  return "<absent>";
}

// The development policy differs from the release policy in style-src and connect-src only.
TEST(AppConfig, DevelopmentPolicyAddsInlineStylesAndTheServersSocketOnly) {
  const auto release = release_policy();
  const auto development = development_policy();
  ASSERT_EQ(release.directives.size(), development.directives.size());
  for (std::size_t i = 0; i < release.directives.size(); ++i) {
    const auto& [name, sources] = release.directives[i];
    EXPECT_EQ(development.directives[i].first, name);
    if (name == "style-src") {
      EXPECT_EQ(development.directives[i].second, "'self' 'unsafe-inline'");
    } else if (name == "connect-src") {
      EXPECT_EQ(development.directives[i].second, "ipc: http://ipc.localhost ws://localhost:1420");
    } else {
      EXPECT_EQ(development.directives[i].second, sources) << name;
    }
  }
  EXPECT_EQ(source_of(release, "style-src"), "'self'");
}

TEST(AppConfig, ThePageSourceDecidesThePolicy) {
  const auto embedded = build_app_context(false);
  EXPECT_FALSE(embedded.development_page_origin.has_value());
  EXPECT_EQ(embedded.csp.header_value(), release_policy().header_value());
  EXPECT_EQ(embedded.window.page, "index.html");

  const auto development = build_app_context(true);
  ASSERT_TRUE(development.development_page_origin.has_value());
  EXPECT_EQ(*development.development_page_origin, "http://localhost:1420");
  EXPECT_EQ(development.csp.header_value(), development_policy().header_value());
}

// Only a development build reads QV_DEV_PAGE; unset (or any other value) it loads the embedded
// page like every build.
TEST(AppConfig, OnlyADevelopmentBuildTakesTheDevelopmentPageFromTheEnvironment) {
  ::unsetenv("QV_DEV_PAGE");
  EXPECT_FALSE(build_app_context().development_page_origin.has_value());
  ::setenv("QV_DEV_PAGE", "yes", 1);
  EXPECT_FALSE(build_app_context().development_page_origin.has_value());
  ::setenv("QV_DEV_PAGE", "1", 1);
  const auto config = build_app_context();
  ::unsetenv("QV_DEV_PAGE");
  EXPECT_EQ(config.development_page_origin.has_value(), kDevelopmentBuild);
  EXPECT_EQ(config.csp.header_value(), (kDevelopmentBuild ? development_policy() : release_policy()).header_value());
}

// The embedded page loads its first script from index.html and the rest through imports from
// that script: every script a script imports is in the table beside it, served as a script,
// and the policy admits it by its origin ('self') with neither inline nor evaluated code.
TEST(AppConfig, EveryScriptTheEmbeddedPageImportsIsEmbedded) {
  const desktop::AssetTable table = embedded_assets();
  const std::regex imported(R"re([`"']\./([A-Za-z0-9_.-]+\.js)[`"'])re");
  int imports = 0;
  for (const desktop::EmbeddedAsset& asset : table.assets) {
    if (!asset.path.ends_with(".js")) continue;
    const std::optional<std::string> code = desktop::decompress(asset);
    ASSERT_TRUE(code.has_value()) << asset.path;
    const std::string folder(asset.path.substr(0, asset.path.rfind('/') + 1));
    for (auto it = std::sregex_iterator(code->begin(), code->end(), imported); it != std::sregex_iterator(); ++it) {
      const std::string path = folder + (*it)[1].str();
      const desktop::EmbeddedAsset* target = table.find(path);
      ASSERT_NE(target, nullptr) << asset.path << " imports " << path;
      EXPECT_EQ(target->content_type, "text/javascript; charset=utf-8") << path;
      ++imports;
    }
  }
  const std::string scripts = source_of(release_policy(), "script-src");
  if (imports > 0) {
    EXPECT_NE(scripts.find("'self'"), std::string::npos);
  }
  EXPECT_EQ(scripts.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace qv::shell
