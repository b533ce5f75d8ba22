// One wrapper per backend command, each a single call of the client with the command name
// spelled exactly as the backend registers it. Answers and channel messages are decoded here;
// a payload that does not decode becomes an Internal page error record (answers) or is dropped
// with a console warning (channel messages).

import type { IpcClient } from "./client";
import { DecodeError, array, nothing, unknownValue, type Decoder } from "./decode";
import { internalError } from "./errors";
import { deletedListingEvent, objectListingEvent, type DeletedListingEvent, type ObjectListingEvent } from "./listing";
import { objectHead, versionListing, type ObjectHead, type VersionListing } from "./objects";
import * as t from "./types";

function decodeAnswer<T>(cmd: string, decoder: Decoder<T>, value: unknown): T {
  try {
    return decoder(value, "");
  } catch (err) {
    if (err instanceof DecodeError) {
      console.warn(`the answer of ${cmd} did not decode: ${err.message}`);
      throw internalError(`The app sent an answer to “${cmd}” that the page could not read.`);
    }
    throw err;
  }
}

export function decodingHandler<M>(cmd: string, decoder: Decoder<M>, handler: (message: M) => void) {
  return (raw: unknown) => {
    let message: M;
    try {
      message = decoder(raw, "");
    } catch (err) {
      if (err instanceof DecodeError) {
        console.warn(`dropped a ${cmd} channel message that did not decode: ${err.message}`);
        return;
      }
      throw err;
    }
    handler(message);
  };
}

// The request records of the commands whose views are not built yet are passed through as the
// callers build them; the wrappers still fix the command names and argument layout.
type Req = Record<string, unknown>;

