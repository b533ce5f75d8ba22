import { describe, expect, test } from "vitest";
import { describeError, actionLabel, pathRejectionText, type ErrorContext } from "../../../../ui/src/components/describeError";
import type { CoreError } from "../../../../ui/src/ipc/errors";

const label = "Work (123456789012) · eu-west-1";

// [name, error, context, title, detail fragment, action kind, severity]
const rows: [string, CoreError, ErrorContext, string, string, string, "error" | "warning"][] = [
  ["access denied with account", { kind: "AccessDenied", message: "m" }, { accountLabel: label }, "Access denied", `The credentials for ${label} are not allowed`, "none", "error"],
  ["expired, never connected", { kind: "ExpiredToken" }, { accountLabel: label, accountStatus: "Disconnected", accountLastConnectedAt: null }, "Not connected yet", `never connected to ${label},`, "connect", "error"],
  ["expired, disconnected, last connection not given", { kind: "ExpiredToken" }, { accountStatus: "Disconnected" }, "Not connected", "isn't connected to this account in this session", "connect", "error"],
  ["expired, needs interaction", { kind: "ExpiredToken" }, { accountStatus: "NeedsInteraction" }, "Sign-in needs you", "The credentials cannot be renewed", "reauthenticate", "error"],
  ["expired without context", { kind: "ExpiredToken" }, {}, "Session expired", "The temporary credentials have expired.", "reauthenticate", "error"],
  ["expired after a failed connect", { kind: "ExpiredToken" }, { accountLabel: label, accountStatus: "Error", accountSource: "AccessKey" }, "Not connected", `last attempt to connect to ${label} did not succeed`, "connect", "error"],
  ["expired after a failed connect of a role", { kind: "ExpiredToken" }, { accountStatus: "Error", accountSource: "AssumeRole" }, "Not connected", "last attempt to connect to this account did not succeed", "connect", "error"],
  ["expired for a connected access-key account", { kind: "ExpiredToken" }, { accountLabel: label, accountStatus: "Connected", accountSource: "AccessKey" }, "Not connected", `isn't connected to ${label} right now`, "connect", "error"],
  ["expired for an access-key account of unknown status", { kind: "ExpiredToken" }, { accountSource: "AccessKey" }, "Not connected", "isn't connected to this account right now", "connect", "error"],
  ["an access key refused as expired", { kind: "ExpiredToken" }, { accountStatus: "Expired", accountSource: "AccessKey" }, "Access key refused as expired", "An access key does not expire on its own", "editCredentials", "error"],
  ["expired role session", { kind: "ExpiredToken" }, { accountLabel: label, accountStatus: "Expired", accountSource: "AssumeRole" }, "Session expired", `The temporary credentials for ${label} have expired.`, "reauthenticate", "error"],
  ["expired sign-in session, connected", { kind: "ExpiredToken" }, { accountStatus: "Connected", accountSource: "Sso" }, "Session expired", "The temporary credentials have expired.", "reauthenticate", "error"],
  ["invalid token", { kind: "InvalidToken" }, {}, "Credentials not recognised", "AWS rejected the access key.", "editCredentials", "error"],
  ["no credentials in the environment", { kind: "InvalidToken", message: "No credentials were found in the environment." }, { accountSource: "Environment", accountLabel: "Env" }, "No usable credentials in the environment", "This account (Env) takes its credentials from the variables Quorvane was started with", "retry", "error"],
  ["a key refused for an access-key account", { kind: "InvalidToken" }, { accountSource: "AccessKey" }, "Credentials not recognised", "AWS rejected the access key.", "editCredentials", "error"],
  ["a source account that cannot be used", { kind: "InvalidInput", field: "sourceAccountContextId", message: "This account assumes a role through an account that uses a custom S3 endpoint." }, { accountSource: "AssumeRole" }, "Its source account cannot be used", "assumes a role with the credentials of another account", "none", "error"],
  ["the source field in the form names its label", { kind: "InvalidInput", field: "sourceAccountContextId" }, { fieldLabels: { sourceAccountContextId: "Credentials to assume from" } }, "That value will not work", "Check “Credentials to assume from” and try again.", "none", "error"],
  ["signature", { kind: "SignatureDoesNotMatch" }, { accountLabel: label }, "Signature does not match", `secret access key for ${label} is wrong`, "editCredentials", "error"],
  ["mfa", { kind: "MfaRequired", accountContextId: "acc-9", mfaSerial: "arn:aws:iam::1:mfa/me" }, {}, "Multi-factor code required", "(arn:aws:iam::1:mfa/me).", "submitMfa", "warning"],
  ["mismatch", { kind: "AccountMismatch", expectedAccountId: "111111111111", actualAccountId: "222222222222" }, {}, "Account mismatch — permanently disconnected", "resolve to AWS account 222222222222, but this account is pinned to 111111111111.", "removeAccount", "warning"],
  ["credential store", { kind: "CredentialStoreUnavailable" }, {}, "Could not use the credential store", "Windows Credential Manager or a Secret Service provider", "none", "warning"],
  ["unknown account", { kind: "UnknownAccountContext", accountContextId: "x" }, {}, "Account no longer available", "not configured any more", "addAccount", "error"],
  ["no bucket", { kind: "NoSuchBucket", bucket: "photos" }, { accountLabel: label }, "Bucket not found", `The bucket “photos” does not exist, or is not visible for ${label}.`, "refreshAccounts", "error"],
  ["no key", { kind: "NoSuchKey", bucket: "b", key: "k" }, {}, "Object not found", "“k” is no longer in b.", "retry", "error"],
  ["no key, restorable", { kind: "NoSuchKey", bucket: "b", key: "k" }, { hiddenByDeleteMarker: { restorable: true } }, "Object deleted", "deleting the delete marker restores it", "none", "error"],
  ["no key, not restorable", { kind: "NoSuchKey", bucket: "b", key: "k" }, { hiddenByDeleteMarker: { restorable: false } }, "Object deleted", "nothing to restore", "none", "error"],
  ["redirect with region", { kind: "RegionRedirect", bucket: "b", region: "ap-south-1" }, {}, "Bucket is in another region", "“b” lives in ap-south-1. Add this account again with ap-south-1 as its region", "none", "error"],
  ["redirect without region", { kind: "RegionRedirect", bucket: "b", region: null }, {}, "Bucket is in another region", "is in a different region from this account", "none", "error"],
  ["throttled, no hint", { kind: "Throttled", retryAfterMs: null }, {}, "AWS is rate-limiting these requests", "already backed off", "retry", "error"],
  ["throttled 200 ms", { kind: "Throttled", retryAfterMs: 200 }, {}, "AWS is rate-limiting these requests", "Try again in about 1 s.", "retry", "error"],
  ["throttled 2600 ms", { kind: "Throttled", retryAfterMs: 2600 }, {}, "AWS is rate-limiting these requests", "Try again in about 3 s.", "retry", "error"],
  ["network", { kind: "Network" }, {}, "Cannot reach AWS", "VPN", "retry", "error"],
  ["path traversal", { kind: "PathRejected", key: "../x", reason: "Traversal" }, {}, "Unsafe file name — nothing written", "The key “../x” would escape", "none", "warning"],
  ["reserved location", { kind: "PathRejected", key: "/", reason: "ReservedLocation" }, {}, "That folder cannot be synced", "Quorvane cannot sync “/”", "none", "warning"],
  ["conflict", { kind: "Conflict", target: "a.txt" }, {}, "Target already exists", "“a.txt” already exists", "retry", "warning"],
  ["cancelled", { kind: "Cancelled" }, {}, "Cancelled", "This operation was cancelled.", "none", "warning"],
  ["transfers changed", { kind: "InvalidInput", field: "transferIds" }, {}, "Those transfers changed", "no longer the ones", "none", "error"],
  ["delete plan", { kind: "InvalidInput", field: "deletePlanId" }, {}, "That confirmation expired", "did not delete anything", "none", "error"],
  ["selection", { kind: "InvalidInput", field: "selection" }, {}, "Too much in one delete", "delete a folder at a time", "none", "error"],
  ["location field", { kind: "InvalidInput", field: "locations[2].bucket" }, {}, "That value will not work", "Check “locations[2].bucket” and try again.", "none", "error"],
  ["not implemented", { kind: "NotImplemented", command: "sync_jobs_list" }, {}, "Not available in this build", "“sync_jobs_list” is part of the IPC contract", "none", "warning"],
  ["verification", { kind: "UpdateVerificationFailed" }, {}, "Update refused", "Do not retry", "none", "warning"],
  ["package managed", { kind: "UpdateUnavailable", reason: "PackageManaged" }, {}, "Updates are managed by your package manager", "made no network request", "none", "warning"],
  ["no update key", { kind: "UpdateUnavailable", reason: "NoUpdateKey" }, {}, "This copy does not update itself", "made no network request", "none", "warning"],
  ["check failed", { kind: "UpdateUnavailable", reason: "CheckFailed" }, {}, "Update check could not finish", "it will try again later", "retry", "error"],
  ["other reason", { kind: "UpdateUnavailable", reason: "Gone" }, {}, "No update available", "(Gone).", "none", "error"],
  ["browser", { kind: "BrowserUnavailable" }, {}, "No web browser available", "Copy the address below", "none", "warning"],
  ["internal", { kind: "Internal", message: "boom" }, {}, "Something went wrong", "The details are in the app log", "retry", "error"],
];

