// The rules of the add-account dialog that do not depend on rendering: its tabs, when "Add
// account" may be pressed, and the exact shape of each accounts_add request.

import type { AccountSummary, ProfileKind, ProfileSummary, SsoRole } from "../ipc/types";

export type AddAccountTab = "Profile" | "AccessKey" | "AssumeRole" | "Sso" | "Environment";

export const ADD_ACCOUNT_TABS: readonly { id: AddAccountTab; label: string }[] = [
  { id: "Profile", label: "Shared profile" },
  { id: "AccessKey", label: "Access key" },
  { id: "AssumeRole", label: "Assume role" },
  { id: "Sso", label: "Identity Center" },
  { id: "Environment", label: "Environment" },
];

export function isAddAccountTab(value: unknown): value is AddAccountTab {
  return ADD_ACCOUNT_TABS.some((t) => t.id === value);
}

export interface AddAccountFields {
  displayName: string;
  region: string;
  profileName: string;
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken: string;
  sourceAccountContextId: string;
  roleArn: string;
  externalId: string;
  roleSessionName: string;
  mfaSerial: string;
  endpointUrl: string;
  forcePathStyle: boolean;
}

export const EMPTY_FIELDS: AddAccountFields = {
  displayName: "",
  region: "",
  profileName: "",
  accessKeyId: "",
  secretAccessKey: "",
  sessionToken: "",
  sourceAccountContextId: "",
  roleArn: "",
  externalId: "",
  roleSessionName: "",
  mfaSerial: "",
  endpointUrl: "",
  forcePathStyle: true,
};

// The three secrets never outlive an attempt, a tab change or the dialog.
export function wipeSecrets(fields: AddAccountFields): AddAccountFields {
  return { ...fields, secretAccessKey: "", sessionToken: "", externalId: "" };
}

function optional(text: string): string | null {
  const t = text.trim();
  return t === "" ? null : t;
}

function displayNameOr(fields: AddAccountFields, fallback: string): string {
  const t = fields.displayName.trim();
  return t === "" ? fallback : t;
}

function endpointOf(fields: AddAccountFields): { url: string; forcePathStyle: boolean } | null {
  const url = fields.endpointUrl.trim();
  return url === "" ? null : { url, forcePathStyle: fields.forcePathStyle };
}

export type AddAccountRequest = Record<string, unknown>;

// The request of a form tab (every tab but Identity Center, whose requests are per role).
export function buildAddRequest(tab: Exclude<AddAccountTab, "Sso">, f: AddAccountFields): AddAccountRequest {
  switch (tab) {
    case "Profile":
      return {
        source: "Profile",
        displayName: displayNameOr(f, f.profileName.trim()),
        profileName: f.profileName.trim(),
        region: optional(f.region),
        endpoint: endpointOf(f),
      };
    case "AccessKey":
      return {
        source: "AccessKey",
        displayName: displayNameOr(f, "Access key"),
        credentials: {
          accessKeyId: f.accessKeyId.trim(),
          // Secrets go as typed: a space may be part of them.
          secretAccessKey: f.secretAccessKey,
          sessionToken: f.sessionToken === "" ? null : f.sessionToken,
        },
        region: f.region.trim(),
        endpoint: endpointOf(f),
      };
    case "AssumeRole":
      return {
        source: "AssumeRole",
        displayName: displayNameOr(f, f.roleArn.trim()),
        sourceAccountContextId: f.sourceAccountContextId,
        roleArn: f.roleArn.trim(),
        externalId: optional(f.externalId),
        roleSessionName: optional(f.roleSessionName),
        durationSeconds: null,
        mfaSerial: optional(f.mfaSerial),
        region: optional(f.region),
      };
    case "Environment":
      return { source: "Environment", displayName: displayNameOr(f, "Environment"), region: optional(f.region) };
  }
}

