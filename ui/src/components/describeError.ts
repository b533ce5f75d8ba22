// Turns a page error record and what the view knows into the words the user reads.

import { errorField, type CoreError } from "../ipc/errors";
import type { AccountStatus, AccountSummary } from "../ipc/types";
import { displayText } from "../format/displayText";

export interface ErrorContext {
  accountLabel?: string | null;
  accountStatus?: AccountStatus | null;
  // null: never connected. Absent (undefined): not known.
  accountLastConnectedAt?: number | null;
  hiddenByDeleteMarker?: { restorable: boolean } | null;
  // The labels of the form's fields by the request path the backend names ("region",
  // "credentials.accessKeyId"), so a refused value is named as the user sees it.
  fieldLabels?: Readonly<Record<string, string>>;
  // Where the account's credentials come from, when the failure is an account's.
  accountSource?: AccountSummary["source"] | null;
}

export type ErrorAction =
  | { kind: "retry" }
  | { kind: "connect" }
  | { kind: "reauthenticate" }
  | { kind: "submitMfa"; accountContextId: string; mfaSerial: string }
  | { kind: "editCredentials" }
  | { kind: "addAccount" }
  | { kind: "removeAccount" }
  | { kind: "refreshAccounts" }
  | { kind: "none" };

export interface ErrorPresentation {
  title: string;
  detail: string;
  action: ErrorAction;
  severity: "error" | "warning";
  message: string;
}

export function actionLabel(action: ErrorAction): string | null {
  switch (action.kind) {
    case "retry":
      return "Try again";
    case "connect":
      return "Connect";
    case "reauthenticate":
      return "Re-authenticate";
    case "submitMfa":
      return "Enter MFA code";
    case "editCredentials":
      return "Edit credentials";
    case "addAccount":
      return "Add account";
    case "removeAccount":
      return "Remove account";
    case "refreshAccounts":
      return "Refresh accounts";
    case "none":
      return null;
  }
}

export function pathRejectionText(reason: string, key: string): string {
  const k = displayText(key, 120);
  switch (reason) {
    case "Traversal":
      return `The key “${k}” would escape the folder you picked (it contains “..”). Nothing was written.`;
    case "Absolute":
      return `The key “${k}” looks like an absolute path. Nothing was written.`;
    case "ReservedName":
      return `“${k}” is a name this operating system reserves (such as CON or NUL). Nothing was written.`;
    case "InvalidCharacter":
      return `“${k}” contains characters this operating system does not allow in a file name. Nothing was written.`;
    case "TooLong":
      return `The local path for “${k}” would be too long for this operating system. Try a destination folder closer to the drive root.`;
    case "Empty":
      return `The key “${k}” has no usable file name. Nothing was written.`;
    case "OutsideGrant":
      return `The target for “${k}” is outside the folder you picked. Nothing was written.`;
    case "ReservedLocation":
      return `Quorvane cannot sync “${k}”, so nothing was changed. A sync job cannot cover a whole drive, Quorvane's own files, or a folder another job is already syncing. Pick a folder inside your own documents instead.`;
    default:
      return `The local path for this object was refused (${displayText(reason, 60)}). Nothing was written.`;
  }
}

const NONE: ErrorAction = { kind: "none" };
const RETRY: ErrorAction = { kind: "retry" };

function field(error: CoreError, name: string, max: number): string {
  return displayText(errorField(error, name) ?? "", max);
}

