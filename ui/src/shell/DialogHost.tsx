// The shell's one open dialog: settings, the restart for an update, adding an account, the MFA
// code, an account's locations, the removal of an account and a pane's shareable link. What a
// dialog changes beyond itself goes back to the shell through the callbacks.

import type { ErrorAction } from "../components/describeError";
import { lazyDialog } from "../components/lazyPart";
import { accountLabel } from "../format/accounts";
import { useAppInfo, useSaveSettings, useSettings } from "../ipc/queries";
import type { AccountSummary, SetLocationsRequest } from "../ipc/types";
import type { Panes } from "../panes/usePanes";
import { ConfirmDialog } from "../transfers/ConfirmDialog";
import type { ShellDialog } from "./shellDialog";
import type { ThemePreference } from "./theme";
import { RestartDialog } from "./UpdateBanner";
import type { Updater } from "./useUpdater";

// The dialogs opened from here come in chunks of their own, loaded after the first frame.
const AddAccountDialog = lazyDialog(
  () => import("../accounts/AddAccountDialog").then((m) => m.AddAccountDialog),
  "Opening Add account",
);
const LocationsEditor = lazyDialog(
  () => import("../accounts/LocationsEditor").then((m) => m.LocationsEditor),
  "Opening the locations",
);
const MfaDialog = lazyDialog(
  () => import("../accounts/MfaDialog").then((m) => m.MfaDialog),
  "Opening the MFA code prompt",
);
const PresignDialog = lazyDialog(
  () => import("../panes/PresignDialog").then((m) => m.PresignDialog),
  "Opening the shareable link",
);
const SettingsDialog = lazyDialog(
  () => import("./SettingsDialog").then((m) => m.SettingsDialog),
  "Opening Settings",
);

export interface DialogHostProps {
  dialog: ShellDialog;
  onClose: () => void;
  accounts: readonly AccountSummary[];
  theme: ThemePreference;
  onTheme: (theme: ThemePreference) => void;
  updater: Updater;
  onRestart: () => void;
  activeTransfers: number;
  onAccountAdded: (summary: AccountSummary) => void;
  onMfaConnected: (summary: AccountSummary) => void;
  onSaveLocations: (request: SetLocationsRequest) => Promise<unknown>;
  onConfirmRemove: (account: AccountSummary) => void;
  // The panes, for the dialogs that belong to one of them.
  panes: Panes;
  onRecover?: (action: ErrorAction) => void;
}

export function DialogHost(props: DialogHostProps) {
  const { dialog, onClose } = props;
  switch (dialog.kind) {
    case "settings":
      return <SettingsHost {...props} />;
    case "restartForUpdate": {
      const { updater } = props;
      if (updater.state.install.kind !== "ready") return null;
      return (
        <RestartDialog
          version={updater.state.install.version}
          requiresKeychainReauth={updater.state.available?.requiresKeychainReauth === true}
          activeTransfers={props.activeTransfers}
          onConfirm={updater.relaunch}
          onClose={onClose}
        />
      );
    }
    case "addAccount":
      return (
        <AddAccountDialog accounts={props.accounts} initialTab={dialog.initialTab} onClose={onClose} onAdded={props.onAccountAdded} />
      );
    case "mfa":
      return (
        <MfaDialog
          accountContextId={dialog.accountContextId}
          mfaSerial={dialog.mfaSerial}
          accountLabel={accountLabelOf(props.accounts, dialog.accountContextId)}
          onClose={onClose}
          onConnected={props.onMfaConnected}
        />
      );
    case "locations": {
      const account = props.accounts.find((a) => a.accountContextId === dialog.accountContextId);
      if (!account) return null;
      return (
        <LocationsEditor
          locations={account.locations}
          accountLabel={accountLabel(account)}
          initialMode={dialog.mode}
          awsNaming={account.endpoint === null}
          onSave={(locations) => props.onSaveLocations({ accountContextId: account.accountContextId, locations })}
          onClose={onClose}
        />
      );
    }
    case "removeAccount":
      return (
        <ConfirmDialog
          title="Remove this account?"
          description="Quorvane forgets the account and deletes its stored credentials from your keychain. Nothing in AWS changes, and no objects are deleted."
          scope={accountLabel(dialog.account)}
          confirmLabel="Remove account"
          destructive
          onConfirm={() => props.onConfirmRemove(dialog.account)}
          onClose={onClose}
        />
      );
    case "presign": {
      // Drawn only while its pane has an open bucket and a label.
      const pane = props.panes[dialog.paneId];
      if (pane.target === null || !pane.currentLabel) return null;
      return (
        <PresignDialog
          accountContextId={pane.target.accountContextId}
          accountLabel={pane.currentLabel}
          accountStatus={pane.currentAccount?.status}
          accountLastConnectedAt={pane.currentAccount?.lastConnectedAt}
          bucket={dialog.bucket}
          objectKey={dialog.key}
          onRecover={props.onRecover}
          onClose={onClose}
        />
      );
    }
    default:
      return null;
  }
}

// The settings dialog with its reads and its two switches, each a write of its own.
function SettingsHost(props: DialogHostProps) {
  const appInfo = useAppInfo();
  const settings = useSettings();
  const updateSwitch = useSaveSettings();
  const traySwitch = useSaveSettings();
  return (
    <SettingsDialog
      settings={settings.data}
      settingsError={settings.error}
      settingsLoading={settings.isPending && !settings.error}
      updateSwitchSaving={updateSwitch.isPending}
      updateSwitchError={updateSwitch.error}
      onUpdateSwitch={(on) => updateSwitch.mutate({ updateCheckEnabled: on })}
      trayAvailable={appInfo.data?.trayAvailable}
      traySwitchSaving={traySwitch.isPending}
      traySwitchError={traySwitch.error}
      onTraySwitch={(on) => traySwitch.mutate({ updateCheckEnabled: null, keepRunningInTray: on })}
      theme={props.theme}
      onTheme={props.onTheme}
      appVersion={appInfo.data?.appVersion}
      updater={props.updater}
      onRestart={props.onRestart}
      onRetrySettings={() => void settings.refetch()}
      onClose={props.onClose}
    />
  );
}

function accountLabelOf(accounts: readonly AccountSummary[], id: string): string {
  const account = accounts.find((a) => a.accountContextId === id);
  return account ? accountLabel(account) : "This account";
}
