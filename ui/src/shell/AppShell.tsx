// The root view: lays out the window and owns the state that spans views (the open dialog, the
// main view, the window-level failure) and moves focus when regions appear or disappear. The
// accounts live in useAccountsController, the dialogs in DialogHost, the window keys in
// useShellShortcuts.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { AccountsList } from "../accounts/AccountsList";
import { LocationsList } from "../accounts/LocationsList";
import { useSidebarState } from "../accounts/sidebarState";
import type { ErrorAction } from "../components/describeError";
import { ErrorNotice } from "../components/ErrorNotice";
import { lazyPart, LoadFailed } from "../components/lazyPart";
import { SkeletonRows } from "../components/placeholders";
import { useKeys } from "../components/platform";
import { accountLabel } from "../format/accounts";
import type { CoreError } from "../ipc/errors";
import { useBuckets, useRefreshAppInfo, useSaveSettings, useSettings } from "../ipc/queries";
import type { AccountLocation, AccountSummary, SplitViewSetting } from "../ipc/types";
import { BucketsList, bucketsSectionError } from "../buckets/BucketsList";
import { wholeBucketLocations } from "../panes/checks";
import { PaneArea, type PaneAreaActions } from "../panes/PaneArea";
import { useSplitView, type PaneId } from "../panes/splitView";
import { usePanes } from "../panes/usePanes";
import { BannerSlot } from "./BannerSlot";
import { DialogHost } from "./DialogHost";
import { HeaderBar } from "./HeaderBar";
import { dialogPane, NO_DIALOG, type ShellDialog } from "./shellDialog";
import { useShellShortcuts } from "./shortcuts";
import { useThemePreference } from "./theme";
import { UpdateBanner } from "./UpdateBanner";
import { useAccountsController } from "./useAccountsController";
import { useFocusKeeper } from "./focusKeeper";
import { useUpdater } from "./useUpdater";
import { useShellFlows } from "./useShellFlows";

// The sync view comes in a chunk of its own, loaded after the first frame. Its stand-in is not
// yet the Sync region: what looks for the view finds the real one.
const SyncView = lazyPart(
  () => import("../sync/SyncView").then((m) => m.SyncView),
  (_props, retry) => (
    <section className="sync" aria-busy={retry ? undefined : true}>
      <div className="sync__bar">
        <h2 className="sync__heading" aria-hidden="true">
          Sync
        </h2>
      </div>
      {retry ? <LoadFailed retry={retry} /> : <SkeletonRows count={3} label="Loading sync jobs" />}
    </section>
  ),
);

const PANE_LABELS: Record<PaneId, string> = { a: "Left pane", b: "Right pane" };

