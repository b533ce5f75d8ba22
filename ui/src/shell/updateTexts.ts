// The words of the update flow: the settings dialog's status sentence, the banner's lines and
// the restart dialog's warning. Pure functions of the updater state.

import { displayText } from "../format/displayText";
import { formatBytes, formatCount, formatDateTime } from "../format/numbers";
import type { UpdaterState } from "./updaterState";

const v40 = (version: string) => displayText(version, 40);

export function updateStatusSentence(state: UpdaterState, updateChecksOn: boolean): string {
  const lastChecked = state.lastCheckedAt !== null ? ` Last checked ${formatDateTime(state.lastCheckedAt)}.` : "";
  const install = state.install;
  if (state.status === "packageManaged") {
    return "Updates are managed by your package manager. This copy of Quorvane was installed from a system package, so it does not update itself.";
  }
  if (state.status === "noUpdateKey") {
    return "This copy of Quorvane does not update itself: it was built without the key that verifies updates.";
  }
  if (!updateChecksOn) return "Automatic update checks are off.";
  if (state.status === "checking") return "Checking for updates…";
  if (install.kind === "running") return `Installing Quorvane ${v40(install.version)}…`;
  if (install.kind === "ready") return `Quorvane ${v40(install.version)} is installed. Restart to start using it.`;
  if (install.kind === "failed") return `Quorvane ${v40(install.version)} was not installed.`;
  if (state.available) return `Quorvane ${v40(state.available.version)} is available.${lastChecked}`;
  if (state.status === "upToDate") return `Quorvane is up to date.${lastChecked}`;
  if (state.status === "disabled") return "The app reports that update checks are off.";
  if (state.lastCheckedAt === null) return "No check has run yet in this session.";
  // A failed check found nothing out: its failure, shown below, says what happened.
  return state.checkError !== null ? `The last check did not finish.${lastChecked}` : `No update found.${lastChecked}`;
}

export function updateAnnouncement(state: UpdaterState, visible: boolean): string {
  if (!visible || !state.available) return "";
  const version = v40(state.available.version);
  const install = state.install;
  switch (install.kind) {
    case "none":
      return `Quorvane ${version} is available.`;
    case "running":
      if (install.step === "verified") return "The update was verified. Installing it now.";
      if (install.step === "installing") return "Installing the update.";
      return `Downloading Quorvane ${version}.`;
    case "ready":
      return `Quorvane ${version} is installed. Restart to finish.`;
    case "failed":
      return "The update was not installed.";
  }
}

export function bannerTitle(state: UpdaterState): string {
  switch (state.install.kind) {
    case "none":
      return "Update available";
    case "running":
      return "Installing update";
    case "ready":
      return "Update ready";
    case "failed":
      return "Update not installed";
  }
}

export function bannerFirstLine(state: UpdaterState): string {
  const offered = state.available;
  const version = v40(offered?.version ?? (state.install.kind !== "none" ? state.install.version : ""));
  switch (state.install.kind) {
    case "none": {
      const published =
        offered && offered.publishedAt !== null
          ? `Quorvane ${version}, published ${formatDateTime(offered.publishedAt)}.`
          : `Quorvane ${version}.`;
      return state.currentVersion !== null ? `${published} You have ${v40(state.currentVersion)}.` : published;
    }
    case "running":
      return `Quorvane ${version}.`;
    case "ready":
      return `Quorvane ${version} is installed. Restart to start using it.`;
    case "failed":
      return `Quorvane ${version} was not installed.`;
  }
}

export function progressLine(state: UpdaterState): string {
  const install = state.install;
  if (install.kind !== "running") return "";
  switch (install.step) {
    case "starting":
      return "Starting the download…";
    case "downloading":
      return install.contentLength === null
        ? `Downloading… ${formatBytes(install.downloaded)}`
        : `Downloading… ${formatBytes(install.downloaded)} of ${formatBytes(install.contentLength)}`;
    case "verified":
      return "Signature verified. Preparing to install…";
    case "installing":
      return "Installing…";
  }
}

export function activeTransfersWarning(count: number): string {
  return count === 1
    ? "1 transfer is still in progress. Restarting now cancels it."
    : `${formatCount(count)} transfers are still in progress. Restarting now cancels them.`;
}
