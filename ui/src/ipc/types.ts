// Typed records of the backend's answers and channel messages, with their decoders. Views use
// these types only; raw payloads stay inside ui/src/ipc.

import { isCoreError, type CoreError } from "./errors";
import {
  DecodeError,
  array,
  bool,
  literal,
  nullable,
  num,
  record,
  str,
  tagged,
  unknownValue,
  type Decoder,
} from "./decode";

export const coreError: Decoder<CoreError> = (v, p) => {
  if (!isCoreError(v)) throw new DecodeError(p, "an error record");
  return v;
};

// app_info
export interface AppInfo {
  appVersion: string;
  ipcContractVersion: string | null;
  os: string | null;
  arch: string | null;
  trayAvailable: boolean;
}
export const appInfo: Decoder<AppInfo> = record<AppInfo>({
  appVersion: str,
  ipcContractVersion: nullable(str),
  os: nullable(str),
  arch: nullable(str),
  trayAvailable: bool,
});

// settings_get, settings_update
export interface SplitViewSetting {
  on: boolean;
  ratio: number;
}
export interface Settings {
  updateCheckEnabled: boolean;
  splitView: SplitViewSetting;
  keepRunningInTray: boolean;
}
export const settings: Decoder<Settings> = record<Settings>({
  updateCheckEnabled: bool,
  splitView: record<SplitViewSetting>({ on: bool, ratio: num }),
  keepRunningInTray: bool,
});

// settings_update: updateCheckEnabled is always present (null leaves it unchanged).
export interface UpdateSettingsRequest {
  updateCheckEnabled: boolean | null;
  splitView?: SplitViewSetting;
  keepRunningInTray?: boolean;
}

// updates_check
export interface UpdateInfo {
  version: string;
  notes: string | null;
  publishedAt: number | null;
  requiresKeychainReauth: boolean;
}
export const updateInfo: Decoder<UpdateInfo> = record<UpdateInfo>({
  version: str,
  notes: nullable(str),
  publishedAt: nullable(num),
  requiresKeychainReauth: (v, p) => (v === undefined || v === null ? false : bool(v, p)),
});

export type UpdateCheckResult =
  | { state: "Disabled" }
  | { state: "UpToDate"; currentVersion: string }
  | { state: "Available"; currentVersion: string; update: UpdateInfo };
export const updateCheckResult: Decoder<UpdateCheckResult> = tagged<UpdateCheckResult>("state", {
  Disabled: () => ({ state: "Disabled" }),
  UpToDate: (v, p) => ({ state: "UpToDate", ...record({ currentVersion: str })(v, p) }),
  Available: (v, p) => ({
    state: "Available",
    ...record({ currentVersion: str, update: updateInfo })(v, p),
  }),
});

// updates_install channel messages
export type UpdateInstallEvent =
  | { event: "Started"; contentLength: number | null }
  | { event: "Progress"; downloaded: number }
  | { event: "Verified" }
  | { event: "Installing" };
export const updateInstallEvent: Decoder<UpdateInstallEvent> = tagged<UpdateInstallEvent>("event", {
  Started: (v, p) => ({ event: "Started", ...record({ contentLength: nullable(num) })(v, p) }),
  Progress: (v, p) => ({ event: "Progress", ...record({ downloaded: num })(v, p) }),
  Verified: () => ({ event: "Verified" }),
  Installing: () => ({ event: "Installing" }),
});

// accounts
export type AccountSource = "Profile" | "AccessKey" | "AssumeRole" | "Sso" | "Environment";
export type AccountStatus = "Disconnected" | "Connected" | "NeedsInteraction" | "Expired" | "Error";

export interface AccountLocation {
  locationId: string;
  bucket: string;
  prefix: string;
  region: string | null;
}
export const accountLocation: Decoder<AccountLocation> = record<AccountLocation>({
  locationId: str,
  bucket: str,
  prefix: str,
  region: nullable(str),
});

export interface AccountEndpoint {
  url: string;
  forcePathStyle: boolean;
}

export interface AccountSummary {
  accountContextId: string;
  displayName: string;
  source: AccountSource;
  status: AccountStatus;
  accountId: string | null;
  principalArn: string | null;
  region: string | null;
  endpoint: AccountEndpoint | null;
  credentialsExpireAt: number | null;
  lastConnectedAt: number | null;
  plaintextOnDisk: boolean;
  sessionOnly: boolean;
  locations: AccountLocation[];
}
const flag: Decoder<boolean> = (v, p) => (v === undefined || v === null ? false : bool(v, p));
export const accountSummary: Decoder<AccountSummary> = record<AccountSummary>({
  accountContextId: str,
  displayName: str,
  source: literal("Profile", "AccessKey", "AssumeRole", "Sso", "Environment"),
  status: literal("Disconnected", "Connected", "NeedsInteraction", "Expired", "Error"),
  accountId: nullable(str),
  principalArn: nullable(str),
  region: nullable(str),
  endpoint: nullable(record<AccountEndpoint>({ url: str, forcePathStyle: bool })),
  credentialsExpireAt: nullable(num),
  lastConnectedAt: nullable(num),
  plaintextOnDisk: flag,
  sessionOnly: flag,
  locations: (v, p) => (v === undefined || v === null ? [] : array(accountLocation)(v, p)),
});

