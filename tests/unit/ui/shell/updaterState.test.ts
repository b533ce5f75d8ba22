import { describe, expect, test } from "vitest";
import {
  initialUpdaterState,
  installMayStart,
  isBannerVisible,
  prepareReleaseNotes,
  updaterReducer,
  type UpdaterAction,
  type UpdaterState,
} from "../../../../ui/src/shell/updaterState";
import { updateStatusSentence, bannerFirstLine, progressLine, updateAnnouncement, activeTransfersWarning } from "../../../../ui/src/shell/updateTexts";
import { escapeHiddenKeepingLines } from "../../../../ui/src/format/displayText";

const offer = (version: string, extra: object = {}) =>
  ({ version, notes: null, publishedAt: null, requiresKeychainReauth: false, ...extra }) as const;
const available = (version: string): UpdaterAction => ({
  type: "checkResult",
  at: 1000,
  result: { state: "Available", currentVersion: "0.4.1", update: offer(version) },
});
const run = (actions: UpdaterAction[], from: UpdaterState = initialUpdaterState) => actions.reduce(updaterReducer, from);
const pm = { kind: "UpdateUnavailable", reason: "PackageManaged", message: "pm" } as const;
const verify = { kind: "UpdateVerificationFailed", message: "bad" } as const;
const net = { kind: "Network", message: "down" } as const;

describe("updater transitions", () => {
  test.each<[string, UpdaterAction[], Partial<UpdaterState> & { installKind?: string }]>([
    ["a check starts", [{ type: "checkStarted" }], { status: "checking", checkError: null }],
    ["up to date", [{ type: "checkStarted" }, { type: "checkResult", at: 5, result: { state: "UpToDate", currentVersion: "0.4.1" } }], { status: "upToDate", currentVersion: "0.4.1", lastCheckedAt: 5, installKind: "none" }],
    ["disabled answer", [{ type: "checkResult", at: 5, result: { state: "Disabled" } }], { status: "disabled", available: null, lastCheckedAt: 5 }],
    ["offered", [available("0.5.0")], { status: "available", currentVersion: "0.4.1", bannerHidden: false }],
    ["failure with nothing known", [{ type: "checkFailed", error: net, at: 9 }], { status: "idle", checkError: net, lastCheckedAt: 9 }],
    ["failure after an offer keeps it", [available("0.5.0"), { type: "checkFailed", error: net, at: 9 }], { status: "available", checkError: net }],
    ["package-managed check", [available("0.5.0"), { type: "checkFailed", error: pm, at: 9 }], { status: "packageManaged", available: null, currentVersion: "0.4.1", lastCheckedAt: 9, checkError: null }],
    ["checks turned off", [available("0.5.0"), { type: "checksDisabled" }], { status: "disabled", available: null, currentVersion: "0.4.1" }],
    ["checks turned off while installing", [available("0.5.0"), { type: "installStarted" }, { type: "checksDisabled" }], { status: "disabled", installKind: "running" }],
    ["install ignored without an offer", [{ type: "installStarted" }], { installKind: "none" }],
    ["install done", [available("0.5.0"), { type: "installStarted" }, { type: "installDone" }], { installKind: "ready" }],
    ["done ignored when not running", [{ type: "installDone" }], { installKind: "none" }],
    ["install fails", [available("0.5.0"), { type: "installStarted" }, { type: "installFailed", version: "0.5.0", error: net }], { installKind: "failed", status: "available" }],
    ["package-managed install", [available("0.5.0"), { type: "installStarted" }, { type: "installFailed", version: "0.5.0", error: pm }], { installKind: "failed", status: "packageManaged" }],
    ["later hides", [available("0.5.0"), { type: "dismiss" }], { bannerHidden: true, dismissedVersion: "0.5.0" }],
    ["later, same version again stays hidden", [available("0.5.0"), { type: "dismiss" }, available("0.5.0")], { bannerHidden: true }],
    ["later, new version shows", [available("0.5.0"), { type: "dismiss" }, available("0.6.0")], { bannerHidden: false, dismissedVersion: "0.5.0" }],
    ["up to date clears the dismissal", [available("0.5.0"), { type: "dismiss" }, { type: "checkResult", at: 2, result: { state: "UpToDate", currentVersion: "0.5.0" } }], { bannerHidden: false, dismissedVersion: null }],
    ["relaunch fails", [{ type: "relaunchFailed", error: net }], { relaunchError: net }],
  ])("%s", (_name, actions, expected) => {
    const s = run(actions);
    const { installKind, ...fields } = expected;
    expect(s).toMatchObject(fields);
    if (installKind) expect(s.install.kind).toBe(installKind);
  });

  test("install events move the steps while running, and only then", () => {
    let s = run([available("0.5.0"), { type: "installStarted" }]);
    expect(s.install).toEqual({ kind: "running", version: "0.5.0", step: "starting", downloaded: 0, contentLength: null });
    s = run(
      [
        { type: "installEvent", event: { event: "Started", contentLength: 100 } },
        { type: "installEvent", event: { event: "Progress", downloaded: 40 } },
      ],
      s,
    );
    expect(s.install).toMatchObject({ step: "downloading", downloaded: 40, contentLength: 100 });
    expect(progressLine(s)).toBe("Downloading… 40 B of 100 B");
    s = run([{ type: "installEvent", event: { event: "Verified" } }], s);
    expect(progressLine(s)).toBe("Signature verified. Preparing to install…");
    s = run([{ type: "installEvent", event: { event: "Installing" } }], s);
    expect(s.install).toMatchObject({ step: "installing" });
    expect(run([{ type: "installEvent", event: { event: "Verified" } }]).install.kind).toBe("none");
  });

  test("an unknown content length gives a line without a total", () => {
    const s = run([available("0.5.0"), { type: "installStarted" }, { type: "installEvent", event: { event: "Progress", downloaded: 1500 } }]);
    expect(progressLine(s)).toBe("Downloading… 1.5 kB");
  });

  test("a check offering the installed version keeps the install record", () => {
    const ready = run([available("0.5.0"), { type: "installStarted" }, { type: "installDone" }]);
    expect(run([available("0.5.0")], ready).install.kind).toBe("ready");
    expect(run([available("0.6.0")], ready).install.kind).toBe("none");
  });

  test.each([
    [{ kind: "none" } as const, true],
    [{ kind: "failed", version: "1", error: net } as const, true],
    [{ kind: "failed", version: "1", error: verify } as const, false],
    [{ kind: "failed", version: "1", error: pm } as const, false],
    [{ kind: "ready", version: "1" } as const, false],
  ])("installMayStart(%j) = %s", (install, expected) => {
    expect(installMayStart(install)).toBe(expected);
  });

  test("the banner shows for an offer or an install and not after Later", () => {
    expect(isBannerVisible(initialUpdaterState)).toBe(false);
    expect(isBannerVisible(run([available("0.5.0")]))).toBe(true);
    expect(isBannerVisible(run([available("0.5.0"), { type: "dismiss" }]))).toBe(false);
  });
});