export function describeError(error: CoreError, context: ErrorContext = {}): ErrorPresentation {
  const message = typeof error.message === "string" ? error.message : "";
  const label = context.accountLabel ?? null;
  const forAccount = label ? ` for ${label}` : "";
  const row = (
    title: string,
    detail: string,
    action: ErrorAction = NONE,
    severity: "error" | "warning" = "error",
  ): ErrorPresentation => ({ title, detail, action, severity, message });

  switch (error.kind) {
    case "AccessDenied":
      return row(
        "Access denied",
        `The credentials${forAccount} are not allowed to do this. Ask an administrator to grant the matching S3 permission, then try again.`,
      );
    case "ExpiredToken": {
      const status = context.accountStatus ?? null;
      const name = label ?? "this account";
      if (status === "Disconnected" && context.accountLastConnectedAt === null) {
        return row(
          "Not connected yet",
          `Quorvane has never connected to ${name}, so it holds no credentials to browse with. Connect to continue.`,
          { kind: "connect" },
        );
      }
      if (status === "Disconnected") {
        return row(
          "Not connected",
          `Quorvane isn't connected to ${name} in this session. Connect to continue.`,
          { kind: "connect" },
        );
      }
      // The last connect failed (a stalled or refused network, say): the account holds no
      // credentials at all, so nothing has expired; connecting again is what helps.
      if (status === "Error") {
        return row(
          "Not connected",
          `Quorvane's last attempt to connect to ${name} did not succeed, so it holds no credentials to browse with. Connect to try again.`,
          { kind: "connect" },
        );
      }
      if (status === "NeedsInteraction") {
        return row(
          "Sign-in needs you",
          `The credentials${forAccount} cannot be renewed on their own — they need a one-time code or a sign-in you have to complete. Re-authenticate to carry on.`,
          { kind: "reauthenticate" },
        );
      }
      // An access key is not temporary: it is never told about a session that expired.
      if (context.accountSource === "AccessKey") {
        if (status === "Expired") {
          return row(
            "Access key refused as expired",
            `AWS answered that the credentials${forAccount} have expired. An access key does not expire on its own: check that it is still active, or enter a new one.`,
            { kind: "editCredentials" },
          );
        }
        return row("Not connected", `Quorvane isn't connected to ${name} right now. Connect to continue.`, {
          kind: "connect",
        });
      }
      return row(
        "Session expired",
        `The temporary credentials${forAccount} have expired. Re-authenticate to carry on.`,
        { kind: "reauthenticate" },
      );
    }
    case "InvalidToken":
      // An account that reads its credentials from the environment has no access key here to
      // edit: what failed is what the environment held, or that it held none.
      if (context.accountSource === "Environment") {
        return row(
          "No usable credentials in the environment",
          `This account${label ? ` (${label})` : ""} takes its credentials from the variables Quorvane was started with (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or AWS_PROFILE): none were found there, or AWS did not accept them. Set them, then start Quorvane again.`,
          RETRY,
        );
      }
      return row(
        "Credentials not recognised",
        `AWS rejected the access key${forAccount}. Check the key is still active, or enter a new one.`,
        { kind: "editCredentials" },
      );
    case "SignatureDoesNotMatch":
      return row(
        "Signature does not match",
        `Either the secret access key${forAccount} is wrong, or this computer's clock is out of sync with AWS. Check the clock first, then re-enter the secret key.`,
        { kind: "editCredentials" },
      );
    case "MfaRequired":
      return row(
        "Multi-factor code required",
        `Enter the current code from your MFA device (${field(error, "mfaSerial", 120)}).`,
        {
          kind: "submitMfa",
          accountContextId: errorField(error, "accountContextId") ?? "",
          mfaSerial: errorField(error, "mfaSerial") ?? "",
        },
        "warning",
      );
    case "AccountMismatch": {
      const expected = field(error, "expectedAccountId", 24);
      const actual = field(error, "actualAccountId", 24);
      return row(
        "Account mismatch — permanently disconnected",
        `These credentials now resolve to AWS account ${actual}, but this account is pinned to ${expected}. Quorvane disabled it rather than act on the wrong account, and reconnecting will fail the same way. Remove it, then add it again for ${expected}.`,
        { kind: "removeAccount" },
        "warning",
      );
    }
    case "CredentialStoreUnavailable":
      return row(
        "Could not use the credential store",
        "Quorvane could not use this computer's credential store (macOS Keychain, Windows Credential Manager or a Secret Service provider), which is where account credentials are kept. Check it is installed and unlocked, then try again.",
        NONE,
        "warning",
      );
    case "UnknownAccountContext":
      return row(
        "Account no longer available",
        "This account is not configured any more — it was removed, or this window was holding an id from an earlier run. Quorvane refreshed the account list and cleared the selection rather than run the request under a different account. Pick another account, or add this one again.",
        { kind: "addAccount" },
      );
    case "NoSuchBucket":
      return row(
        "Bucket not found",
        `The bucket “${field(error, "bucket", 120)}” does not exist, or is not visible${forAccount}. It may belong to a different account or region.`,
        { kind: "refreshAccounts" },
      );
    case "NoSuchKey": {
      const key = field(error, "key", 120);
      const bucket = field(error, "bucket", 120);
      const marker = context.hiddenByDeleteMarker;
      if (!marker) {
        return row(
          "Object not found",
          `“${key}” is no longer in ${bucket}. Somebody may have deleted it; refresh to see the current contents.`,
          RETRY,
        );
      }
      if (marker.restorable) {
        return row(
          "Object deleted",
          `“${key}” was deleted from ${bucket}. Earlier versions are listed below; deleting the delete marker restores it.`,
        );
      }
      return row(
        "Object deleted",
        `“${key}” was deleted from ${bucket}. Only the delete marker is left below — every version under it has been permanently deleted, so there is nothing to restore.`,
      );
    }
    case "RegionRedirect": {
      const bucket = field(error, "bucket", 120);
      const region = errorField(error, "region");
      if (region) {
        const shown = displayText(region);
        return row(
          "Bucket is in another region",
          `“${bucket}” lives in ${shown}. Add this account again with ${shown} as its region to browse the bucket.`,
        );
      }
      return row(
        "Bucket is in another region",
        `“${bucket}” is in a different region from this account. Add the account again with the bucket's region.`,
      );
    }
    case "Throttled": {
      const after = error["retryAfterMs"];
      if (typeof after === "number" && Number.isFinite(after)) {
        const seconds = Math.max(1, Math.round(after / 1000));
        return row(
          "AWS is rate-limiting these requests",
          `AWS asked us to slow down. Try again in about ${seconds} s.`,
          RETRY,
        );
      }
      return row(
        "AWS is rate-limiting these requests",
        "AWS asked us to slow down. Quorvane already backed off — try again in a moment.",
        RETRY,
      );
    }
    case "Network":
      return row(
        "Cannot reach AWS",
        "The request timed out or the connection failed. Check your internet connection or VPN, then try again.",
        RETRY,
      );
    case "PathRejected": {
      const reason = errorField(error, "reason") ?? "";
      const detail = pathRejectionText(reason, errorField(error, "key") ?? "");
      const title = reason === "ReservedLocation" ? "That folder cannot be synced" : "Unsafe file name — nothing written";
      return row(title, detail, NONE, "warning");
    }
    case "Conflict":
      return row(
        "Target already exists",
        `“${field(error, "target", 120)}” already exists or changed while we worked on it. Choose how to resolve it, or retry.`,
        RETRY,
        "warning",
      );
    case "Cancelled":
      return row("Cancelled", "This operation was cancelled.", NONE, "warning");
    case "InvalidInput": {
      const name = errorField(error, "field") ?? "";
      if (name === "transferIds") {
        return row(
          "Those transfers changed",
          "The transfers waiting for a decision are no longer the ones the confirmation listed, so nothing was changed. Open the prompt again to review the new list.",
        );
      }
      if (name === "deletePlanId") {
        return row(
          "That confirmation expired",
          "The delete was confirmed too long ago, or it has already run, so Quorvane did not delete anything. Select the objects again to start over.",
        );
      }
      if (name === "selection") {
        return row(
          "Too much in one delete",
          "This selection holds more objects than one delete can cover, so nothing was deleted. Narrow it — delete a folder at a time — and try again.",
        );
      }
      if (name === "sourceAccountContextId" && context.fieldLabels?.[name] === undefined) {
        // An assume-role account whose source account cannot be used for it (what was refused
        // is in the message below).
        return row(
          "Its source account cannot be used",
          `This account${label ? ` (${label})` : ""} assumes a role with the credentials of another account, and that account cannot be used for it. Remove this account and add it again with another source.`,
        );
      }
      const shown = context.fieldLabels?.[name] ?? name;
      return row("That value will not work", `Check “${displayText(shown, 60)}” and try again.`);
    }
    case "NotImplemented":
      return row(
        "Not available in this build",
        `“${field(error, "command", 80)}” is part of the IPC contract but is not implemented yet.`,
        NONE,
        "warning",
      );
    case "UpdateVerificationFailed":
      return row(
        "Update refused",
        "The update could not be verified and was not installed. Quorvane only installs builds signed with its own key, so a bad signature, a tampered download or a downgrade is refused outright. Nothing was changed on this computer. Do not retry — download a fresh copy from the Quorvane site instead.",
        NONE,
        "warning",
      );
    case "UpdateUnavailable": {
      const reason = errorField(error, "reason");
      if (reason === "PackageManaged") {
        return row(
          "Updates are managed by your package manager",
          "This copy of Quorvane was installed from a system package, so it does not update itself and made no network request. Use your package manager to install a newer version.",
          NONE,
          "warning",
        );
      }
      if (reason === "NoUpdateKey") {
        return row(
          "This copy does not update itself",
          "It was built without the key that verifies updates, so it asks for none and made no network request.",
          NONE,
          "warning",
        );
      }
      if (reason === "CheckFailed") {
        return row(
          "Update check could not finish",
          "Quorvane could not reach the download site, or there is no build published for this platform yet. Your installed version is unchanged; it will try again later.",
          RETRY,
        );
      }
      return row(
        "No update available",
        `Quorvane is not offering an update (${displayText(reason ?? "", 60)}). Your installed version is unchanged.`,
      );
    }
    case "BrowserUnavailable":
      return row(
        "No web browser available",
        "Quorvane could not open a web browser on this computer. Copy the address below and open it on a device that has one.",
        NONE,
        "warning",
      );
    case "Internal":
      return row(
        "Something went wrong",
        "Quorvane hit an unexpected problem. The details are in the app log (with secrets redacted).",
        RETRY,
      );
    default:
      return row("Something went wrong", "Quorvane received an error it does not recognise.");
  }
}
