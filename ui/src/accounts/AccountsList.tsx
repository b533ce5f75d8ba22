// The sidebar's list of accounts: picks the account the active pane works under, shows how each
// one is connected and where its credentials live, and offers the selected account's actions.
// It keeps no state of its own beyond where focus goes back to; the shell connects, removes and
// opens dialogs through the callbacks.

import { useEffect, useRef } from "react";

import { Icon } from "../components/Icon";
import type { ErrorAction } from "../components/describeError";
import { ErrorNotice } from "../components/ErrorNotice";
import { accountLabel } from "../format/accounts";
import { displayText } from "../format/displayText";
import type { CoreError } from "../ipc/errors";
import type { AccountSummary } from "../ipc/types";
import {
  MISMATCH_HINT,
  NO_ACCOUNTS_HINT,
  PLAINTEXT_BADGE,
  SESSION_ONLY_BADGE,
  SESSION_ONLY_NOTE,
  STATUS_PRESENTATION,
  identityLine,
  sourceLine,
} from "./accountTexts";
import { useNow } from "./useNow";

const NO_IDS: ReadonlySet<string> = new Set();

export interface AccountsListProps {
  accounts: readonly AccountSummary[];
  selectedId: string | null;
  connectingIds?: ReadonlySet<string>;
  mismatchedId?: string | null;
  // The last failed connection attempt per account; shown under the selected account.
  connectFaults?: ReadonlyMap<string, CoreError>;
  onSelect: (id: string) => void;
  onAdd: () => void;
  onReconnect: (id: string) => void;
  onRemove: (account: AccountSummary) => void;
  onManageLocations?: (account: AccountSummary) => void;
  onRecover?: (action: ErrorAction) => void;
  // The clock, for tests; the list reads the time itself otherwise.
  now?: number;
}

function WarningBadge({ full, short }: { full: string; short: string }) {
  return (
    <span className="badge badge--warn" title={full}>
      <span aria-hidden="true">{short}</span>
      <span className="visually-hidden">{full}</span>
    </span>
  );
}

export function AccountsList({
  accounts,
  selectedId,
  connectingIds = NO_IDS,
  mismatchedId = null,
  connectFaults,
  onSelect,
  onAdd,
  onReconnect,
  onRemove,
  onManageLocations,
  onRecover,
  now: fixedNow,
}: AccountsListProps) {
  const tickingNow = useNow();
  const now = fixedNow ?? tickingNow;
  // A connect button is disabled while its connection runs, and the browser takes the focus off
  // it; once the connection has ended it gets the focus back, unless focus went elsewhere.
  const refocus = useRef<string | null>(null);
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    const id = refocus.current;
    if (id === null || connectingIds.has(id)) return;
    refocus.current = null;
    const active = document.activeElement;
    if (active !== null && active !== document.body && active.isConnected) return;
    const buttons = list.current?.querySelectorAll<HTMLButtonElement>("[data-connect-for]") ?? [];
    [...buttons].find((b) => b.dataset.connectFor === id && !b.disabled)?.focus();
  }, [connectingIds]);
  return (
    <section className="sidebar__section" aria-labelledby="accounts-heading">
      <h2 className="sidebar__heading">
        <span id="accounts-heading">Accounts</span>
        <button
          type="button"
          className="btn btn--quiet btn--small sidebar__add"
          aria-label="Add account"
          title="Add account"
          onClick={onAdd}
        >
          <Icon name="add" size="sm" />
          <span className="sidebar__add-text">Add account</span>
        </button>
      </h2>
      {accounts.length === 0 ? (
        <p className="sidebar__hint">{NO_ACCOUNTS_HINT}</p>
      ) : (
        <ul ref={list} className="accounts" aria-labelledby="accounts-heading">
          {accounts.map((a) => {
            const id = a.accountContextId;
            const selected = id === selectedId;
            const status = STATUS_PRESENTATION[a.status];
            const name = displayText(a.displayName, 80);
            const identity = displayText(identityLine(a), 120);
            const source = sourceLine(a, now);
            const connecting = connectingIds.has(id);
            const fault = selected ? connectFaults?.get(id) : undefined;
            return (
              <li key={id} className={selected ? "accounts__item accounts__item--actioned" : "accounts__item"}>
                <button
                  type="button"
                  className="account"
                  aria-current={selected ? "true" : undefined}
                  onClick={() => onSelect(id)}
                >
                  <span className="account__name" title={name}>
                    {name}
                  </span>
                  <span className="account__line" title={identity}>
                    {identity}
                  </span>
                  <span className="account__line" title={source}>
                    {source}
                  </span>
                  <span className="account__badges">
                    <span className={`badge badge--${status.tone}`}>{status.label}</span>
                    {a.plaintextOnDisk ? <WarningBadge {...PLAINTEXT_BADGE} /> : null}
                    {a.sessionOnly ? <WarningBadge {...SESSION_ONLY_BADGE} /> : null}
                  </span>
                  {a.sessionOnly ? <span className="account__note">{SESSION_ONLY_NOTE}</span> : null}
                </button>
                {selected ? (
                  <div className="account__actions">
                    {id === mismatchedId ? (
                      <p className="account__hint">{MISMATCH_HINT}</p>
                    ) : (
                      <button
                        type="button"
                        className="btn btn--small"
                        disabled={connecting}
                        data-connect-for={id}
                        onClick={() => {
                          refocus.current = id;
                          onReconnect(id);
                        }}
                      >
                        {connecting ? "Connecting…" : status.connectLabel}
                      </button>
                    )}
                    {onManageLocations ? (
                      <button type="button" className="btn btn--small" onClick={() => onManageLocations(a)}>
                        Manage locations…
                      </button>
                    ) : null}
                    <button
                      type="button"
                      className="btn btn--small btn--danger account__remove"
                      onClick={() => onRemove(a)}
                    >
                      Remove
                    </button>
                  </div>
                ) : null}
                {fault && !connecting ? (
                  <ErrorNotice
                    error={fault}
                    accountLabel={accountLabel(a)}
                    accountStatus={a.status}
                    accountLastConnectedAt={a.lastConnectedAt}
                    accountSource={a.source}
                    onRetry={() => onReconnect(id)}
                    onRecover={onRecover}
                  />
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
