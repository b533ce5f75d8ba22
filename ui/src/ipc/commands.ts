// One wrapper per backend command, each a single call of the client with the command name
// spelled exactly as the backend registers it. Answers and channel messages are decoded here;
// a payload that does not decode becomes an Internal page error record (answers) or is dropped
// with a console warning (channel messages).

import type { IpcClient } from "./client";
import { DecodeError, array, nothing, unknownValue, type Decoder } from "./decode";
import { internalError } from "./errors";
import { deletedListingEvent, objectListingEvent, type DeletedListingEvent, type ObjectListingEvent } from "./listing";
import { objectHead, versionListing, type ObjectHead, type VersionListing } from "./objects";
import * as sy from "./sync";
import * as tr from "./transfers";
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
    objectsDeletePlan: withRequest<tr.DeletePlanRequest, tr.DeletePlan>("objects_delete_plan", tr.deletePlan),
    objectsDeleteExecute: streaming<tr.DeleteExecuteRequest, t.StartedDelete, tr.DeleteEvent>(
      "objects_delete_execute",
      t.startedDelete,
      tr.deleteEvent,
    ),
    objectsDeleteCancel: withRequest<{ deleteId: string }, unknown>("objects_delete_cancel", unknownValue),

    // local files
    fsPickUploadFiles: noRequest("fs_pick_upload_files", t.fileGrantList),
    fsPickUploadFolder: noRequest("fs_pick_upload_folder", t.fileGrantList),
    fsPickDownloadDir: noRequest("fs_pick_download_dir", nullableGrant),
    fsPickSyncFolder: noRequest("fs_pick_sync_folder", nullableGrant),
    fsSubscribeDrops: subscription<unknown, t.DropMessage>("fs_subscribe_drops", unknownValue, t.dropMessage),

    // transfers
    transfersSubscribe: subscription<tr.Transfer[], tr.TransferEvent>("transfers_subscribe", tr.transferList, tr.transferEvent),
    transfersEnqueueUpload: withRequest<tr.EnqueueUploadRequest, tr.Transfer[]>("transfers_enqueue_upload", tr.transferList),
    transfersEnqueueDownload: withRequest<tr.EnqueueDownloadRequest, tr.Transfer[]>(
      "transfers_enqueue_download",
      tr.transferList,
    ),
    transfersEnqueueCopy: withRequest<tr.EnqueueCopyRequest, tr.Transfer[]>("transfers_enqueue_copy", tr.transferList),
    transfersPause: withRequest<{ transferId: string }, unknown>("transfers_pause", unknownValue),
    transfersResume: withRequest<{ transferId: string }, unknown>("transfers_resume", unknownValue),
    transfersCancel: withRequest<{ transferId: string }, unknown>("transfers_cancel", unknownValue),
    transfersRetry: withRequest<{ transferId: string }, unknown>("transfers_retry", unknownValue),
    transfersResolveConflict: withRequest<tr.ResolveConflictRequest, unknown>("transfers_resolve_conflict", unknownValue),
    transfersClearFinished: noRequest("transfers_clear_finished", unknownValue),
    transfersPlanCopy: withRequest<tr.CopyPlanRequest, tr.CopyPlan>("transfers_plan_copy", tr.copyPlan),

    // sync
    syncJobsList: noRequest("sync_jobs_list", sy.syncJobList),
    syncJobsCreate: withRequest<sy.CreateSyncJobRequest, sy.SyncJob>("sync_jobs_create", sy.syncJob),
    syncJobsUpdate: withRequest<sy.UpdateSyncJobRequest, sy.SyncJob>("sync_jobs_update", sy.syncJob),
    syncJobsRemove: withRequest<{ jobId: string }, null>("sync_jobs_remove", nothing),
    syncJobsRunNow: withRequest<{ jobId: string }, null>("sync_jobs_run_now", nothing),
    syncSubscribe: subscription<sy.SyncJobStatus[], sy.SyncEvent>("sync_subscribe", sy.syncStatusList, sy.syncEvent),
    syncLogGet: withRequest<sy.GetSyncLogRequest, sy.SyncLogEntry[]>("sync_log_get", sy.syncLogPage),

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