describe("update texts", () => {
  test.each<[string, UpdaterAction[], boolean, string]>([
    ["no check yet", [], true, "No check has run yet in this session."],
    ["checks off", [available("0.5.0")], false, "Automatic update checks are off."],
    ["checking", [{ type: "checkStarted" }], true, "Checking for updates…"],
    ["offered", [available("0.5.0")], true, "Quorvane 0.5.0 is available. Last checked "],
    ["up to date", [{ type: "checkResult", at: 5, result: { state: "UpToDate", currentVersion: "0.4.1" } }], true, "Quorvane is up to date. Last checked "],
    ["running", [available("0.5.0"), { type: "installStarted" }], true, "Installing Quorvane 0.5.0…"],
    ["ready", [available("0.5.0"), { type: "installStarted" }, { type: "installDone" }], true, "Quorvane 0.5.0 is installed. Restart to start using it."],
    ["failed", [available("0.5.0"), { type: "installStarted" }, { type: "installFailed", version: "0.5.0", error: net }], true, "Quorvane 0.5.0 was not installed."],
    ["package managed", [{ type: "checkFailed", error: pm, at: 1 }], false, "Updates are managed by your package manager."],
    ["backend says off", [{ type: "checkResult", at: 5, result: { state: "Disabled" } }], true, "The app reports that update checks are off."],
    ["failed check, nothing known: no claim that nothing was found", [{ type: "checkFailed", error: net, at: 1 }], true, "The last check did not finish. Last checked "],
  ])("status sentence: %s", (_name, actions, on, start) => {
    expect(updateStatusSentence(run(actions), on).startsWith(start)).toBe(true);
  });

  test("banner lines", () => {
    const s = run([available("0.5.0")]);
    expect(bannerFirstLine(s)).toBe("Quorvane 0.5.0. You have 0.4.1.");
    expect(updateAnnouncement(s, true)).toBe("Quorvane 0.5.0 is available.");
    expect(updateAnnouncement(s, false)).toBe("");
    const withDate = run([{ type: "checkResult", at: 1, result: { state: "Available", currentVersion: "0.4.1", update: offer("0.5.0", { publishedAt: 0 }) } }]);
    expect(bannerFirstLine(withDate)).toMatch(/^Quorvane 0\.5\.0, published .+\. You have 0\.4\.1\.$/);
    expect(activeTransfersWarning(1)).toBe("1 transfer is still in progress. Restarting now cancels it.");
    expect(activeTransfersWarning(3)).toBe("3 transfers are still in progress. Restarting now cancels them.");
  });

  test.each([
    ["none", null, null],
    ["only white space", " \r\n \t", null],
    ["line endings", "a\r\nb\rc", "a\nb\nc"],
    ["hidden characters escaped, tabs kept", " x\u202E\ty ", "x\\u202E\ty"],
    ["exactly 40 lines", Array.from({ length: 40 }, (_, i) => `l${i}`).join("\n"), Array.from({ length: 40 }, (_, i) => `l${i}`).join("\n")],
    ["41 lines", Array.from({ length: 41 }, (_, i) => `l${i}`).join("\n"), Array.from({ length: 40 }, (_, i) => `l${i}`).join("\n") + "\n…"],
    ["long text", "y".repeat(2500), "y".repeat(2000) + "\n…"],
  ])("release notes: %s", (_name, notes, expected) => {
    expect(prepareReleaseNotes(notes, escapeHiddenKeepingLines)).toBe(expected);
  });
});
