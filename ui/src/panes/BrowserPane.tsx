// The view of one pane: before a bucket is open, the prompt bar and an empty state pointing at
// the sidebar; once one is, the path, the toolbar, the notices, the object grid and the
// details panel. It reads the pane's controller and forwards what the user does.

import type { VersionFacts } from "../delete/deleteFlow";
import { useMemo } from "react";
import { EmptyState } from "../components/placeholders";
import { ErrorNotice } from "../components/ErrorNotice";
import type { ErrorAction } from "../components/describeError";
import { Icon, type IconName } from "../components/Icon";
import type { NoteTone } from "../transfers/copyOutcome";
import type { ListingRow } from "../format/keys";
import { Breadcrumbs } from "./Breadcrumbs";
import { DetailsPanel } from "./DetailsPanel";
import type { VersionIntent } from "./detailsModel";
import type { CopyDrag } from "./dragDrop";
import { toolbarActionId, type ObjectCommand, type ToolbarAction } from "../actions/objectActions";
import { ObjectGrid } from "./ObjectGrid";
import { PaneToolbar } from "./PaneToolbar";
import { DELETED_DENIED, DELETED_FAILED } from "./toolbarModel";
import type { PaneController } from "./usePaneController";
import { fallbackNote } from "./paneState";

// A reopened place that was gone or unreadable: what the pane showed instead.
function FallbackBanner({ controller }: { controller: PaneController }) {
  const fallback = controller.browsing.fallback;
  const text = fallback === null ? "" : fallbackNote(fallback);
  return (
    <>
      {fallback !== null ? (
        <div className="banner banner--warning pane__banner">
          <p className="banner__body">{text}</p>
          <div className="banner__actions">
            <button type="button" className="btn btn--small" aria-label="Dismiss the navigation message" onClick={controller.dismissFallback}>
              Dismiss
            </button>
          </div>
        </div>
      ) : null}
      <p className="visually-hidden" role="status" aria-label="Navigation status">
        {text}
      </p>
    </>
  );
}

// The note's mark by its tone: a check only for what is done.
const NOTE_ICONS: Record<NoteTone, IconName> = {
  done: "checked",
  info: "transfer-running",
  warning: "transfer-skipped",
  failed: "transfer-failed",
};

export interface BrowserPaneProps {
  controller: PaneController;
  split: boolean;
  // The pane's name in lower case ("left pane"), for the grid's name in split view.
  paneName?: string;
  onRecover?: (action: ErrorAction) => void;
  onRefreshAccounts?: () => void;
  onCommand: (command: ObjectCommand, targets: ListingRow[]) => void;
  onUploadFiles: () => void;
  onUploadFolder: () => void;
  onDeleteVersions: (versions: VersionFacts[], intent: VersionIntent) => void;
  onCopyVersionId: (versionId: string) => void;
  copyReason?: string | null;
  moveReason?: string | null;
  copyDrag?: CopyDrag;
  uploadShortcut: string;
  deleteShortcut: string;
  deleteKeyshortcuts: string;
  deleteBusyReason?: string | null;
  // Present while the sidebar is hidden.
  onShowSidebar?: () => void;
  // Present while the sidebar is shown.
  onFocusSidebar?: () => void;
  firstRun: boolean;
  hasAccounts: boolean;
  onAddAccount: () => void;
}

function NoBucket(props: BrowserPaneProps) {
  const c = props.controller;
  const label = c.currentAccount ? c.currentLabel : null;
  const hasLocations = c.locations.length > 0;
  const what = hasLocations ? "a location or a bucket" : "a bucket";
  const sidebarHidden = props.onShowSidebar !== undefined;
  const showSidebar = sidebarHidden ? (
    <button type="button" className="btn" onClick={props.onShowSidebar}>
      <Icon name="sidebar" />
      Show sidebar
    </button>
  ) : null;
  let title: string;
  if (label !== null) title = sidebarHidden ? `The sidebar is hidden. Show it to pick ${what}.` : `Pick ${what} from the sidebar.`;
  else if (props.firstRun) title = "No accounts yet.";
  else if (props.hasAccounts) title = sidebarHidden ? "The sidebar is hidden. Show it to pick an account." : "Pick an account from the sidebar.";
  else title = "No account is open.";
  const prompt =
    label === null
      ? "Select an account to begin."
      : hasLocations
        ? "Select a location or a bucket to browse it."
        : "Select a bucket to browse it.";
  return (
    <div className="browser" data-testid="browser-pane">
      <FallbackBanner controller={c} />
      <div className="browser__bar">
        <span>{prompt}</span>
        {label !== null ? <span className="browser__account">{label}</span> : null}
      </div>
      {c.staleContext !== null ? (
        <ErrorNotice error={c.staleContext} onRecover={props.onRecover} onRefreshAccounts={props.onRefreshAccounts} />
      ) : null}
      {label === null && props.firstRun ? (
        <EmptyState
          key="first-run"
          icon="account"
          title={title}
          hint={`Quorvane does not read any AWS credentials until you add an account.${sidebarHidden ? " Accounts are added in the sidebar, which is hidden." : ""}`}
          testId="first-run"
          actions={
            <>
              <button type="button" className="btn btn--primary" onClick={props.onAddAccount}>
                <Icon name="add" />
                Add account
              </button>
              {showSidebar}
            </>
          }
        />
      ) : (
        <EmptyState
          key="no-bucket"
          icon={label === null ? "account" : "bucket"}
          title={title}
          actions={
            showSidebar ?? (
              <button type="button" className="btn" onClick={props.onFocusSidebar}>
                <Icon name="sidebar" />
                Go to the sidebar
              </button>
            )
          }
        />
      )}
    </div>
  );
}

