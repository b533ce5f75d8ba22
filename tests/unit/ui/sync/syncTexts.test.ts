import { describe, expect, test } from "vitest";
import {
  bucketEnd,
  fullJobLabel,
  heldBackText,
  intervalText,
  metaLine,
  stateLabel,
  syncSummary,
} from "../../../../ui/src/sync/syncTexts";
import { job, status } from "./fixtures";

describe("sync texts", () => {
  test.each([
    [30, "Every 1 minute"],
    [60, "Every 1 minute"],
    [90, "Every 2 minutes"],
    [300, "Every 5 minutes"],
    [3540, "Every 59 minutes"],
    [3600, "Every 1 hour"],
    [3660, "Every 1 hour 1 minute"],
    [5400, "Every 1 hour 30 minutes"],
    [7200, "Every 2 hours"],
    [86400, "Every 24 hours"],
  ])("%i seconds read as “%s”", (secs, text) => {
    expect(intervalText(secs)).toBe(text);
  });

  test.each([
    [{ state: "Waiting", waitingReason: "AccountNotConnected" }, "Waiting — account not connected"],
    [{ state: "Waiting", waitingReason: "FolderUnavailable" }, "Waiting — folder unavailable"],
    [{ state: "Waiting", waitingReason: "Backoff" }, "Waiting — retrying after a problem"],
    [{ state: "Waiting", waitingReason: null }, "Waiting"],
    [{ state: "Transferring", waitingReason: null }, "Transferring"],
  ] as const)("state %o reads “%s”", (s, text) => {
    expect(stateLabel(s)).toBe(text);
  });

  test("a job whose account was removed names that in its lines and its label", () => {
    const j = job(1, { prefix: "reports/", direction: "Upload", intervalSecs: 5400, enabled: false });
    expect(bucketEnd(j)).toBe("bucket-1/reports/");
    expect(metaLine(j, null)).toBe("Account no longer configured · Upload · Every 1 hour 30 minutes · off");
    expect(fullJobLabel(j, null)).toBe(
      "Account no longer configured · /home/me/folder-1 → bucket-1/reports/ — Upload, every 1 hour 30 minutes, Disabled",
    );
  });

  // The same order of precedence as the tray's status line.
  test.each([
    [[], "No sync jobs"],
    [[{ enabled: false, state: "Disabled" }], "No sync jobs"],
    [[{ enabled: true, state: "Idle" }, { enabled: false, state: "Disabled" }], "Idle"],
    [[{ enabled: true, state: "Waiting" }, { enabled: true, state: "Idle" }], "1 waiting"],
    [[{ enabled: true, state: "Scanning" }, { enabled: true, state: "Transferring" }, { enabled: true, state: "Waiting" }], "Syncing 2"],
    [[{ enabled: true, state: "Error" }, { enabled: true, state: "Scanning" }], "1 needs attention"],
  ] as const)("the summary of %o is “%s”", (jobs, text) => {
    expect(syncSummary(jobs.map((j, i) => ({ enabled: j.enabled, status: status(`s${i}`, { state: j.state }) })))).toBe(text);
  });

  const heldBack = {
    kind: "PathRejected" as const,
    key: "/media/usb/photos",
    reason: "FolderUnavailable",
    message: "photos is held back: its drive is not connected. The rest of the folder is synced.",
  };
  test.each([
    ["an idle cycle that held a tree back", { state: "Idle", waitingReason: null, lastError: heldBack }, heldBack.message],
    ["an idle cycle with nothing held back", { state: "Idle", waitingReason: null, lastError: null }, null],
    ["a waiting job (its own notice says it)", { state: "Waiting", waitingReason: "FolderUnavailable", lastError: heldBack }, null],
    ["a failed job (its error notice says it)", { state: "Error", waitingReason: null, lastError: heldBack }, null],
    [
      "another error kind",
      { state: "Idle", waitingReason: null, lastError: { kind: "Network", message: "The network is down." } },
      null,
    ],
  ] as const)("%s: held-back text %o", (_name, s, text) => {
    expect(heldBackText(s as never)).toBe(text);
  });
});