export interface RemoveAccountResult {
  cleanupWarning: string | null;
}
export const removeAccountResult: Decoder<RemoveAccountResult> = record<RemoveAccountResult>({
  cleanupWarning: nullable(str),
});

export interface SetLocationsRequest {
  accountContextId: string;
  locations: { locationId: string | null; bucket: string; prefix: string; region: string | null }[];
}

export type ProfileKind = "Static" | "AssumeRole" | "CredentialProcess" | "Sso" | "Other";
export interface ProfileSummary {
  name: string;
  kind: ProfileKind;
  region: string | null;
  ssoSession: string | null;
  roleArn: string | null;
  requiresMfa: boolean;
}
export const profileSummary: Decoder<ProfileSummary> = record<ProfileSummary>({
  name: str,
  kind: literal("Static", "AssumeRole", "CredentialProcess", "Sso", "Other"),
  region: nullable(str),
  ssoSession: nullable(str),
  roleArn: nullable(str),
  requiresMfa: flag,
});

// single sign-on
export interface SsoStartResponse {
  ssoFlowId: string;
  flow: "AuthorizationCode" | "DeviceCode";
  verificationUri: string;
  userCode: string | null;
  expiresAt: number;
  pollIntervalSecs: number;
}
export const ssoStartResponse: Decoder<SsoStartResponse> = record<SsoStartResponse>({
  ssoFlowId: str,
  flow: literal("AuthorizationCode", "DeviceCode"),
  verificationUri: str,
  userCode: nullable(str),
  expiresAt: num,
  pollIntervalSecs: num,
});

export interface SsoRole {
  accountId: string;
  accountName: string | null;
  roleName: string;
}
export interface SsoPollResponse {
  state: "Pending" | "Complete";
  roles: SsoRole[];
}
export const ssoPollResponse: Decoder<SsoPollResponse> = record<SsoPollResponse>({
  state: literal("Pending", "Complete"),
  roles: (v, p) =>
    v === undefined || v === null
      ? []
      : array(record<SsoRole>({ accountId: str, accountName: nullable(str), roleName: str }))(v, p),
});

// buckets
export interface BucketEntry {
  name: string;
  region: string | null;
}
export const bucketEntry: Decoder<BucketEntry> = record<BucketEntry>({
  name: str,
  region: nullable(str),
});

// local file grants
export interface FileGrant {
  grantId: string;
  path: string;
  isDir: boolean;
  size: number | null;
  access: "Read" | "Write" | "Sync";
}
export const fileGrant: Decoder<FileGrant> = record<FileGrant>({
  grantId: str,
  path: str,
  isDir: flag,
  size: nullable(num),
  access: literal("Read", "Write", "Sync"),
});
// A picker answers null, one grant or a list of grants; the page treats all three as a list.
export const fileGrantList: Decoder<FileGrant[]> = (v, p) => {
  if (v === null || v === undefined) return [];
  if (Array.isArray(v)) return array(fileGrant)(v, p);
  return [fileGrant(v, p)];
};

// A message of the drop channel: files are dragged over the window (Hover), the drag left it
// (Cancelled), or they were dropped: the grants of what was dropped (entries that are not
// grants are left out) and how many items could not be granted.
export type DropMessage =
  | { event: "Hover" }
  | { event: "Cancelled" }
  | { event: "Dropped"; grants: FileGrant[]; rejected: number };
export type DroppedMessage = Extract<DropMessage, { event: "Dropped" }>;
export const dropMessage: Decoder<DropMessage> = (v, p) => {
  const tag = record({ event: literal("Dropped", "Hover", "Cancelled") })(v, p).event;
  if (tag !== "Dropped") return { event: tag };
  const m = record({ grants: unknownValue, rejected: unknownValue })(v, p);
  const grants: FileGrant[] = [];
  for (const [i, g] of (Array.isArray(m.grants) ? m.grants : []).entries()) {
    try {
      grants.push(fileGrant(g, `grants[${i}]`));
    } catch (err) {
      if (!(err instanceof DecodeError)) throw err;
    }
  }
  const rejected = typeof m.rejected === "number" && Number.isFinite(m.rejected) ? Math.max(0, Math.trunc(m.rejected)) : 0;
  return { event: "Dropped", grants, rejected };
};

// buckets_get_versioning answers the state as a bare text.
export type BucketVersioning = "Enabled" | "Suspended" | "Unversioned" | "Unknown";
export const bucketVersioning: Decoder<BucketVersioning> = literal("Enabled", "Suspended", "Unversioned", "Unknown");

export interface StartedListing {
  listingId: string;
}
export const startedListing: Decoder<StartedListing> = record<StartedListing>({ listingId: str });

export interface StartedDelete {
  deleteId: string;
}
export const startedDelete: Decoder<StartedDelete> = record<StartedDelete>({ deleteId: str });

export interface PresignedGetUrl {
  url: string;
  expiresAt: number;
}
export const presignedGetUrl: Decoder<PresignedGetUrl> = record<PresignedGetUrl>({
  url: str,
  expiresAt: num,
});
