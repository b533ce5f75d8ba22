// The two pane controllers of the page and what the shell does for them on its own: each pane
// is enabled while it is shown, an account a shown pane opens while disconnected is connected
// once without being asked, and an empty right pane opens on an account when split view comes on.

import { useEffect, useRef, useState } from "react";
import type { CoreError } from "../ipc/errors";
import type { AccountSummary } from "../ipc/types";
import { usePaneController, type PaneController } from "./usePaneController";
import type { PaneId } from "./splitView";

export interface PanesInputs {
  accounts: readonly AccountSummary[];
  accountsPending: boolean;
  connectFaults: ReadonlyMap<string, CoreError>;
  connectPending: ReadonlySet<string>;
  // The browser (not the sync view) is shown.
  browserShown: boolean;
  splitOn: boolean;
  activeId: PaneId;
  // The buckets list's error, given to the active pane only.
  bucketsError: CoreError | null;
  onAutoConnect: (accountContextId: string) => void;
  onRefetchAccounts: () => void;
  onAccountMismatch?: (accountContextId: string) => void;
  onViewChanged?: (paneId: PaneId) => void;
}

export interface Panes {
  a: PaneController;
  b: PaneController;
}

export function usePanes(inputs: PanesInputs): Panes {
  const [autoConnectTried, setTried] = useState<ReadonlySet<string>>(() => new Set());
  const shared = {
    accounts: inputs.accounts,
    accountsPending: inputs.accountsPending,
    connectFaults: inputs.connectFaults,
    connectPending: inputs.connectPending,
    autoConnectTried,
    onRefetchAccounts: inputs.onRefetchAccounts,
    onAccountMismatch: inputs.onAccountMismatch,
    onViewChanged: inputs.onViewChanged,
  };
  const a = usePaneController({
    ...shared,
    paneId: "a",
    enabled: inputs.browserShown,
    bucketsError: inputs.activeId === "a" ? inputs.bucketsError : null,
  });
  const b = usePaneController({
    ...shared,
    paneId: "b",
    enabled: inputs.browserShown && inputs.splitOn,
    bucketsError: inputs.activeId === "b" ? inputs.bucketsError : null,
  });

  const connect = useRef(inputs.onAutoConnect);
  connect.current = inputs.onAutoConnect;
  const targetA = a.autoConnectTarget;
  const targetB = b.autoConnectTarget;
  useEffect(() => {
    const fresh = [targetA, targetB].filter((id): id is string => id !== null && !autoConnectTried.has(id));
    if (fresh.length === 0) return;
    const unique = [...new Set(fresh)];
    setTried((tried) => new Set([...tried, ...unique]));
    for (const id of unique) connect.current(id);
  }, [targetA, targetB, autoConnectTried]);

  // Split view turned on with an empty right pane: it opens on the left pane's account, or the
  // only account there is, so that it is ready to pick a bucket.
  const splitWas = useRef(inputs.splitOn);
  const selectB = b.selectAccount;
  const openInA = a.nav.accountContextId;
  const openInB = b.nav.accountContextId;
  const onlyAccount = inputs.accounts.length === 1 ? inputs.accounts[0]!.accountContextId : null;
  useEffect(() => {
    const turnedOn = inputs.splitOn && !splitWas.current;
    splitWas.current = inputs.splitOn;
    if (!turnedOn || openInB !== null) return;
    const id = openInA ?? onlyAccount;
    if (id !== null) selectB(id);
  }, [inputs.splitOn, openInA, openInB, onlyAccount, selectB]);

  // Memory keeps only accounts the backend still knows.
  const dispatchA = a.dispatch;
  const dispatchB = b.dispatch;
  useEffect(() => {
    if (inputs.accountsPending) return;
    const ids = inputs.accounts.map((x) => x.accountContextId);
    dispatchA({ type: "accountsKnown", accountContextIds: ids });
    dispatchB({ type: "accountsKnown", accountContextIds: ids });
  }, [inputs.accounts, inputs.accountsPending, dispatchA, dispatchB]);

  return { a, b };
}
