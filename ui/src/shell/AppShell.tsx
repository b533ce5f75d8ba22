// The root view: lays out the window, owns the state that spans views (the open dialog, the
// main view, the window-level failure, connection faults), routes the global shortcuts and
// moves focus when regions appear or disappear.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useConnectTracker, useRememberAddedAccount, useRemoveAccount, useSaveLocations } from "../accounts/actions";
import { AccountsList } from "../accounts/AccountsList";
import { AddAccountDialog } from "../accounts/AddAccountDialog";
import { LocationsEditor } from "../accounts/LocationsEditor";
import { LocationsList } from "../accounts/LocationsList";
import { MfaDialog } from "../accounts/MfaDialog";
import { useSidebarState } from "../accounts/sidebarState";
import type { ErrorAction } from "../components/describeError";
import { ErrorNotice } from "../components/ErrorNotice";
import { ModalDialog } from "../components/ModalDialog";
import { useKeys } from "../components/platform";
import { accountLabel } from "../format/accounts";
import type { CoreError } from "../ipc/errors";
import { useAccounts, useAppInfo, useBuckets, useRefreshAppInfo, useSaveSettings, useSettings } from "../ipc/queries";
import type { AccountLocation, AccountSummary, SetLocationsRequest, SplitViewSetting } from "../ipc/types";
import { BrowserPane } from "../panes/BrowserPane";
import { useSplitView, type PaneId } from "../panes/splitView";
import { SyncView } from "../sync/SyncView";
import { BannerSlot, type RemovalResidue } from "./BannerSlot";
import { HeaderBar } from "./HeaderBar";
import { SettingsDialog } from "./SettingsDialog";
import { NO_DIALOG, type ShellDialog } from "./shellDialog";
import { useGlobalShortcuts } from "./shortcuts";
import { useThemePreference } from "./theme";
import { RestartDialog, UpdateBanner } from "./UpdateBanner";
import { useUpdater } from "./useUpdater";

const PANE_LABELS: Record<PaneId, string> = { a: "Left pane", b: "Right pane" };

export interface AppShellProps {
  // The number of transfers running now (the transfers panel's active count).
  activeTransfers?: number;
}

