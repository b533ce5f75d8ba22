// The browser pane as far as the shell needs it before a bucket is open: the prompt bar and
// the empty state that points at the sidebar.

import { EmptyState } from "../components/placeholders";
import { Icon } from "../components/Icon";

export interface BrowserPaneProps {
  accountLabel: string | null;
  firstRun: boolean;
  anyAccount: boolean;
  sidebarOpen: boolean;
  onShowSidebar: () => void;
  onFocusSidebar: () => void;
  onAddAccount: () => void;
}

export function BrowserPane({
  accountLabel,
  firstRun,
  anyAccount,
  sidebarOpen,
  onShowSidebar,
  onFocusSidebar,
  onAddAccount,
}: BrowserPaneProps) {
  const hiddenNote = sidebarOpen ? "" : " Accounts are added in the sidebar, which is hidden.";
  let title: string;
  if (accountLabel !== null) title = sidebarOpen ? "Pick a bucket from the sidebar." : "The sidebar is hidden. Show it to pick a bucket.";
  else if (firstRun) title = "No accounts yet.";
  else if (anyAccount) title = sidebarOpen ? "Pick an account from the sidebar." : "The sidebar is hidden. Show it to pick an account.";
  else title = "No account is open.";
  const showSidebar = sidebarOpen ? null : (
    <button type="button" className="btn" onClick={onShowSidebar}>
      <Icon name="sidebar" />
      Show sidebar
    </button>
  );
  return (
    <div className="browser" data-testid="browser-pane">
      <div className="browser__bar">
        <span>{accountLabel === null ? "Select an account to begin." : "Select a bucket to browse it."}</span>
        {accountLabel !== null ? <span className="browser__account">{accountLabel}</span> : null}
      </div>
      {accountLabel === null && firstRun ? (
        <EmptyState
          key="first-run"
          icon="account"
          title={title}
          hint={`Quorvane does not read any AWS credentials until you add an account.${hiddenNote}`}
          testId="first-run"
          actions={
            <>
              <button type="button" className="btn btn--primary" onClick={onAddAccount}>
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
          icon={accountLabel === null ? "account" : "bucket"}
          title={title}
          actions={
            showSidebar ?? (
              <button type="button" className="btn" onClick={onFocusSidebar}>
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
