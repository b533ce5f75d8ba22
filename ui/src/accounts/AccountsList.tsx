// The sidebar's list of accounts: picks the account the active pane works under.

import { Icon } from "../components/Icon";
import { displayText } from "../format/displayText";
import type { CoreError } from "../ipc/errors";
import type { AccountSummary } from "../ipc/types";

export interface AccountsListProps {
  accounts: readonly AccountSummary[];
  selectedId: string | null;
  connectingIds?: ReadonlySet<string>;
  mismatchedId?: string | null;
  // The last failed connection attempt per account.
  connectFaults?: ReadonlyMap<string, CoreError>;
  onSelect: (id: string) => void;
  onAdd: () => void;
  onReconnect: (id: string) => void;
  onRemove: (account: AccountSummary) => void;
  onManageLocations?: (account: AccountSummary) => void;
}

export function AccountsList({ accounts, selectedId, onSelect, onAdd, onRemove }: AccountsListProps) {
  return (
    <section className="sidebar__section" aria-labelledby="accounts-heading">
      <h2 className="sidebar__heading">
        <span id="accounts-heading">Accounts</span>
        <button type="button" className="btn btn--quiet btn--small sidebar__add" aria-label="Add account" title="Add account" onClick={onAdd}>
          <Icon name="add" size="sm" />
          <span className="sidebar__add-text">Add account</span>
        </button>
      </h2>
      {accounts.length === 0 ? (
        <p className="sidebar__hint">
          No accounts yet. Add one to start browsing — Quorvane never reads your AWS credentials until you do.
        </p>
      ) : (
        <ul className="accounts" aria-labelledby="accounts-heading">
          {accounts.map((a) => {
            const selected = a.accountContextId === selectedId;
            const name = displayText(a.displayName, 80);
            const identity = `${a.accountId ?? "account ID not yet confirmed"} · ${a.region ?? "no default region"}`;
            return (
              <li key={a.accountContextId} className={selected ? "accounts__item accounts__item--actioned" : "accounts__item"}>
                <button
                  type="button"
                  className="account"
                  aria-current={selected ? "true" : undefined}
                  onClick={() => onSelect(a.accountContextId)}
                >
                  <span className="account__name" title={name}>
                    {name}
                  </span>
                  <span className="account__line" title={displayText(identity, 80)}>
                    {displayText(identity, 80)}
                  </span>
                </button>
                {selected ? (
                  <div className="account__actions">
                    <button type="button" className="btn btn--small btn--danger account__remove" onClick={() => onRemove(a)}>
                      Remove
                    </button>
                  </div>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
