// The spine of one pane: navigation with its memory, the two listings of the open prefix, the
// rows it shows with their filter, sort and selection, and the view-bound failure. The views
// read what it returns and change the pane only through its operations.

import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { useCommands } from "../ipc/context";
import { useBucketVersioning, useObjectDetails, useObjectVersions, type ObjectTarget } from "../ipc/queries";
import type { CoreError } from "../ipc/errors";
import type { AccountSummary } from "../ipc/types";
import { connectionStamps, justConnected, type ConnectionStamps } from "../accounts/connections";
import type { NoteTone, ToneNote } from "../transfers/copyOutcome";
import { accountLabel } from "../format/accounts";
import { mergeRows, type ListingRow } from "../format/keys";
import type { PaneId } from "./splitView";
import { DELETED_LISTING, OBJECT_LISTING, useListingStream } from "./listingStream";
import { deletedControl } from "./toolbarModel";
import {
  INITIAL_BROWSING,
  browse,
  canShowDeleted as versioningShowsDeleted,
  connectionReadiness,
  fallbackStep,
  navigate,
  openLocationId as findOpenLocation,
  paneScope,
  paneTarget,
  sameTarget,
  shownListingStatus,
  type PaneTarget,
  type VersioningState,
} from "./paneState";
import {
  EMPTY_SELECTION,
  INITIAL_SORT,
  filterAndSortRows,
  moveSelection,
  nextSort,
  reconcileSelection,
  rowTotals,
  selectedRows,
  type SelectionState,
  type SortColumn,
  type SortState,
} from "./rows";

export interface PaneControllerInputs {
  paneId: PaneId;
  enabled: boolean;
  initialShowDeleted?: boolean;
  accounts: readonly AccountSummary[];
  accountsPending: boolean;
  connectFaults: ReadonlyMap<string, CoreError>;
  connectPending: ReadonlySet<string>;
  autoConnectTried: ReadonlySet<string>;
  onViewChanged?: (paneId: PaneId) => void;
  // The buckets list's error (given to the active pane only).
  bucketsError?: CoreError | null;
  // Asked when the backend no longer knows the pane's account.
  onRefetchAccounts?: () => void;
  // Told the account whose credentials belong to another account than recorded.
  onAccountMismatch?: (accountContextId: string) => void;
}

export interface ViewFailure {
  view: string;
  error: CoreError;
}

const NO_LOCATIONS: AccountSummary["locations"] = [];