export function ssoRoleRequest(
  role: SsoRole,
  startUrl: string,
  ssoRegion: string,
  fields: Pick<AddAccountFields, "displayName" | "region">,
): AddAccountRequest {
  const fallback = `${role.accountName ?? role.accountId} · ${role.roleName}`;
  const name = fields.displayName.trim();
  return {
    source: "Sso",
    displayName: name === "" ? fallback : name,
    startUrl: startUrl.trim(),
    ssoRegion: ssoRegion.trim(),
    accountId: role.accountId,
    roleName: role.roleName,
    region: optional(fields.region),
  };
}

export function canSubmit(tab: AddAccountTab, f: AddAccountFields, adding: boolean): boolean {
  if (adding) return false;
  switch (tab) {
    case "Profile":
      return f.profileName.trim() !== "";
    case "AccessKey":
      return f.accessKeyId.trim() !== "" && f.secretAccessKey !== "" && f.region.trim() !== "";
    case "AssumeRole":
      return f.sourceAccountContextId !== "" && f.roleArn.trim() !== "";
    case "Environment":
      return true;
    case "Sso":
      return false;
  }
}

const PROFILE_KINDS: Record<ProfileKind, string> = {
  Static: "access keys",
  AssumeRole: "assumes a role",
  CredentialProcess: "credential process",
  Sso: "Identity Center",
  Other: "other",
};

export function profileOptionLabel(p: Pick<ProfileSummary, "name" | "kind" | "region" | "requiresMfa">): string {
  const region = p.region ? `, ${p.region}` : "";
  const mfa = p.requiresMfa ? ", MFA" : "";
  return `${p.name} (${PROFILE_KINDS[p.kind] ?? PROFILE_KINDS.Other}${region}${mfa})`;
}

export function sourceAccountOptionLabel(a: Pick<AccountSummary, "displayName" | "accountId">): string {
  return a.accountId ? `${a.displayName} (${a.accountId})` : a.displayName;
}

// The tab a key moves to in the tab list, or null for keys the list does not handle.
export function tabAfterKey(current: AddAccountTab, key: string): AddAccountTab | null {
  const i = ADD_ACCOUNT_TABS.findIndex((t) => t.id === current);
  const n = ADD_ACCOUNT_TABS.length;
  let next: number;
  switch (key) {
    case "ArrowRight":
    case "ArrowDown":
      next = (i + 1) % n;
      break;
    case "ArrowLeft":
    case "ArrowUp":
      next = (i - 1 + n) % n;
      break;
    case "Home":
      next = 0;
      break;
    case "End":
      next = n - 1;
      break;
    default:
      return null;
  }
  return ADD_ACCOUNT_TABS[next]!.id;
}

// Identity Center roles: a role's key, its check-box text and the add button's label.
export function ssoRoleKey(role: Pick<SsoRole, "accountId" | "roleName">): string {
  return `${role.accountId}/${role.roleName}`;
}

export function ssoRoleLabel(role: SsoRole, added: boolean): string {
  const text = `${role.accountName ?? role.accountId} · ${role.accountId} · ${role.roleName}`;
  return added ? `${text} · added` : text;
}

export function addRolesLabel(count: number): string {
  return `Add ${count} account${count === 1 ? "" : "s"}`;
}

export const MIN_POLL_INTERVAL_SECS = 1;

export function pollDelayMs(pollIntervalSecs: number): number {
  const secs = Number.isFinite(pollIntervalSecs) ? pollIntervalSecs : MIN_POLL_INTERVAL_SECS;
  return Math.max(MIN_POLL_INTERVAL_SECS, secs) * 1000;
}

// The chosen roles not yet added, in the backend's order.
export function rolesToAdd(roles: readonly SsoRole[], chosen: ReadonlySet<string>, added: ReadonlySet<string>): SsoRole[] {
  return roles.filter((r) => chosen.has(ssoRoleKey(r)) && !added.has(ssoRoleKey(r)));
}
