// Words the sidebar uses for an account: its status badge, where its credentials come from and
// when they expire.

import { formatExpiry, isExpired } from "../format/numbers";
import type { AccountSource, AccountStatus, AccountSummary } from "../ipc/types";

export type BadgeTone = "ok" | "neutral" | "warn" | "error";

export interface StatusPresentation {
  label: string;
  tone: BadgeTone;
  connectLabel: string;
}

export const STATUS_PRESENTATION: Record<AccountStatus, StatusPresentation> = {
  Connected: { label: "Connected", tone: "ok", connectLabel: "Reconnect" },
  Disconnected: { label: "Not connected", tone: "neutral", connectLabel: "Connect" },
  NeedsInteraction: { label: "Action needed", tone: "warn", connectLabel: "Re-authenticate" },
  Expired: { label: "Expired", tone: "warn", connectLabel: "Re-authenticate" },
  Error: { label: "Error", tone: "error", connectLabel: "Re-authenticate" },
};

export const SOURCE_LABELS: Record<AccountSource, string> = {
  Profile: "Shared profile",
  AccessKey: "Access key",
  AssumeRole: "Assumed role",
  Sso: "IAM Identity Center",
  Environment: "Environment",
};

export const PLAINTEXT_BADGE = { full: "Keys stored in plain text on disk", short: "Keys in plain text" };
export const SESSION_ONLY_BADGE = { full: "Not saved — this session only", short: "Not saved" };
export const SESSION_ONLY_NOTE =
  "The credential could not be saved to this computer's credential store, so this account disappears when Quorvane closes.";
export const MISMATCH_HINT =
  "These credentials point at a different AWS account, so this one is disabled. Remove it and add it again.";
export const NO_ACCOUNTS_HINT =
  "No accounts yet. Add one to start browsing — Quorvane never reads your AWS credentials until you do.";

export function identityLine(account: Pick<AccountSummary, "accountId" | "region">): string {
  return `${account.accountId ?? "account ID not yet confirmed"} · ${account.region ?? "no default region"}`;
}

export function sourceLine(account: Pick<AccountSummary, "source" | "credentialsExpireAt">, now: number): string {
  const label = SOURCE_LABELS[account.source];
  const expiry = account.credentialsExpireAt;
  if (typeof expiry !== "number" || !Number.isFinite(expiry)) return label;
  return `${label} · ${isExpired(expiry, now) ? "credentials expired" : formatExpiry(expiry, now)}`;
}