export function usePaneController(inputs: PaneControllerInputs) {
  const commands = useCommands();
  const { paneId, enabled, accounts } = inputs;
  const [browsing, dispatch] = useReducer(browse, INITIAL_BROWSING);
  const { nav } = browsing;
  const target = useMemo(() => paneTarget(nav), [nav]);
  const scope = paneScope(nav);

  const currentAccount = useMemo(
    () => (nav.accountContextId === null ? undefined : accounts.find((a) => a.accountContextId === nav.accountContextId)),
    [accounts, nav.accountContextId],
  );
  const locations = currentAccount?.locations ?? NO_LOCATIONS;

  const readiness = connectionReadiness({
    enabled,
    accountContextId: nav.accountContextId,
    account: currentAccount,
    accountsPending: inputs.accountsPending,
    connectFaults: inputs.connectFaults,
    connectPending: inputs.connectPending,
    autoConnectTried: inputs.autoConnectTried,
  });

  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<SortState>(INITIAL_SORT);
  const [selection, setSelection] = useState<SelectionState>(EMPTY_SELECTION);
  const [detailsKey, setDetailsKey] = useState<string | null>(null);
  const [showDeleted, setShowDeleted] = useState(inputs.initialShowDeleted ?? false);
  const [actionNote, setNote] = useState<ToneNote>({ text: "", tone: "done" });
  // A note is a confirmation unless said otherwise: something under way, a reason, or a failure.
  const setActionNote = useCallback((text: string, tone: NoteTone = "done") => setNote({ text, tone }), []);
  const [viewFailure, setViewFailure] = useState<ViewFailure | null>(null);
  const [reloadCount, setReloadCount] = useState(0);
  const [deletedReloadCount, setDeletedReloadCount] = useState(0);
  const [staleContext, setStaleContext] = useState<CoreError | null>(null);

  const listEnabled = enabled && readiness.browseReady;
  const versioningRead = useBucketVersioning(nav.accountContextId, nav.bucket, listEnabled);
  const versioning: VersioningState | null = target === null ? null : (versioningRead.data ?? null);
  const canShowDeleted = versioningShowsDeleted(versioning);
  const list = commands.objectsList;
  const listDeleted = commands.objectsListDeleted;
  const cancel = commands.objectsListCancel;
  const listing = useListingStream(OBJECT_LISTING, { enabled: listEnabled, target, reloadCount, list, cancel });
  const deletedListing = useListingStream(DELETED_LISTING, {
    enabled: listEnabled && showDeleted && canShowDeleted,
    target,
    reloadCount: reloadCount + deletedReloadCount,
    list: listDeleted,
    cancel,
  });

  // Rows: object rows, then deleted rows whose key is not among them; then filter and sort.
  const allRows = useMemo<readonly ListingRow[]>(
    () => (deletedListing.rows.length === 0 ? listing.rows : mergeRows(listing.rows, deletedListing.rows)),
    [listing.rows, deletedListing.rows],
  );
  const rows = useMemo(() => filterAndSortRows(allRows, filter, sort), [allRows, filter, sort]);
  const totals = useMemo(() => rowTotals(rows), [rows]);
  const shownSelection = useMemo(() => reconcileSelection(selection, rows), [selection, rows]);
  useEffect(() => {
    if (shownSelection !== selection) setSelection(shownSelection);
  }, [shownSelection, selection]);
  const selectedTargets = useMemo(() => selectedRows(shownSelection, rows), [shownSelection, rows]);

  // A change of scope starts the view afresh (the sort stays).
  const onViewChanged = useRef(inputs.onViewChanged);
  onViewChanged.current = inputs.onViewChanged;
  const lastScope = useRef(scope);
  useEffect(() => {
    if (lastScope.current === scope) return;
    lastScope.current = scope;
    setSelection(EMPTY_SELECTION);
    setFilter("");
    setDetailsKey(null);
    setActionNote("");
    onViewChanged.current?.(paneId);
  }, [scope, paneId]);
  const bucketScope = `${nav.accountContextId ?? ""}/${nav.bucket ?? ""}`;
  const lastBucketScope = useRef(bucketScope);
  useEffect(() => {
    if (lastBucketScope.current === bucketScope) return;
    lastBucketScope.current = bucketScope;
    setShowDeleted(false);
  }, [bucketScope]);

  // Going up makes the folder just left the active row once the parent's listing shows it.
  const [cameFrom, setCameFrom] = useState<{ scope: string; key: string } | null>(null);
  // Only the parent's own listing can end the wait (the folder's listing may still be the state).
  const listingOver =
    sameTarget(listing.target, target) &&
    (listing.status === "complete" || listing.status === "error" || listing.status === "cancelled");
  useEffect(() => {
    if (cameFrom === null) return;
    if (cameFrom.scope !== scope) {
      setCameFrom(null);
      return;
    }
    const index = rows.findIndex((r) => r.key === cameFrom.key);
    if (index >= 0) {
      setCameFrom(null);
      setSelection(moveSelection(EMPTY_SELECTION, rows, index, {}));
    } else if (listingOver) {
      setCameFrom(null);
    }
  }, [cameFrom, scope, rows, listingOver]);
  const navRef = useRef(nav);
  navRef.current = nav;
  const goUp = useCallback(() => {
    const left = navRef.current;
    const up = navigate(left, { type: "goUp" });
    if (up.bucket !== null && up.prefix !== left.prefix) setCameFrom({ scope: paneScope(up), key: left.prefix });
    dispatch({ type: "goUp" });
  }, []);

  // A reopened place that turned out to be gone or unreadable steps back.
  useEffect(() => {
    const step = fallbackStep(browsing, listing);
    if (step !== null) dispatch(step);
  }, [browsing, listing]);

  // The open object's details and versions are read also before the account is browse-ready.
  const detailsTarget = useMemo<ObjectTarget | null>(
    () =>
      enabled && target !== null && detailsKey !== null
        ? { accountContextId: target.accountContextId, bucket: target.bucket, key: detailsKey }
        : null,
    [enabled, target, detailsKey],
  );
  const details = useObjectDetails(detailsTarget);
  const versions = useObjectVersions(detailsTarget);

  // Refresh lists the folder again, and reads again a versioning state that could not be read.
  const versioningUnread = target !== null && (versioningRead.isError || versioningRead.data === "Unknown");
  const refetchVersioning = versioningRead.refetch;
  const reload = useCallback(() => {
    setReloadCount((n) => n + 1);
    if (versioningUnread) void refetchVersioning();
  }, [versioningUnread, refetchVersioning]);
  const reloadDeleted = useCallback(() => setDeletedReloadCount((n) => n + 1), []);

  // A listing that failed is listed again once its account has connected.
  const connection = useRef<ConnectionStamps | null>(null);
  const listingFailed = listing.status === "error" || deletedListing.status === "error";
  useEffect(() => {
    if (currentAccount === undefined) {
      connection.current = null;
      return;
    }
    const now = connectionStamps([currentAccount]);
    const before = connection.current;
    const connected =
      before !== null && before.has(currentAccount.accountContextId) && justConnected(before, now).length > 0;
    connection.current = now;
    if (connected && listingFailed) setReloadCount((n) => n + 1);
  }, [currentAccount, listingFailed]);
  const refetchDetails = details.refetch;
  const refetchVersions = versions.refetch;
  const refreshIfShowing = useCallback(
    (shown: PaneTarget) => {
      if (target === null || target.accountContextId !== shown.accountContextId || target.bucket !== shown.bucket) {
        return;
      }
      if (target.prefix === shown.prefix) reload();
      if (detailsTarget !== null) {
        void refetchDetails();
        void refetchVersions();
      }
    },
    [target, reload, detailsTarget, refetchDetails, refetchVersions],
  );

  const accountsById = useRef(accounts);
  accountsById.current = accounts;
  const selectAccount = useCallback((accountContextId: string | null) => {
    const account = accountsById.current.find((a) => a.accountContextId === accountContextId);
    setStaleContext(null);
    dispatch({ type: "selectAccount", accountContextId, locations: account?.locations ?? [] });
  }, []);

  // Account faults: the first present of the listing's, the buckets list's, the view's and the
  // connect's error.
  const bucketsError = inputs.bucketsError ?? null;
  const shownFailure = viewFailure !== null && viewFailure.view === scope ? viewFailure : null;
  const browseError = listing.error ?? bucketsError ?? shownFailure?.error ?? readiness.connectError;
  const faultCallbacks = useRef({ refetch: inputs.onRefetchAccounts, mismatch: inputs.onAccountMismatch });
  faultCallbacks.current = { refetch: inputs.onRefetchAccounts, mismatch: inputs.onAccountMismatch };
  const handledStale = useRef<string | null>(null);
  const reportedMismatch = useRef<CoreError | null>(null);
  const accountId = nav.accountContextId;
  useEffect(() => {
    if (browseError?.kind !== "UnknownAccountContext" || accountId === null) {
      handledStale.current = null;
    } else if (handledStale.current !== accountId) {
      // Once while the error lasts for this account.
      handledStale.current = accountId;
      setStaleContext(browseError);
      faultCallbacks.current.refetch?.();
      dispatch({ type: "selectAccount", accountContextId: null, locations: [] });
      dispatch({ type: "forgetAccount", accountContextId: accountId });
    }
    if (browseError?.kind === "AccountMismatch" && accountId !== null) {
      if (reportedMismatch.current !== browseError) {
        reportedMismatch.current = browseError;
        faultCallbacks.current.mismatch?.(accountId);
      }
    } else {
      reportedMismatch.current = null;
    }
  }, [browseError, accountId]);

  return {
    paneId,
    enabled,
    browsing,
    nav,
    target,
    scope,
    dispatch,
    selectAccount,
    selectBucket: useCallback((bucket: string) => dispatch({ type: "selectBucket", bucket }), []),
    selectLocation: useCallback(
      (l: { bucket: string; prefix: string }) => dispatch({ type: "selectLocation", bucket: l.bucket, prefix: l.prefix }),
      [],
    ),
    openPrefix: useCallback((prefix: string) => dispatch({ type: "openPrefix", prefix }), []),
    goUp,
    closeBucket: useCallback(() => dispatch({ type: "closeBucket" }), []),
    dismissFallback: useCallback(() => dispatch({ type: "dismissFallback" }), []),
    currentAccount,
    currentLabel: currentAccount ? accountLabel(currentAccount) : null,
    accountFault: currentAccount
      ? { accountStatus: currentAccount.status, accountLastConnectedAt: currentAccount.lastConnectedAt, accountSource: currentAccount.source }
      : {},
    locations,
    openLocationId: findOpenLocation(locations, nav),
    ...readiness,
    filter,
    setFilter,
    sort,
    onSort: useCallback((column: SortColumn) => setSort((s) => nextSort(s, column)), []),
    selection: shownSelection,
    setSelection,
    selectedTargets,
    detailsKey,
    setDetailsKey,
    details,
    versions,
    showDeleted,
    setShowDeleted,
    canShowDeleted,
    versioning,
    versioningUnknown: deletedControl(versioning, versioningRead.isError) === "unknown",
    listing: useMemo(() => ({ ...listing, reload }), [listing, reload]),
    deletedListing: useMemo(() => ({ ...deletedListing, reload: reloadDeleted }), [deletedListing, reloadDeleted]),
    shownListingStatus: shownListingStatus(readiness, listing.status),
    allRows,
    rows,
    totals,
    reload,
    refreshIfShowing,
    viewFailure: shownFailure,
    browseError,
    rehomingAccount: bucketsError?.kind === "UnknownAccountContext",
    staleContext,
    setStaleContext,
    fail: useCallback(
      (error: CoreError, view?: string) => setViewFailure({ view: view ?? scope, error }),
      [scope],
    ),
    clearFailure: useCallback(() => setViewFailure(null), []),
    actionNote: actionNote.text,
    actionNoteTone: actionNote.tone,
    setActionNote,
  };
}

export type PaneController = ReturnType<typeof usePaneController>;
