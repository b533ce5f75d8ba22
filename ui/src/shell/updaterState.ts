// The page's side of self-updating as a pure state machine: every action gives a new state.

import { isPackageManaged, isWithoutUpdateKey, type CoreError } from "../ipc/errors";
import type { UpdateCheckResult, UpdateInfo, UpdateInstallEvent } from "../ipc/types";

// "noUpdateKey": this build cannot verify an update, so it neither checks nor installs.
export type UpdaterStatus =
  | "idle"
  | "checking"
  | "disabled"
  | "upToDate"
  | "available"
  | "packageManaged"
  | "noUpdateKey";

// The statuses of a copy that does not update itself: no timers, no checks, no installs.
export function updatesOff(status: UpdaterStatus): boolean {
  return status === "packageManaged" || status === "noUpdateKey";
}

export type InstallStep = "starting" | "downloading" | "verified" | "installing";

export type InstallRecord =
  | { kind: "none" }
  | { kind: "running"; version: string; step: InstallStep; downloaded: number; contentLength: number | null }
  | { kind: "ready"; version: string }
  | { kind: "failed"; version: string; error: CoreError };

export interface UpdaterState {
  status: UpdaterStatus;
  currentVersion: string | null;
  available: UpdateInfo | null;
  lastCheckedAt: number | null;
  checkError: CoreError | null;
  install: InstallRecord;
  dismissedVersion: string | null;
  bannerHidden: boolean;
  relaunchError: CoreError | null;
}

export const FIRST_CHECK_DELAY_MS = 1_500;
export const CHECK_INTERVAL_MS = 86_400_000;
export const PROGRESS_FLUSH_MS = 100;

export const initialUpdaterState: UpdaterState = {
  status: "idle",
  currentVersion: null,
  available: null,
  lastCheckedAt: null,
  checkError: null,
  install: { kind: "none" },
  dismissedVersion: null,
  bannerHidden: false,
  relaunchError: null,
};

export type UpdaterAction =
  | { type: "checkStarted" }
  | { type: "checkResult"; result: UpdateCheckResult; at: number }
  | { type: "checkFailed"; error: CoreError; at: number }
  | { type: "checksDisabled" }
  | { type: "installStarted" }
  | { type: "installEvent"; event: UpdateInstallEvent }
  | { type: "installDone" }
  | { type: "installFailed"; version: string; error: CoreError }
  | { type: "relaunchFailed"; error: CoreError }
  | { type: "dismiss" };

export function installMayStart(install: InstallRecord): boolean {
  if (install.kind === "none") return true;
  if (install.kind !== "failed") return false;
  return (
    install.error.kind !== "UpdateVerificationFailed" && !isPackageManaged(install.error) && !isWithoutUpdateKey(install.error)
  );
}

export function isInstallable(state: UpdaterState): boolean {
  return state.available !== null && installMayStart(state.install);
}

export function isBannerVisible(state: UpdaterState): boolean {
  return !state.bannerHidden && (state.available !== null || state.install.kind !== "none");
}

export function updaterReducer(state: UpdaterState, action: UpdaterAction): UpdaterState {
  switch (action.type) {
    case "checkStarted":
      return { ...state, status: "checking", checkError: null };
    case "checkResult": {
      const base = { ...state, lastCheckedAt: action.at, checkError: null };
      const r = action.result;
      if (r.state === "Disabled") return { ...base, status: "disabled", available: null };
      if (r.state === "UpToDate") {
        return {
          ...base,
          status: "upToDate",
          currentVersion: r.currentVersion,
          available: null,
          install: { kind: "none" },
          dismissedVersion: null,
          bannerHidden: false,
        };
      }
      const keepInstall = state.install.kind !== "none" && state.install.version === r.update.version;
      return {
        ...base,
        status: "available",
        currentVersion: r.currentVersion,
        available: r.update,
        install: keepInstall ? state.install : { kind: "none" },
        bannerHidden: r.update.version === state.dismissedVersion,
      };
    }
    case "checkFailed":
      if (isPackageManaged(action.error) || isWithoutUpdateKey(action.error)) {
        return {
          ...initialUpdaterState,
          status: isPackageManaged(action.error) ? "packageManaged" : "noUpdateKey",
          currentVersion: state.currentVersion,
          lastCheckedAt: action.at,
        };
      }
      return {
        ...state,
        status: state.available !== null ? "available" : "idle",
        lastCheckedAt: action.at,
        checkError: action.error,
      };
    case "checksDisabled":
      if (state.install.kind !== "none") return { ...state, status: "disabled" };
      if (updatesOff(state.status)) return state;
      return { ...initialUpdaterState, status: "disabled", currentVersion: state.currentVersion };
    case "installStarted":
      if (!isInstallable(state)) return state;
      return {
        ...state,
        bannerHidden: false,
        relaunchError: null,
        install: { kind: "running", version: state.available!.version, step: "starting", downloaded: 0, contentLength: null },
      };
    case "installEvent": {
      const install = state.install;
      if (install.kind !== "running") return state;
      const e = action.event;
      switch (e.event) {
        case "Started":
          return { ...state, install: { ...install, step: "downloading", contentLength: e.contentLength } };
        case "Progress":
          return { ...state, install: { ...install, step: "downloading", downloaded: e.downloaded } };
        case "Verified":
          return { ...state, install: { ...install, step: "verified" } };
        case "Installing":
          return { ...state, install: { ...install, step: "installing" } };
      }
      return state;
    }
    case "installDone":
      if (state.install.kind !== "running") return state;
      return { ...state, install: { kind: "ready", version: state.install.version } };
    case "installFailed":
      return {
        ...state,
        status: isPackageManaged(action.error) ? "packageManaged" : isWithoutUpdateKey(action.error) ? "noUpdateKey" : state.status,
        bannerHidden: false,
        install: { kind: "failed", version: action.version, error: action.error },
      };
    case "relaunchFailed":
      return { ...state, relaunchError: action.error };
    case "dismiss":
      return { ...state, bannerHidden: true, dismissedVersion: state.available?.version ?? state.dismissedVersion };
  }
}

// Release notes as the banner shows them, or null for none.
export function prepareReleaseNotes(notes: string | null | undefined, escape: (text: string) => string): string | null {
  if (!notes) return null;
  let text = escape(notes.replace(/\r\n?/g, "\n")).trim();
  if (text === "") return null;
  const lines = text.split("\n");
  if (lines.length > 40) text = lines.slice(0, 40).join("\n") + "\n…";
  if (text.length > 2000) text = text.slice(0, 2000) + "\n…";
  return text;
}