export function BrowserPane(props: BrowserPaneProps) {
  const c = props.controller;
  const detailsRow = useMemo(
    () => (c.detailsKey === null ? undefined : c.allRows.find((r) => r.key === c.detailsKey)),
    [c.allRows, c.detailsKey],
  );
  if (c.target === null || !c.currentAccount) return <NoBucket {...props} />;

  const label = c.currentLabel;
  const fault = c.accountFault;
  const onAction = (action: ToolbarAction) => {
    const id = toolbarActionId(action);
    if (id === "upload") props.onUploadFiles();
    else if (id === "refresh") c.reload();
    else props.onCommand(id, c.selectedTargets);
  };
  const deletedError = c.showDeleted && c.deletedListing.status === "error" ? c.deletedListing.error : null;
  const detailsOpen = c.detailsKey !== null && label !== null;

  return (
    <div className={detailsOpen ? "browser browser--with-details" : "browser"} data-testid="browser-pane">
      <div className="browser__main">
        <FallbackBanner controller={c} />
        <Breadcrumbs nav={c.nav} accountLabel={label} onOpenPrefix={c.openPrefix} onCloseBucket={c.closeBucket} />
        <PaneToolbar
          split={props.split}
          filter={c.filter}
          onFilter={c.setFilter}
          canShowDeleted={c.canShowDeleted}
          versioningUnknown={c.versioningUnknown}
          showDeleted={c.showDeleted}
          onShowDeleted={c.setShowDeleted}
          totals={c.totals}
          loaded={c.allRows.length}
          status={c.shownListingStatus}
          deletedStatus={c.deletedListing.status}
          deletedRows={c.deletedListing.rows.length}
          selected={c.selectedTargets.length}
          copyReason={props.copyReason}
          moveReason={props.moveReason}
          deleteBusyReason={props.deleteBusyReason}
          uploadShortcut={props.uploadShortcut}
          deleteShortcut={props.deleteShortcut}
          deleteKeys={props.deleteKeyshortcuts}
          onAction={onAction}
          onUploadFiles={props.onUploadFiles}
          onUploadFolder={props.onUploadFolder}
        />
        {c.viewFailure !== null ? (
          <ErrorNotice error={c.viewFailure.error} {...fault} accountLabel={label} onRetry={c.clearFailure} onRecover={props.onRecover} />
        ) : null}
        {deletedError !== null ? (
          <div className="browser__notice">
            <p>{deletedError.kind === "AccessDenied" ? DELETED_DENIED : DELETED_FAILED}</p>
            <ErrorNotice error={deletedError} {...fault} accountLabel={label} onRetry={c.deletedListing.reload} onRecover={props.onRecover} />
          </div>
        ) : null}
        {/* A confirmation (deleted, copied, queued) stays in view until the pane moves on or
            the user dismisses it; the status line announces it. */}
        <div className={c.actionNote ? `browser__note browser__note--${c.actionNoteTone}` : "visually-hidden"} data-tone={c.actionNoteTone}>
          <p role="status" className="browser__note-text">
            {c.actionNote ? <Icon name={NOTE_ICONS[c.actionNoteTone]} size="sm" /> : null}
            {c.actionNote}
          </p>
          {c.actionNote ? (
            <button type="button" className="btn btn--quiet btn--small" aria-label="Dismiss the note" onClick={() => c.setActionNote("")}>
              Dismiss
            </button>
          ) : null}
        </div>
        <ObjectGrid
          rows={c.rows}
          label={props.split && props.paneName ? `Objects in the ${props.paneName}` : "Objects"}
          status={c.shownListingStatus}
          error={c.listing.error}
          filter={c.filter}
          onClearFilter={() => c.setFilter("")}
          onUploadFiles={props.onUploadFiles}
          sort={c.sort}
          onSort={c.onSort}
          selection={c.selection}
          onSelectionChange={c.setSelection}
          onOpenPrefix={c.openPrefix}
          onGoUp={c.goUp}
          onCommand={props.onCommand}
          onRetry={c.reload}
          onRecover={props.onRecover}
          accountLabel={label}
          accountStatus={fault.accountStatus}
          accountLastConnectedAt={fault.accountLastConnectedAt}
          accountSource={fault.accountSource}
          deleteBusyReason={props.deleteBusyReason}
          copyReason={props.copyReason}
          moveReason={props.moveReason}
          copyDrag={props.copyDrag}
          paneId={c.paneId}
        />
      </div>
      {detailsOpen ? (
        <DetailsPanel
          objectKey={c.detailsKey!}
          row={detailsRow}
          details={c.details}
          versions={c.versions}
          accountLabel={label!}
          accountStatus={fault.accountStatus}
          accountLastConnectedAt={fault.accountLastConnectedAt}
          accountSource={fault.accountSource}
          onRecover={props.onRecover}
          onClose={() => c.setDetailsKey(null)}
          onCommand={props.onCommand}
          onDeleteVersions={props.onDeleteVersions}
          onCopyVersionId={props.onCopyVersionId}
          deleteBusyReason={props.deleteBusyReason}
        />
      ) : null}
    </div>
  );
}
