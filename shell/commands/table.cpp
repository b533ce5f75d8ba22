// The command table and the commands of the application itself. Each command is thin: it reads
// its record and hands the work to the core service.

#include <array>

#include "core/legal/legal.hpp"
#include "core/settings/request.hpp"
#include "platform/log/log.hpp"
#include "shell/commands/accounts_commands.hpp"
#include "shell/commands/browse_commands.hpp"
#include "shell/commands/command.hpp"
#include "shell/commands/copy_commands.hpp"
#include "shell/commands/delete_commands.hpp"
#include "shell/commands/fs_commands.hpp"
#include "shell/commands/sso_commands.hpp"
#include "shell/commands/sync_commands.hpp"
#include "shell/commands/transfer_commands.hpp"
#include "shell/commands/updates_commands.hpp"

namespace qv::shell {

namespace {

using boost::asio::awaitable;

// ---- the application's own commands ----

awaitable<CommandResult> app_info(CommandContext ctx) {
  // The tray flag is loaded when the command runs, so each call reports its value at that moment.
  co_return core::app_info_json(ctx.core->version, ctx.core->tray_available.load());
}

// Shared body of the two legal commands, which differ only in the page constant they pass. The
// context is taken by value, so the coroutine frame keeps its own copy across the await; a
// reference could dangle once the caller moved on.
awaitable<CommandResult> open_legal_page(CommandContext ctx, core::LegalPage page) {
  std::expected<void, core::CoreError> opened;
  std::string url = core::legal_page_url(page);
  std::string label(page.label);
  // The address and the label are built as owned strings and moved in, so neither may be used
  // after this line. An Asio awaitable is lazy: nothing is opened until the co_await below.
  auto open = core::open_in_browser(ctx.core->browser, std::move(url), std::move(label));
  opened = co_await std::move(open);
  if (!opened) co_return command_error(std::move(opened.error()));
  // Opening a page yields no value, so success is answered with the JSON text null.
  co_return std::string("null");
}

awaitable<CommandResult> app_open_licence_terms(CommandContext ctx) {
  CommandResult r;
  auto open = open_legal_page(std::move(ctx), core::kLicenceTerms);
  // The error or null from the shared body is passed on unchanged. The context was moved into that
  // call, so it must not be read from here on.
  r = co_await std::move(open);
  co_return r;
}

awaitable<CommandResult> app_open_privacy_notice(CommandContext ctx) {
  CommandResult r;
  auto open = open_legal_page(std::move(ctx), core::kPrivacyNotice);
  r = co_await std::move(open);
  co_return r;
}

awaitable<CommandResult> settings_get(CommandContext ctx) {
  // The page is rendered from one snapshot, not from separate reads of the live settings.
  co_return core::settings::settings_page_json(ctx.core->settings_snapshot());
}

// Runs in a fixed order: parse, update the core, tell the tray, answer. A malformed request stops
// before anything changes, and a failed update returns before the tray is told, so the tray is
// never sent a value the core refused.
awaitable<CommandResult> settings_update(CommandContext ctx) {
  auto changes = core::settings::parse_update_settings_request(*ctx.request);
  if (!changes) co_return bad_request(ctx, changes.error());
  std::expected<core::settings::SettingsSnapshot, core::CoreError> updated;
  // The parsed changes stay a local of this coroutine, so they outlive the await even if the
  // update only refers to them.
  auto update = ctx.core->update_settings(*changes);
  updated = co_await std::move(update);
  if (!updated) co_return command_error(std::move(updated.error()));
  // Both the hooks and the single callback are optional; when either is absent the tray step is
  // skipped and the command still succeeds.
  if (ctx.hooks && ctx.hooks->post_tray_setting) {
    std::string err;
    if (!ctx.hooks->post_tray_setting(updated->keep_running_in_tray, err)) {
      // Only logged: the settings have already been updated, so answering with an error here would
      // tell the page that the change had failed.
      QV_ERROR("quorvane_lib::tray", "could not reach the main thread to update the tray", {"err", err});
    }
  }
  // Uses the snapshot the update returned, the same one whose tray value was posted, so the answer
  // and the tray agree even if another update follows.
  co_return core::settings::settings_page_json(*updated);
}

constexpr bool R = true;  // takes `request`
constexpr bool E = true;  // takes `onEvent`
// Means "no" in either column, so position decides: {N, E} on sync_subscribe takes onEvent but no
// request, {R, N} on sso_poll the reverse, and {R, E} on objects_list takes both. The flags must
// match the handler: settings_update, for one, dereferences its request untested.
constexpr bool N = false;

// name, request, onEvent, handler
constexpr std::array<CommandSpec, 52> kTable{{
    {"app_info", N, N, &app_info},
    {"app_open_licence_terms", N, N, &app_open_licence_terms},
    {"app_open_privacy_notice", N, N, &app_open_privacy_notice},
    {"settings_get", N, N, &settings_get},
    {"settings_update", R, N, &settings_update},
    {"accounts_add", R, N, run_accounts_add},
    {"accounts_connect", R, N, run_accounts_connect},
    {"accounts_list", N, N, run_accounts_list},
    {"accounts_list_profiles", N, N, run_accounts_list_profiles},
    {"accounts_remove", R, N, run_accounts_remove},
    {"accounts_set_locations", R, N, run_accounts_set_locations},
    {"accounts_submit_mfa", R, N, run_accounts_submit_mfa},
    {"sso_cancel", R, N, run_sso_cancel},
    {"sso_poll", R, N, run_sso_poll},
    {"sso_start", R, N, run_sso_start},
    {"buckets_get_versioning", R, N, run_buckets_get_versioning},
    {"buckets_list", R, N, run_buckets_list},
    {"objects_head", R, N, run_objects_head},
    {"objects_list", R, E, run_objects_list},
    {"objects_list_cancel", R, N, run_objects_list_cancel},
    {"objects_list_deleted", R, E, run_objects_list_deleted},
    {"objects_presign_get", R, N, run_objects_presign_get},
    {"fs_pick_download_dir", N, N, &run_fs_pick_download_dir},
    {"fs_pick_sync_folder", N, N, &run_fs_pick_sync_folder},
    {"fs_pick_upload_files", N, N, &run_fs_pick_upload_files},
    {"fs_pick_upload_folder", N, N, &run_fs_pick_upload_folder},
    {"fs_subscribe_drops", N, E, &run_fs_subscribe_drops},
    {"transfers_cancel", R, N, run_transfers_cancel},
    {"transfers_clear_finished", N, N, run_transfers_clear_finished},
    {"transfers_enqueue_copy", R, N, run_transfers_enqueue_copy},
    {"transfers_enqueue_download", R, N, run_transfers_enqueue_download},
    {"transfers_enqueue_upload", R, N, run_transfers_enqueue_upload},
    {"transfers_pause", R, N, run_transfers_pause},
    {"transfers_resolve_conflict", R, N, run_transfers_resolve_conflict},
    {"transfers_resume", R, N, run_transfers_resume},
    {"transfers_retry", R, N, run_transfers_retry},
    {"transfers_subscribe", N, E, run_transfers_subscribe},
    {"transfers_plan_copy", R, N, run_transfers_plan_copy},
    {"objects_delete_cancel", R, N, run_objects_delete_cancel},
    {"objects_delete_execute", R, E, run_objects_delete_execute},
    {"objects_delete_plan", R, N, run_objects_delete_plan},
    {"objects_list_versions", R, N, run_objects_list_versions},
    {"sync_jobs_create", R, N, run_sync_jobs_create},
    {"sync_jobs_list", N, N, run_sync_jobs_list},
    {"sync_jobs_remove", R, N, run_sync_jobs_remove},
    {"sync_jobs_run_now", R, N, run_sync_jobs_run_now},
    {"sync_jobs_update", R, N, run_sync_jobs_update},
    {"sync_log_get", R, N, run_sync_log_get},
    {"sync_subscribe", N, E, &run_sync_subscribe},
    {"updates_check", N, N, &run_updates_check},
    {"updates_install", R, E, &run_updates_install},
    {"updates_relaunch", N, N, &run_updates_relaunch},
}};

}  // namespace

// The span refers to a table with static storage, so callers may keep it for the life of the
// program. The array size is written by hand and must change with the rows: a 53rd row would not
// compile, while removing one without lowering 52 would leave a blank entry at the end.
std::span<const CommandSpec> command_table() { return kTable; }

}  // namespace qv::shell
