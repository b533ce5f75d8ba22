/*
 * Checks how preferences move between a JSON file, the in-memory store and two other JSON forms:
 * the one for the settings page and the update request. Tests on the store prepare settings.json
 * in a folder of their own, load it, apply changes, then compare the snapshot, the captured log
 * and the exact bytes on disk. The file has to be in place before load_settings, and standard
 * error is captured around just the call whose log is examined. The last three tests call the
 * conversion functions directly and touch no file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>

#include "core/settings/request.hpp"
#include "core/settings/settings.hpp"
#include "platform/json/reader.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace fs = std::filesystem;
using namespace qv::core::settings;

namespace {

// Binary mode keeps the bytes as stored, which the exact comparisons rely on. A file that cannot
// be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::install_test_logger();
    // A case of a table is named "Name/3": one folder of its own, not one under a shared parent
    // that nothing removes.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() / ("qv-settings-" + std::to_string(::getpid()) + "-" + name);
    // Process ids are reused, so a run that died before TearDown may have left a folder of this
    // name, and a stale settings.json would change what is loaded.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }
  // Loads from a file holding `content` and returns the settings and what was logged.
  std::pair<Settings, std::string> load_from(std::string_view content) {
    // Written before the capture starts, so the returned log covers loading alone. A second call
    // in the same test replaces the file.
    write_file(dir_ / "settings.json", content);
    ::testing::internal::CaptureStderr();
    auto store = load_settings(dir_);
    std::string log = ::testing::internal::GetCapturedStderr();
    return {store->settings_copy(), log};
  }
  fs::path dir_;
};

constexpr const char* kDefaultFile =
    "{\n  \"keepRunningInTray\": false,\n  \"splitView\": {\n    \"on\": false,\n    \"ratio\": 0.5\n  },\n"
    "  \"updateCheckEnabled\": true\n}\n";

}  // namespace

// A first start has no file, so this is not worth a warning. Loading leaves the disk alone;
// settings.json appears with the first update.
TEST_F(SettingsTest, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
  ::testing::internal::CaptureStderr();
  auto store = load_settings(dir_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store->snapshot(), SettingsSnapshot{});
  EXPECT_EQ(store->path(), dir_ / "settings.json");
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

// One row of the load table. The name labels failures and, after replacement of its punctuation,
// ends the test name; warning is matched as a substring of the log.
struct LoadCase {
  const char* name;
  const char* content;
  SettingsSnapshot expected;
  const char* warning;  // empty: nothing logged
};

class SettingsLoadCases : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoadCases, LoadsTheValueAndLogsOnlyWhatIsBad) {
  const LoadCase& c = GetParam();
  auto [settings, log] = load_from(c.content);
  EXPECT_EQ(settings.snapshot(), c.expected) << c.name;
  if (*c.warning == '\0') {
    EXPECT_EQ(log, "") << c.name;
  } else {
    EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("path=" + (dir_ / "settings.json").string()), std::string::npos) << c.name;
  }
}

const SettingsSnapshot kDefaults{};
SettingsSnapshot with_ratio(float r, bool on = false) { return {true, {on, r}, false}; }

// A document that is not an object gives the defaults throughout, while a bad member costs that
// member alone: a text in updateCheckEnabled still lets keepRunningInTray load as true. Null is
// silent for keepRunningInTray and splitView but logged for updateCheckEnabled and for both
// members of splitView. In these rows a numeric ratio is adjusted without a log: 5 becomes 0.8, -1
// becomes 0.2, and 1e39, too large for a float, becomes 0.5.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsLoadCases,
    ::testing::Values(
        LoadCase{"empty object", "{}", kDefaults, ""},
        LoadCase{"array", "[]", kDefaults, "settings file is not a JSON object; using defaults"},
        LoadCase{"number", "42", kDefaults, "settings file is not a JSON object; using defaults"},
        LoadCase{"not json", "{oops", kDefaults, "settings file is not a JSON object; using defaults"},
        LoadCase{"empty file", "", kDefaults, "settings file is not a JSON object; using defaults"},
        LoadCase{"all set",
                 R"({"updateCheckEnabled":false,"splitView":{"on":true,"ratio":0.3},"keepRunningInTray":true})",
                 SettingsSnapshot{false, {true, 0.3f}, true}, ""},
        LoadCase{"updateCheckEnabled null", R"({"updateCheckEnabled":null})", kDefaults,
                 "updateCheckEnabled is not a boolean; using the default"},
        LoadCase{"updateCheckEnabled text", R"({"updateCheckEnabled":"no","keepRunningInTray":true})",
                 SettingsSnapshot{true, {}, true}, "updateCheckEnabled is not a boolean; using the default"},
        LoadCase{"keepRunningInTray null", R"({"keepRunningInTray":null})", kDefaults, ""},
        LoadCase{"keepRunningInTray number", R"({"keepRunningInTray":1})", kDefaults,
                 "keepRunningInTray is not a boolean; using the default"},
        LoadCase{"splitView null", R"({"splitView":null})", kDefaults, ""},
        LoadCase{"splitView true", R"({"splitView":true,"updateCheckEnabled":false})",
                 SettingsSnapshot{false, {}, false}, "splitView is not an object; using the defaults"},
        LoadCase{"on null", R"({"splitView":{"on":null,"ratio":0.4}})", with_ratio(0.4f),
                 "splitView.on is not a boolean; using the default"},
        LoadCase{"ratio 5", R"({"splitView":{"on":true,"ratio":5}})", with_ratio(0.8f, true), ""},
        LoadCase{"ratio -1", R"({"splitView":{"ratio":-1}})", with_ratio(0.2f), ""},
        LoadCase{"ratio 1e39", R"({"splitView":{"ratio":1e39}})", with_ratio(0.5f), ""},
        LoadCase{"ratio text", R"({"splitView":{"ratio":"0.5"}})", with_ratio(0.5f),
                 "splitView.ratio is not a number; using the default"},
        LoadCase{"ratio null", R"({"splitView":{"ratio":null}})", with_ratio(0.5f),
                 "splitView.ratio is not a number; using the default"},
        LoadCase{"on without ratio", R"({"splitView":{"on":true}})", with_ratio(0.5f, true), ""},
        LoadCase{"case differs", R"({"UpdateCheckEnabled":false})", kDefaults, ""}),
    [](const auto& info) {
      // GoogleTest wants parameter names made of letters, digits and underscores, and distinct
      // within a suite. "ratio -1" becomes ratio__1 and "ratio 5" becomes ratio_5; a new row must
      // still be distinct after this replacement.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(SettingsTest, SizeCapIsCheckedBeforeReading) {
  std::string body = R"({"keepRunningInTray":true,"pad":")";
  // The 2 stands for the closing quote and brace, so body, padding and ending add up to exactly
  // the cap, which is still accepted.
  std::string exact = body + std::string(kMaxSettingsFileBytes - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxSettingsFileBytes);
  auto [at_cap, log1] = load_from(exact);
  EXPECT_TRUE(at_cap.keep_running_in_tray);
  EXPECT_EQ(log1, "");

  // One x more gives 65537 bytes, the len expected in the log. The JSON is as valid as before, so
  // the default tray value comes from the size check.
  std::string over = body + std::string(kMaxSettingsFileBytes - body.size() - 1, 'x') + "\"}";
  auto [too_big, log2] = load_from(over);
  EXPECT_FALSE(too_big.keep_running_in_tray);
  EXPECT_NE(log2.find("settings file is implausibly large; using defaults"), std::string::npos);
  EXPECT_NE(log2.find("len=65537"), std::string::npos);
}

// The document is well-formed and about 64,000 bytes long, so its nesting is the reason for the
// refusal, which is logged with the same message as broken JSON.
TEST_F(SettingsTest, DeeplyNestedFileFallsBackToDefaultsAndIsNotWrittenBack) {
  // Well under the size cap, but nested far beyond what any preference needs.
  std::string deep = R"({"keepRunningInTray":true,"deep":)" + std::string(32000, '[') + std::string(32000, ']') + "}";
  ASSERT_LT(deep.size(), kMaxSettingsFileBytes);
  write_file(dir_ / "settings.json", deep);
  ::testing::internal::CaptureStderr();
  auto store = load_settings(dir_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store->snapshot(), kDefaults);
  EXPECT_NE(log.find("settings file is not a JSON object; using defaults"), std::string::npos) << log;
  // An empty change set still writes. Getting exactly the default file shows that neither the tray
  // value nor the deep member was kept.
  ASSERT_TRUE(store->update({}).has_value());
  EXPECT_EQ(read_file(dir_ / "settings.json"), kDefaultFile);
}

TEST_F(SettingsTest, CarriedKeysThatWouldOutgrowTheCapAreDroppedOnSave) {
  // Compact, this member fits the cap; pretty-printed one number per line, it is several times
  // larger.
  std::string numbers;
  // 30,000 digits and 29,999 commas make about 60,000 bytes, which loads. Pretty-printed, a number
  // takes 7 bytes with its indent, comma and newline, about 210,000 in total, far over the cap.
  for (int i = 0; i < 30000; ++i) numbers += (i ? ",1" : "1");
  write_file(dir_ / "settings.json", R"({"small":"kept?","big":[)" + numbers + "]}");
  auto store = load_settings(dir_);
  SettingsChanges changes;
  changes.keep_running_in_tray = true;
  changes.split_view = SplitViewSettings{true, 0.3f};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store->update(changes).has_value());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARN quorvane_core::settings: dropping unknown settings keys"), std::string::npos) << log;
  EXPECT_LE(read_file(dir_ / "settings.json").size(), kMaxSettingsFileBytes);

  // What was written must load again, which an oversized file would not. The unknown keys go
  // together: small would have fitted by itself, yet it is gone too.
  auto reloaded = load_settings(dir_);
  EXPECT_EQ(reloaded->snapshot(), (SettingsSnapshot{true, {true, 0.3f}, true}));
  EXPECT_TRUE(reloaded->settings_copy().other_keys.empty());

  // Carried keys that fit stay, and nothing is logged.
  write_file(dir_ / "settings.json", R"({"small":"kept"})");
  auto fits = load_settings(dir_);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(fits->update(changes).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(read_file(dir_ / "settings.json").find("\"small\": \"kept\""), std::string::npos);
}

// Unlike an absent file, one that exists but cannot be read is logged, with a message distinct
// from the one for bad JSON.
TEST_F(SettingsTest, UnreadableFileFallsBackToDefaults) {
  fs::create_directories(dir_ / "settings.json");  // a folder of that name: stat works, read fails
  ::testing::internal::CaptureStderr();
  auto store = load_settings(dir_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store->snapshot(), kDefaults);
  EXPECT_NE(log.find("cannot read settings; using defaults"), std::string::npos) << log;
}

TEST_F(SettingsTest, DefaultsAreWrittenByteExactly) {
  auto store = load_settings(dir_);
  ASSERT_TRUE(store->update({}).has_value());
  EXPECT_EQ(read_file(dir_ / "settings.json"), kDefaultFile);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.new"));
}

TEST_F(SettingsTest, OtherKeysSurviveInByteOrderAndTheRatioIsRoundedInTheFile) {
  write_file(
      dir_ / "settings.json",
      R"({"zeta":"text","splitView":{"on":true,"ratio":0.5,"extra":1},"Alpha":{"b":2,"a":[1,2.5]},"keepRunningInTray":true})");
  auto store = load_settings(dir_);
  SettingsChanges changes;
  // The store keeps all five decimals; the file gets four, 0.3333.
  changes.split_view = SplitViewSettings{true, to_f32(0.33333)};
  auto result = store->update(changes);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->split_view.ratio, 0.33333f);
  // Sorting is by byte, so Alpha with its capital comes before the lower-case keys, and its own
  // members are sorted too. Unknown keys are carried at the top level; extra, inside splitView, is
  // gone.
  EXPECT_EQ(read_file(dir_ / "settings.json"),
            "{\n  \"Alpha\": {\n    \"a\": [\n      1,\n      2.5\n    ],\n    \"b\": 2\n  },\n"
            "  \"keepRunningInTray\": true,\n  \"splitView\": {\n    \"on\": true,\n    \"ratio\": 0.3333\n  },\n"
            "  \"updateCheckEnabled\": true,\n  \"zeta\": \"text\"\n}\n");
  // A restart reads the rounded ratio and writes the same bytes again.
  std::string before = read_file(dir_ / "settings.json");
  auto reloaded = load_settings(dir_);
  EXPECT_EQ(reloaded->snapshot().split_view.ratio, 0.3333f);
  ASSERT_TRUE(reloaded->update({}).has_value());
  EXPECT_EQ(read_file(dir_ / "settings.json"), before);
}

TEST_F(SettingsTest, RatioBoundsAreWrittenAsTheirShortDecimals) {
  auto store = load_settings(dir_);
  SettingsChanges changes;
  // 0.1 is below the range and is raised to 0.2. The newline in the searched text makes sure that
  // no further digits of the float, about 0.200000003, follow.
  changes.split_view = SplitViewSettings{false, 0.1f};
  ASSERT_TRUE(store->update(changes).has_value());
  EXPECT_NE(read_file(dir_ / "settings.json").find("\"ratio\": 0.2\n"), std::string::npos);
}

TEST_F(SettingsTest, FailedSaveKeepsChangesInMemoryAndTheOldFile) {
  write_file(dir_ / "settings.json", "{}");
  auto store = load_settings(dir_);
  fs::create_directories(dir_ / "settings.json.new");  // the temporary file cannot be created
  SettingsChanges changes;
  changes.keep_running_in_tray = true;
  ::testing::internal::CaptureStderr();
  // The error concerns the disk alone. The change stays in memory, so a caller must not take a
  // failed result to mean that nothing changed.
  auto result = store->update(changes);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.has_value());
  EXPECT_NE(log.find("ERROR quorvane_core::settings: could not write settings"), std::string::npos) << log;
  EXPECT_TRUE(store->snapshot().keep_running_in_tray);
  EXPECT_EQ(read_file(dir_ / "settings.json"), "{}");
}

TEST_F(SettingsTest, StoreWithoutPathChangesMemoryOnly) {
  SettingsStore store;
  SettingsChanges changes;
  changes.update_check_enabled = false;
  auto result = store.update(changes);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->update_check_enabled);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

// Unlike the file, this form has no whitespace, puts its members in a set order instead of byte
// order, and keeps the ratio unrounded: 0.33333 where the file has 0.3333.
TEST(SettingsPageForm, IsCompactInTheFixedOrderWithShortestFloat) {
  EXPECT_EQ(settings_page_json({}),
            R"({"updateCheckEnabled":true,"splitView":{"on":false,"ratio":0.5},"keepRunningInTray":false})");
  EXPECT_EQ(settings_page_json({false, {true, to_f32(0.33333)}, true}),
            R"({"updateCheckEnabled":false,"splitView":{"on":true,"ratio":0.33333},"keepRunningInTray":true})");
}

// Finite values are cut to the range 0.2 to 0.8, so 7 gives 0.8. 1e39 and -1e39 convert to
// infinities, and those give 0.5 instead of the nearer bound.
TEST(SettingsRatio, ClampAndConversion) {
  EXPECT_EQ(clamp_split_ratio(0.95f), 0.8f);
  EXPECT_EQ(clamp_split_ratio(0.05f), 0.2f);
  EXPECT_EQ(clamp_split_ratio(to_f32(1e39)), 0.5f);
  EXPECT_EQ(clamp_split_ratio(to_f32(-1e39)), 0.5f);
  EXPECT_EQ(clamp_split_ratio(7.0f), 0.8f);
  // 3.4028234e38 lies closer to the largest float than to its lower neighbour, so it rounds to
  // that value and stays finite.
  EXPECT_EQ(to_f32(3.4028234e38), std::numeric_limits<float>::max());
}

struct RequestCase {
  const char* json;
  bool ok;
  const char* error_part;
};

// A wrong type refuses the whole request, where the file loader falls back for one member. Null
// counts as absent, unknown members are ignored, and a splitView must bring both on and ratio,
// with on reported first when both are lacking. A ratio of 7 passes, so range is not judged here.
TEST(UpdateSettingsRequestTest, ReadsOptionalMembersAndRefusesBadShapes) {
  const RequestCase cases[] = {
      {"{}", true, ""},
      {R"({"updateCheckEnabled":null,"splitView":null,"keepRunningInTray":null})", true, ""},
      {R"({"unknown":5,"keepRunningInTray":true})", true, ""},
      {R"({"splitView":{"on":true,"ratio":7}})", true, ""},
      {R"({"updateCheckEnabled":"yes"})", false, "expected a boolean"},
      {R"({"splitView":{"ratio":0.5}})", false, "missing field `on`"},
      {R"({"splitView":{}})", false, "missing field `on`"},
      {R"({"splitView":{"on":true},"updateCheckEnabled":false})", false, "missing field `ratio`"},
      {R"({"splitView":{"on":true,"ratio":"0.5"}})", false, "expected a number"},
      {R"([])", false, "UpdateSettingsRequest"},
      {R"({"keepRunningInTray":true,"keepRunningInTray":false})", false, "duplicate field `keepRunningInTray`"},
  };
  for (const auto& c : cases) {
    auto r = parse_update_settings_request(*qv::json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    // The second condition keeps error() from being asked of a result that holds a value; the line
    // above has already recorded that mismatch.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.json << " -> " << r.error();
    }
  }
  auto r = parse_update_settings_request(*qv::json::parse(R"({"splitView":{"on":true,"ratio":1e39}})"));
  ASSERT_TRUE(r.has_value());
  // Overflow is passed on as infinity, which clamp_split_ratio turns into 0.5.
  EXPECT_TRUE(std::isinf(r->split_view->ratio));
}