export function AppShell() {
  const keys = useKeys();
  const { theme, setTheme } = useThemePreference();

  const [dialog, setDialog] = useState<ShellDialog>(NO_DIALOG);
  const [mainView, setMainView] = useState<"browser" | "sync">("browser");
  const [windowFailure, setWindowFailure] = useState<CoreError | null>(null);
  const [uploadHint, setUploadHint] = useState("");
  const [paneDialogOpen, setPaneDialogOpen] = useState(false);

  const sidebarButton = useRef<HTMLButtonElement>(null);
  const splitButton = useRef<HTMLButtonElement>(null);
  const settingsButton = useRef<HTMLButtonElement>(null);
  const sidebarNav = useRef<HTMLElement>(null);
  const mainElement = useRef<HTMLElement>(null);
  const paneActions = useRef<PaneAreaActions | null>(null);

  const accounts = useAccountsController();
  const settings = useSettings();
  const refreshAppInfo = useRefreshAppInfo();
  const splitSave = useSaveSettings();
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

  const accountList = accounts.list;
  const activePane: PaneId = split.activeId;
  const [bucketsAccount, setBucketsAccount] = useState<{ id: string | null; ready: boolean }>({ id: null, ready: false });
  const buckets = useBuckets(bucketsAccount.id, bucketsAccount.ready);
  const panes = usePanes({
    accounts: accountList,
    accountsPending: accounts.pending,
    connectFaults: accounts.connectFaults,
    connectPending: accounts.connectPending,
    browserShown: mainView === "browser",
    splitOn: split.on,
    activeId: activePane,
    bucketsError: buckets.error ?? null,
    onAutoConnect: (id) => reconnect(id),
    onRefetchAccounts: accounts.refetch,
    onAccountMismatch: accounts.setMismatchedId,
  });
  const paneAccount: Record<PaneId, string | null> = {
    a: panes.a.nav.accountContextId,
    b: panes.b.nav.accountContextId,
  };
  const activeController = panes[activePane];
  const activeAccountId = paneAccount[activePane];
  const activeAccount = accounts.byId(activeAccountId);
  const activeReady = activeController.enabled && activeController.browseReady;
  useEffect(() => {
    setBucketsAccount((b) => (b.id === activeAccountId && b.ready === activeReady ? b : { id: activeAccountId, ready: activeReady }));
  }, [activeAccountId, activeReady]);

  // Panes and dialogs forget accounts the list no longer holds.
  const selectA = panes.a.selectAccount;
  const selectB = panes.b.selectAccount;
  const knownAccounts = accounts.query.data;
  useEffect(() => {
    if (!knownAccounts) return;
    const known = new Set(knownAccounts.map((a) => a.accountContextId));
    if (paneAccount.a !== null && !known.has(paneAccount.a)) selectA(null);
    if (paneAccount.b !== null && !known.has(paneAccount.b)) selectB(null);
    setDialog((d) => (d.kind === "locations" && !known.has(d.accountContextId) ? NO_DIALOG : d));
  }, [knownAccounts, paneAccount.a, paneAccount.b, selectA, selectB]);

  // A dialog of the right pane closes when split view turns off.
  useEffect(() => {
    if (split.on) return;
    setDialog((d) => {
      if (dialogPane(d) !== "b") return d;
      setUploadHint("");
      return NO_DIALOG;
    });
  }, [split.on]);

  const flowsView = useShellFlows({
    panes,
    accounts: accountList,
    dialog,
    setDialog,
    setWindowFailure,
    setUploadHint,
    shortcutHint: `${keys.modifierLabel}+J`,
  });
  const activeTransfers = flowsView.activeTransfers;
  const modalOpen = dialog.kind !== "none" || paneDialogOpen || flowsView.flowDialogOpen;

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

  // The one pane: its grid, else its first button.
  const focusSinglePane = useCallback(() => {
    const main = mainElement.current;
    const target = main?.querySelector<HTMLElement>('[role="grid"]') ?? main?.querySelector<HTMLElement>("button");
    target?.focus();
  }, []);

  // Focus that loses its element (a row taken away, a dialog's opener gone) comes back to the
  // active pane.
  useFocusKeeper({
    grid: () => {
      const scope = split.on ? document.querySelector(`[data-pane="${activePane}"]`) : mainElement.current;
      return scope?.querySelector<HTMLElement>('[role="grid"]') ?? null;
    },
    pane: () => (split.on ? document.querySelector<HTMLElement>(`[data-pane="${activePane}"]`) : mainElement.current),
  });

  const openSettings = useCallback(() => {
    refreshAppInfo();
    setDialog({ kind: "settings" });
  }, [refreshAppInfo]);

  const closeDialog = useCallback(() => setDialog(NO_DIALOG), []);

  const selectAccount = useCallback(
    (id: string | null) => {
      setMainView("browser");
      activeController.selectAccount(id);
    },
    [activeController],
  );

  const openLocation = useCallback(
    (location: AccountLocation) => {
      setMainView("browser");
      activeController.selectLocation(location);
    },
    [activeController],
  );

  // Panes (enabled ones only) that show the account.
  const panesShowing = useCallback(
    (id: string): PaneId[] => (["a", "b"] as const).filter((p) => paneAccount[p] === id && (p === "a" || split.on)),
    [paneAccount.a, paneAccount.b, split.on],
  );

  const reloadA = panes.a.listing.reload;
  const reloadB = panes.b.listing.reload;
  const clearFault = accounts.clearFault;
  const mfaConnected = useCallback(
    (summary: AccountSummary) => {
      const id = summary.accountContextId;
      const showing = panesShowing(id);
      if (showing.length > 0) {
        setWindowFailure(null);
        clearFault(id);
        if (showing.includes("a")) reloadA();
        if (showing.includes("b")) reloadB();
      } else {
        selectAccount(id);
      }
    },
    [panesShowing, selectAccount, reloadA, reloadB, clearFault],
  );

  const connect = accounts.connect;
  const reconnect = useCallback(
    (id: string) => {
      setWindowFailure(null);
      connect(id, {
        // A pane showing the account asks for the code at once.
        onMfaRequired: (error) => {
          if (panesShowing(id).length === 0) return false;
          setDialog((d) =>
            d.kind === "none" ? { kind: "mfa", accountContextId: id, mfaSerial: String(error["mfaSerial"] ?? "") } : d,
          );
          return true;
        },
      });
    },
    [connect, panesShowing],
  );

  const removeAccount = accounts.remove;
  const confirmRemove = useCallback(
    (account: AccountSummary) => {
      setDialog(NO_DIALOG);
      const id = account.accountContextId;
      if (paneAccount.a === id) selectA(null);
      if (paneAccount.b === id) selectB(null);
      removeAccount(account, setWindowFailure);
    },
    [removeAccount, paneAccount.a, paneAccount.b, selectA, selectB],
  );

  const refetchAccounts = accounts.refetch;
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
          refetchAccounts();
          return;
        default:
          return;
      }
    },
    [activeAccountId, activeAccount, reconnect, refetchAccounts],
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

  useShellShortcuts(
    {
      openSettings,
      settingsButton,
      toggleTransfers: flowsView.toggleTransfers,
      paneActions,
      toggleSidebar: sidebar.toggle,
      toggleSplitView: split.toggle,
      splitOn: split.on,
      activatePane: split.activate,
      focusPane,
      focusSinglePane,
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

  return (
    <div className="shell" data-transfers-open={flowsView.panel ? "true" : undefined}>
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
        removalResidue={accounts.removalResidue}
        onDismissResidue={accounts.dismissResidue}
        windowFailure={windowFailure}
        onDismissFailure={() => setWindowFailure(null)}
        onRecover={onRecover}
        uploadHint={uploadHint}
        onDismissUploadHint={() => setUploadHint("")}
        activePaneLabel={split.on ? PANE_LABELS[activePane] : null}
      >
        {flowsView.banner}
      </BannerSlot>
      <div className={bodyClasses}>
        <nav ref={sidebarNav} id="app-sidebar" className="sidebar" aria-label="Accounts and buckets" hidden={!sidebar.open}>
          {accounts.pending ? (
            <p className="visually-hidden" role="status">
              Loading accounts
            </p>
          ) : accounts.query.error ? (
            <ErrorNotice error={accounts.query.error} onRetry={accounts.refetch} onRecover={onRecover} />
          ) : (
            <AccountsList
              accounts={accountList}
              selectedId={activeAccountId}
              connectingIds={accounts.connectPending}
              mismatchedId={accounts.mismatchedId}
              connectFaults={accounts.connectFaults}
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
          {activeAccount &&
          !activeController.rehomingAccount &&
          (activeAccount.locations.length > 0 || buckets.error?.kind === "AccessDenied") ? (
            <LocationsList
              locations={activeAccount.locations}
              accountLabel={accountLabel(activeAccount)}
              selectedId={activeController.openLocationId}
              onSelect={openLocation}
              onAdd={() => setDialog({ kind: "locations", accountContextId: activeAccount.accountContextId, mode: "add" })}
            />
          ) : null}
          <BucketsList
              buckets={buckets.data}
              loading={buckets.isPending && bucketsAccount.id !== null && activeReady}
              error={
                activeController.rehomingAccount
                  ? null
                  : bucketsSectionError(
                      buckets.error ?? null,
                      (activeAccountId !== null ? accounts.connectFaults.get(activeAccountId) : undefined) ?? null,
                      activeController.connectError,
                    )
              }
              accountLabel={activeController.rehomingAccount ? null : activeController.currentLabel}
              accountStatus={activeAccount?.status}
              accountLastConnectedAt={activeAccount?.lastConnectedAt}
              accountSource={activeAccount?.source}
              connecting={activeController.connecting}
              selected={activeController.nav.root === "" ? activeController.nav.bucket : null}
              coveredByLocations={wholeBucketLocations(activeController.locations)}
              hasLocations={activeController.locations.length > 0}
              onSelect={(bucket) => {
                setMainView("browser");
                activeController.selectBucket(bucket);
              }}
              onRetry={() => {
                // What failed was the connect (the list was refused for want of one): try that.
                const id = activeAccountId;
                const notConnected =
                  id !== null &&
                  (accounts.connectFaults.has(id) || (buckets.error?.kind === "ExpiredToken" && activeAccount?.status !== "Connected"));
                if (notConnected) reconnect(id);
                else void buckets.refetch();
              }}
              onAddLocation={
                activeAccountId
                  ? () => setDialog({ kind: "locations", accountContextId: activeAccountId, mode: "add" })
                  : undefined
              }
              onRecover={onRecover}
            />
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
        <main ref={mainElement} className="shell__main" tabIndex={-1}>
          {mainView === "sync" ? (
            <SyncView
              accounts={accountList}
              defaultAccountId={activeAccountId}
              onConnectAccount={reconnect}
              onAddAccount={() => setDialog({ kind: "addAccount" })}
              onDialogChange={setPaneDialogOpen}
            />
          ) : (
            <PaneArea
              panes={panes}
              split={split}
              modalOpen={modalOpen}
              sidebarOpen={sidebar.open}
              onShowSidebar={sidebar.show}
              onFocusSidebar={focusSidebar}
              firstRun={accounts.firstRun}
              hasAccounts={accountList.length > 0}
              onAddAccount={() => setDialog({ kind: "addAccount" })}
              onRecover={onRecover}
              onRefreshAccounts={accounts.refetch}
              onWindowFailure={setWindowFailure}
              actionsRef={paneActions}
              onUploadNote={setUploadHint}
              flows={flowsView.flows}
            />
          )}
        </main>
      </div>
      {flowsView.panel}
      {flowsView.dialogs}
      <DialogHost
        dialog={dialog}
        onClose={closeDialog}
        accounts={accountList}
        theme={theme}
        onTheme={setTheme}
        updater={updater}
        onRestart={restart}
        activeTransfers={activeTransfers}
        onAccountAdded={(summary) => {
          accounts.rememberAdded(summary);
          selectAccount(summary.accountContextId);
        }}
        onMfaConnected={mfaConnected}
        onSaveLocations={accounts.saveLocations}
        onConfirmRemove={confirmRemove}
        panes={panes}
        onRecover={onRecover}
      />
    </div>
  );
}