describe("describeError", () => {
  test.each(rows)("%s", (_name, error, context, title, detail, action, severity) => {
    const p = describeError(error, context);
    expect(p.title).toBe(title);
    expect(p.detail).toContain(detail);
    expect(p.action.kind).toBe(action);
    expect(p.severity).toBe(severity);
  });

  test("the record's message is kept; none gives an empty message", () => {
    expect(describeError({ kind: "Network", message: "The request timed out." }).message).toBe("The request timed out.");
    expect(describeError({ kind: "Network" }).message).toBe("");
  });

  test("an MFA action carries the error's own account and device", () => {
    const p = describeError({ kind: "MfaRequired", accountContextId: "acc-err", mfaSerial: "dev" }, { accountLabel: "Pane account" });
    expect(p.action).toEqual({ kind: "submitMfa", accountContextId: "acc-err", mfaSerial: "dev" });
  });

  test("outside fields are escaped and cut", () => {
    const p = describeError({ kind: "NoSuchBucket", bucket: "b\u202E" + "x".repeat(200) });
    expect(p.detail).toContain("b\\u202E");
    expect(p.detail).toContain("…");
    expect(p.detail).not.toContain("\u202E");
  });

  test("an unrecognised kind", () => {
    // A record the client would have normalised; the presentation still copes.
    const p = describeError({ kind: "Mystery", message: "kept" } as unknown as CoreError);
    expect(p).toMatchObject({ title: "Something went wrong", detail: "Quorvane received an error it does not recognise.", message: "kept" });
  });

  test.each([
    ["Absolute", "looks like an absolute path"],
    ["ReservedName", "is a name this operating system reserves"],
    ["InvalidCharacter", "does not allow in a file name"],
    ["TooLong", "closer to the drive root"],
    ["Empty", "has no usable file name"],
    ["OutsideGrant", "is outside the folder you picked"],
    ["Weird", "was refused (Weird)"],
  ])("pathRejectionText %s", (reason, fragment) => {
    expect(pathRejectionText(reason, "k")).toContain(fragment);
  });

  test("action labels", () => {
    expect(actionLabel({ kind: "retry" })).toBe("Try again");
    expect(actionLabel({ kind: "submitMfa", accountContextId: "a", mfaSerial: "b" })).toBe("Enter MFA code");
    expect(actionLabel({ kind: "refreshAccounts" })).toBe("Refresh accounts");
    expect(actionLabel({ kind: "none" })).toBeNull();
  });
});