export function AppShell({ activeTransfers = 0 }: AppShellProps) {
  const keys = useKeys();
  const { theme, setTheme } = useThemePreference();

  const [dialog, setDialog] = useState<ShellDialog>(NO_DIALOG);
  const [mainView, setMainView] = useState<"browser" | "sync">("browser");
  const [windowFailure, setWindowFailure] = useState<CoreError | null>(null);
  const [uploadHint, setUploadHint] = useState("");
  const [removalResidue, setRemovalResidue] = useState<RemovalResidue | null>(null);
  // Whether the transfers panel is expanded (the panel itself is drawn once the queue exists).
  const [transfersOpen, setTransfersOpen] = useState(false);
  const [connectFaults, setConnectFaults] = useState<ReadonlyMap<string, CoreError>>(new Map());
  const [paneAccount, setPaneAccount] = useState<Record<PaneId, string | null>>({ a: null, b: null });
  // The account whose confirmed identity did not match; marked in the accounts list.
  const [mismatchedId, setMismatchedId] = useState<string | null>(null);
  // The saved location each pane last opened from the sidebar.
  const [paneLocation, setPaneLocation] = useState<Record<PaneId, { accountContextId: string; location: AccountLocation } | null>>({
    a: null,
    b: null,
  });

  const sidebarButton = useRef<HTMLButtonElement>(null);
  const splitButton = useRef<HTMLButtonElement>(null);
  const settingsButton = useRef<HTMLButtonElement>(null);
  const sidebarNav = useRef<HTMLElement>(null);

  const appInfo = useAppInfo();
  const accounts = useAccounts();
  const settings = useSettings();
  const refreshAppInfo = useRefreshAppInfo();
  const updateSwitch = useSaveSettings();
  const traySwitch = useSaveSettings();
  const splitSave = useSaveSettings();
  const removeAccount = useRemoveAccount();
  const saveLocations = useSaveLocations();
  const rememberAdded = useRememberAddedAccount();
  const connectTracker = useConnectTracker();
  const updater = useUpdater(settings.data?.updateCheckEnabled);

  const sidebar = useSidebarState(() => {
    requestAnimationFrame(() => sidebarButton.current?.focus());
  });

  const saveSplit = useCallback(
    (value: SplitViewSetting) => splitSave.mutateAsync({ updateCheckEnabled: null, splitView: value }),
    [splitSave.mutateAsync],
  );
  const split = useSplitView({
    saved: settings.data?.splitView,
    save: saveSplit,
    onToggled: (on) => {
      if (on) requestAnimationFrame(() => focusPane("a"));
      else splitButton.current?.focus();
    },
  });

  const accountList = accounts.data ?? [];
  const firstRun = accounts.isSuccess && accountList.length === 0;
  const activePane: PaneId = split.activeId;
  const activeAccountId = paneAccount[activePane];
  const activeAccount = accountList.find((a) => a.accountContextId === activeAccountId) ?? null;
  // Shares the bucket list's cache entry without reading it: only its failure matters here.
  const activeBuckets = useBuckets(activeAccountId, false);

  // Panes forget accounts the list no longer holds.
  useEffect(() => {
    if (!accounts.data) return;
    const known = new Set(accounts.data.map((a) => a.accountContextId));
    setPaneAccount((p) => {
      const a = p.a && known.has(p.a) ? p.a : null;
      const b = p.b && known.has(p.b) ? p.b : null;
      return a === p.a && b === p.b ? p : { a, b };
    });
    setPaneLocation((p) => {
      const a = p.a && known.has(p.a.accountContextId) ? p.a : null;
      const b = p.b && known.has(p.b.accountContextId) ? p.b : null;
      return a === p.a && b === p.b ? p : { a, b };
    });
    setMismatchedId((id) => (id !== null && !known.has(id) ? null : id));
    setDialog((d) => (d.kind === "locations" && !known.has(d.accountContextId) ? NO_DIALOG : d));
  }, [accounts.data]);

  const modalOpen = dialog.kind !== "none";

  const focusPane = useCallback((pane: PaneId) => {
    const section = document.querySelector<HTMLElement>(`[data-pane="${pane}"]`);
    const candidates = section
      ? [section.querySelector<HTMLElement>('[role="grid"]'), section]
      : [];
    for (const el of candidates) {
      if (!el) continue;
      el.focus();
      if (section && section.contains(document.activeElement)) return;
    }
    splitButton.current?.focus();
  }, []);

  const openSettings = useCallback(() => {
    refreshAppInfo();
    setDialog({ kind: "settings" });
  }, [refreshAppInfo]);

  const closeDialog = useCallback(() => setDialog(NO_DIALOG), []);

  const selectAccount = useCallback(
    (id: string | null) => {
      setMainView("browser");
      setPaneAccount((p) => ({ ...p, [activePane]: id }));
      setPaneLocation((p) => (p[activePane]?.accountContextId === id ? p : { ...p, [activePane]: null }));
    },
    [activePane],
  );

  const openLocation = useCallback(
    (location: AccountLocation) => {
      if (!activeAccountId) return;
      setMainView("browser");
      setPaneLocation((p) => ({ ...p, [activePane]: { accountContextId: activeAccountId, location } }));
    },
    [activePane, activeAccountId],
  );

  // Panes (enabled ones only) that show the account.
  const panesShowing = useCallback(
    (id: string): PaneId[] => (["a", "b"] as const).filter((p) => paneAccount[p] === id && (p === "a" || split.on)),
    [paneAccount, split.on],
  );

  const mfaConnected = useCallback(
    (summary: AccountSummary) => {
      const id = summary.accountContextId;
      if (panesShowing(id).length > 0) {
        setWindowFailure(null);
        setConnectFaults((faults) => {
          if (!faults.has(id)) return faults;
          const next = new Map(faults);
          next.delete(id);
          return next;
        });
      } else {
        selectAccount(id);
      }
    },
    [panesShowing, selectAccount],
  );

  const reconnect = useCallback(
    (id: string) => {
      setWindowFailure(null);
      setConnectFaults((faults) => {
        if (!faults.has(id)) return faults;
        const next = new Map(faults);
        next.delete(id);
        return next;
      });
      connectTracker.run(id, undefined, (error) => {
        if (error.kind === "MfaRequired" && panesShowing(id).length > 0) {
          setDialog((d) =>
            d.kind === "none" ? { kind: "mfa", accountContextId: id, mfaSerial: String(error["mfaSerial"] ?? "") } : d,
          );
          return;
        }
        if (error.kind === "AccountMismatch") setMismatchedId(id);
        setConnectFaults((faults) => new Map(faults).set(id, error));
      });
    },
    [connectTracker, panesShowing],
  );

  const confirmRemove = useCallback(
    (account: AccountSummary) => {
      setDialog(NO_DIALOG);
      const label = accountLabel(account);
      const id = account.accountContextId;
      setPaneAccount((p) => ({ a: p.a === id ? null : p.a, b: p.b === id ? null : p.b }));
      removeAccount.mutate(
        { accountContextId: id },
        {
          onSuccess: (result) => {
            setRemovalResidue(result.cleanupWarning !== null ? { warning: result.cleanupWarning, accountLabel: label } : null);
          },
          onError: (error) => setWindowFailure(error),
        },
      );
    },
    [removeAccount],
  );

  const onRecover = useCallback(
    (action: ErrorAction) => {
      switch (action.kind) {
        case "submitMfa":
          setDialog({ kind: "mfa", accountContextId: action.accountContextId, mfaSerial: action.mfaSerial });
          return;
        case "connect":
        case "reauthenticate":
          if (activeAccountId) reconnect(activeAccountId);
          return;
        case "editCredentials":
        case "addAccount":
          setDialog({ kind: "addAccount" });
          return;
        case "removeAccount":
          if (activeAccount) setDialog({ kind: "removeAccount", account: activeAccount });
          return;
        case "refreshAccounts":
          void accounts.refetch();
          return;
        default:
          return;
      }
    },
    [activeAccountId, activeAccount, reconnect, accounts],
  );

  const restart = useCallback(() => {
    if (updater.state.install.kind !== "ready") return;
    if (updater.state.available?.requiresKeychainReauth === true || activeTransfers > 0) {
      setDialog({ kind: "restartForUpdate" });
    } else {
      updater.relaunch();
    }
  }, [updater, activeTransfers]);

  const focusSidebar = useCallback(() => {
    const nav = sidebarNav.current;
    if (!nav) return;
    const target =
      nav.querySelector<HTMLElement>(".buckets button") ??
      nav.querySelector<HTMLElement>(".locations button") ??
      nav.querySelector<HTMLElement>(".accounts button") ??
      nav.querySelector<HTMLElement>("button");
    target?.focus();
  }, []);

  useGlobalShortcuts(
    {
      settings: () => {
        settingsButton.current?.focus();
        openSettings();
      },
      toggleTransfers: () => setTransfersOpen((open) => !open),
      toggleSidebar: sidebar.toggle,
      toggleSplitView: split.toggle,
      focusPane: (pane) => {
        if (!split.on) return;
        split.activate(pane);
        focusPane(pane);
      },
    },
    modalOpen,
    keys,
  );

  const bodyClasses = useMemo(() => {
    const c = ["shell__body"];
    if (split.on && mainView === "browser") c.push("shell__body--split");
    if (!sidebar.open) c.push("shell__body--no-sidebar");
    return c.join(" ");
  }, [split.on, mainView, sidebar.open]);

  const pane = (id: PaneId) => {
    const accountId = paneAccount[id];
    const account = accountList.find((a) => a.accountContextId === accountId) ?? null;
    return (
      <BrowserPane
        accountLabel={account ? accountLabel(account) : null}
        firstRun={firstRun}
        anyAccount={accountList.length > 0}
        sidebarOpen={sidebar.open}
        onShowSidebar={sidebar.show}
        onFocusSidebar={focusSidebar}
        onAddAccount={() => setDialog({ kind: "addAccount" })}
      />
    );
  };

  return (
    <div className="shell" data-transfers-open={transfersOpen ? "true" : undefined}>
      <HeaderBar
        sidebarOpen={sidebar.open}
        onToggleSidebar={sidebar.toggle}
        sidebarButton={sidebarButton}
        splitOn={split.on}
        splitFits={split.fits}
        onToggleSplit={split.toggle}
        splitButton={splitButton}
        syncShown={mainView === "sync"}
        onToggleSync={() => setMainView((v) => (v === "sync" ? "browser" : "sync"))}
        theme={theme}
        onTheme={setTheme}
        onSettings={openSettings}
        settingsButton={settingsButton}
      />
      <UpdateBanner updater={updater} onRestart={restart} />
      <BannerSlot
        removalResidue={removalResidue}
        onDismissResidue={() => setRemovalResidue(null)}
        windowFailure={windowFailure}
        onDismissFailure={() => setWindowFailure(null)}
        onRecover={onRecover}
        uploadHint={uploadHint}
        onDismissUploadHint={() => setUploadHint("")}
        activePaneLabel={split.on ? PANE_LABELS[activePane] : null}
      />
      <div className={bodyClasses}>
        <nav ref={sidebarNav} id="app-sidebar" className="sidebar" aria-label="Accounts and buckets" hidden={!sidebar.open}>
          {accounts.isPending ? (
            <p className="visually-hidden" role="status">
              Loading accounts
            </p>
          ) : accounts.error ? (
            <ErrorNotice error={accounts.error} onRetry={() => void accounts.refetch()} onRecover={onRecover} />
          ) : (
            <AccountsList
              accounts={accountList}
              selectedId={activeAccountId}
              connectingIds={connectTracker.pending}
              mismatchedId={mismatchedId}
              connectFaults={connectFaults}
              onSelect={selectAccount}
              onAdd={() => setDialog({ kind: "addAccount" })}
              onReconnect={reconnect}
              onRemove={(account) => setDialog({ kind: "removeAccount", account })}
              onManageLocations={(account) =>
                setDialog({ kind: "locations", accountContextId: account.accountContextId, mode: "list" })
              }
              onRecover={onRecover}
            />
          )}
          {activeAccount && (activeAccount.locations.length > 0 || activeBuckets.error?.kind === "AccessDenied") ? (
            <LocationsList
              locations={activeAccount.locations}
              accountLabel={accountLabel(activeAccount)}
              selectedId={
                paneLocation[activePane]?.accountContextId === activeAccount.accountContextId
                  ? paneLocation[activePane].location.locationId
                  : null
              }
              onSelect={openLocation}
              onAdd={() => setDialog({ kind: "locations", accountContextId: activeAccount.accountContextId, mode: "add" })}
            />
          ) : null}
          <section className="sidebar__section" aria-labelledby="sync-heading">
            <h2 id="sync-heading" className="sidebar__heading">
              Sync
            </h2>
            <button
              type="button"
              className="sidebar__entry"
              aria-current={mainView === "sync" ? "page" : undefined}
              onClick={() => setMainView("sync")}
            >
              Sync jobs
            </button>
          </section>
        </nav>
        <main className="shell__main">
          {mainView === "sync" ? (
            <SyncView />
          ) : split.on ? (
            <div className="split">
              {(["a", "b"] as const).map((id) => (
                <section
                  key={id}
                  data-pane={id}
                  className={split.activeId === id ? "pane pane--active" : "pane"}
                  aria-label={PANE_LABELS[id]}
                  aria-current={split.activeId === id ? "true" : undefined}
                  aria-keyshortcuts={`${keys.modifierKey}+${id === "a" ? 1 : 2}`}
                  tabIndex={-1}
                  onPointerDown={() => split.activate(id)}
                  onFocus={() => split.activate(id)}
                >
                  {pane(id)}
                </section>
              ))}
            </div>
          ) : (
            pane("a")
          )}
        </main>
      </div>
      {dialog.kind === "settings" ? (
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
          theme={theme}
          onTheme={setTheme}
          appVersion={appInfo.data?.appVersion}
          updater={updater}
          onRestart={restart}
          onRetrySettings={() => void settings.refetch()}
          onClose={closeDialog}
        />
      ) : null}
      {dialog.kind === "restartForUpdate" && updater.state.install.kind === "ready" ? (
        <RestartDialog
          version={updater.state.install.version}
          requiresKeychainReauth={updater.state.available?.requiresKeychainReauth === true}
          activeTransfers={activeTransfers}
          onConfirm={updater.relaunch}
          onClose={closeDialog}
        />
      ) : null}
      {dialog.kind === "addAccount" ? (
        <AddAccountDialog
          accounts={accountList}
          initialTab={dialog.initialTab}
          onClose={closeDialog}
          onAdded={(summary) => {
            rememberAdded(summary);
            selectAccount(summary.accountContextId);
          }}
        />
      ) : null}
      {dialog.kind === "mfa" ? (
        <MfaDialog
          accountContextId={dialog.accountContextId}
          mfaSerial={dialog.mfaSerial}
          accountLabel={accountLabelOf(accountList, dialog.accountContextId)}
          onClose={closeDialog}
          onConnected={mfaConnected}
        />
      ) : null}
      {dialog.kind === "locations" ? (
        <LocationsDialog
          account={accountList.find((a) => a.accountContextId === dialog.accountContextId) ?? null}
          mode={dialog.mode}
          onSave={(accountContextId, locations) => saveLocations.mutateAsync({ accountContextId, locations })}
          onClose={closeDialog}
        />
      ) : null}
      {dialog.kind === "removeAccount" ? (
        <ModalDialog
          title="Remove this account?"
          description="Quorvane forgets the account and deletes its stored credentials from your keychain. Nothing in AWS changes, and no objects are deleted."
          onClose={closeDialog}
          footer={
            <>
              <button type="button" className="btn" data-autofocus onClick={closeDialog}>
                Cancel
              </button>
              <button type="button" className="btn btn--danger" onClick={() => confirmRemove(dialog.account)}>
                Remove account
              </button>
            </>
          }
        >
          <p className="dialog__scope">{accountLabel(dialog.account)}</p>
        </ModalDialog>
      ) : null}
    </div>
  );
}

function accountLabelOf(accounts: readonly AccountSummary[], id: string): string {
  const account = accounts.find((a) => a.accountContextId === id);
  return account ? accountLabel(account) : "This account";
}

function LocationsDialog({
  account,
  mode,
  onSave,
  onClose,
}: {
  account: AccountSummary | null;
  mode: "list" | "add";
  onSave: (accountContextId: string, locations: SetLocationsRequest["locations"]) => Promise<unknown>;
  onClose: () => void;
}) {
  if (!account) return null;
  return (
    <LocationsEditor
      locations={account.locations}
      accountLabel={accountLabel(account)}
      initialMode={mode}
      awsNaming={account.endpoint === null}
      onSave={(list) => onSave(account.accountContextId, list)}
      onClose={onClose}
    />
  );
}
