import type { AddAccountTab } from "../accounts/addAccountForm";
import type { AccountSummary, FileGrant } from "../ipc/types";
import type { PaneId } from "../panes/splitView";

// The one open dialog of the shell.
export type ShellDialog =
  | { kind: "none" }
  | { kind: "addAccount"; initialTab?: AddAccountTab }
  | { kind: "mfa"; accountContextId: string; mfaSerial: string }
  | { kind: "removeAccount"; account: AccountSummary }
  | { kind: "locations"; accountContextId: string; mode: "list" | "add" }
  | { kind: "confirmDownload"; paneId: PaneId; targets: unknown; destinationPath: string; grantId: string }
  | { kind: "confirmUpload"; paneId: PaneId; sources: FileGrant[] }
  | { kind: "conflict"; transferId: string }
  | { kind: "presign"; paneId: PaneId; bucket: string; key: string }
  | { kind: "settings" }
  | { kind: "restartForUpdate" };

export const NO_DIALOG: ShellDialog = { kind: "none" };

// The pane a dialog belongs to, or null for the window's own dialogs.
export function dialogPane(dialog: ShellDialog): PaneId | null {
  switch (dialog.kind) {
    case "presign":
    case "confirmDownload":
    case "confirmUpload":
      return dialog.paneId;
    default:
      return null;
  }
}