export function createCommands(client: IpcClient) {
  const noRequest =
    <T>(cmd: string, decoder: Decoder<T>) =>
    async (): Promise<T> =>
      decodeAnswer(cmd, decoder, await client.callCommand(cmd));
  const withRequest =
    <R, T>(cmd: string, decoder: Decoder<T>) =>
    async (request: R): Promise<T> =>
      decodeAnswer(cmd, decoder, await client.callCommand(cmd, request));
  const streaming =
    <R, T, M>(cmd: string, decoder: Decoder<T>, messages: Decoder<M>) =>
    async (request: R, onMessage: (message: M) => void): Promise<T> =>
      decodeAnswer(
        cmd,
        decoder,
        await client.callStreaming(cmd, decodingHandler(cmd, messages, onMessage), request),
      );
  const subscription =
    <T, M>(cmd: string, decoder: Decoder<T>, messages: Decoder<M>) =>
    async (onMessage: (message: M) => void): Promise<T> =>
      decodeAnswer(cmd, decoder, await client.callStreaming(cmd, decodingHandler(cmd, messages, onMessage)));

  return {
    // application, settings, legal pages
    appInfo: noRequest("app_info", t.appInfo),
    appFirstFrame: noRequest("app_first_frame", nothing),
    appOpenLicenceTerms: noRequest("app_open_licence_terms", nothing),
    appOpenPrivacyNotice: noRequest("app_open_privacy_notice", nothing),
    settingsGet: noRequest("settings_get", t.settings),
    settingsUpdate: withRequest<t.UpdateSettingsRequest, t.Settings>("settings_update", t.settings),

    // accounts and sign-in
    accountsList: noRequest("accounts_list", array(t.accountSummary)),
    accountsListProfiles: noRequest("accounts_list_profiles", array(t.profileSummary)),
    accountsAdd: withRequest<Req, t.AccountSummary>("accounts_add", t.accountSummary),
    accountsRemove: withRequest<{ accountContextId: string }, t.RemoveAccountResult>(
      "accounts_remove",
      t.removeAccountResult,
    ),
    accountsConnect: withRequest<{ accountContextId: string }, t.AccountSummary>(
      "accounts_connect",
      t.accountSummary,
    ),
    accountsSubmitMfa: withRequest<{ accountContextId: string; tokenCode: string }, t.AccountSummary>(
      "accounts_submit_mfa",
      t.accountSummary,
    ),
    accountsSetLocations: withRequest<t.SetLocationsRequest, t.AccountLocation[]>(
      "accounts_set_locations",
      array(t.accountLocation),
    ),
    ssoStart: withRequest<{ startUrl: string; ssoRegion: string; mode?: "deviceCode" }, t.SsoStartResponse>(
      "sso_start",
      t.ssoStartResponse,
    ),
    ssoPoll: withRequest<{ ssoFlowId: string }, t.SsoPollResponse>("sso_poll", t.ssoPollResponse),
    ssoCancel: withRequest<{ ssoFlowId: string }, unknown>("sso_cancel", unknownValue),

    // browsing
    bucketsList: withRequest<{ accountContextId: string }, t.BucketEntry[]>("buckets_list", array(t.bucketEntry)),
    bucketsGetVersioning: withRequest<{ accountContextId: string; bucket: string }, t.BucketVersioning>(
      "buckets_get_versioning",
      t.bucketVersioning,
    ),
    objectsList: streaming<Req, t.StartedListing, ObjectListingEvent>("objects_list", t.startedListing, objectListingEvent),
    objectsListDeleted: streaming<Req, t.StartedListing, DeletedListingEvent>(
      "objects_list_deleted",
      t.startedListing,
      deletedListingEvent,
    ),
    objectsListCancel: withRequest<{ listingId: string }, unknown>("objects_list_cancel", unknownValue),
    objectsHead: withRequest<Req, ObjectHead>("objects_head", objectHead),
    objectsPresignGet: withRequest<Req, t.PresignedGetUrl>("objects_presign_get", t.presignedGetUrl),
    objectsListVersions: withRequest<Req, VersionListing>("objects_list_versions", versionListing),

    // delete
    objectsDeletePlan: withRequest<Req, unknown>("objects_delete_plan", unknownValue),
    objectsDeleteExecute: streaming<Req, t.StartedDelete, unknown>(
      "objects_delete_execute",
      t.startedDelete,
      unknownValue,
    ),
    objectsDeleteCancel: withRequest<{ deleteId: string }, unknown>("objects_delete_cancel", unknownValue),

    // local files
    fsPickUploadFiles: noRequest("fs_pick_upload_files", t.fileGrantList),
    fsPickUploadFolder: noRequest("fs_pick_upload_folder", t.fileGrantList),
    fsPickDownloadDir: noRequest("fs_pick_download_dir", nullableGrant),
    fsPickSyncFolder: noRequest("fs_pick_sync_folder", nullableGrant),
    fsSubscribeDrops: subscription<unknown, t.DropMessage>("fs_subscribe_drops", unknownValue, t.dropMessage),

    // transfers
    transfersSubscribe: subscription<unknown, unknown>("transfers_subscribe", unknownValue, unknownValue),
    transfersEnqueueUpload: withRequest<Req, unknown>("transfers_enqueue_upload", unknownValue),
    transfersEnqueueDownload: withRequest<Req, unknown>("transfers_enqueue_download", unknownValue),
    transfersEnqueueCopy: withRequest<Req, unknown>("transfers_enqueue_copy", unknownValue),
    transfersPause: withRequest<{ transferId: string }, unknown>("transfers_pause", unknownValue),
    transfersResume: withRequest<{ transferId: string }, unknown>("transfers_resume", unknownValue),
    transfersCancel: withRequest<{ transferId: string }, unknown>("transfers_cancel", unknownValue),
    transfersRetry: withRequest<{ transferId: string }, unknown>("transfers_retry", unknownValue),
    transfersResolveConflict: withRequest<Req, unknown>("transfers_resolve_conflict", unknownValue),
    transfersClearFinished: noRequest("transfers_clear_finished", unknownValue),
    transfersPlanCopy: withRequest<Req, unknown>("transfers_plan_copy", unknownValue),

    // sync
    syncJobsList: noRequest("sync_jobs_list", unknownValue),
    syncJobsCreate: withRequest<Req, unknown>("sync_jobs_create", unknownValue),
    syncJobsUpdate: withRequest<Req, unknown>("sync_jobs_update", unknownValue),
    syncJobsRemove: withRequest<{ jobId: string }, unknown>("sync_jobs_remove", unknownValue),
    syncJobsRunNow: withRequest<{ jobId: string }, unknown>("sync_jobs_run_now", unknownValue),
    syncSubscribe: subscription<unknown, unknown>("sync_subscribe", unknownValue, unknownValue),
    syncLogGet: withRequest<Req, unknown>("sync_log_get", unknownValue),

    // updates
    updatesCheck: noRequest("updates_check", t.updateCheckResult),
    updatesInstall: streaming<{ version: string }, unknown, t.UpdateInstallEvent>(
      "updates_install",
      unknownValue,
      t.updateInstallEvent,
    ),
    updatesRelaunch: noRequest("updates_relaunch", unknownValue),
  };
}

const nullableGrant: Decoder<t.FileGrant | null> = (v, p) =>
  v === null || v === undefined ? null : t.fileGrant(v, p);

export type Commands = ReturnType<typeof createCommands>;
