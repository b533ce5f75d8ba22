// The window's hold on the accounts: the account list, the connects in flight, the last connect
// failure of each account, the account whose identity did not match, and the removal with the
// residue it may leave. The shell decides what a failure means for the panes and dialogs.

import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { useConnectTracker, useRememberAddedAccount, useRemoveAccount, useSaveLocations } from "../accounts/actions";
import { connectionStamps, justConnected, type ConnectionStamps } from "../accounts/connections";
import { accountLabel } from "../format/accounts";
import type { CoreError } from "../ipc/errors";
import { rereadFailedReads, useAccounts } from "../ipc/queries";
import type { AccountSummary } from "../ipc/types";
import type { RemovalResidue } from "./BannerSlot";

const NO_ACCOUNTS: AccountSummary[] = [];

function without(faults: ReadonlyMap<string, CoreError>, id: string): ReadonlyMap<string, CoreError> {
  if (!faults.has(id)) return faults;
  const next = new Map(faults);
  next.delete(id);
  return next;
}

export interface ConnectOptions {
  // Asked first when the connect needs an MFA code; true when the caller took care of it.
  onMfaRequired?: (error: CoreError) => boolean;
}

export function useAccountsController() {
  const accounts = useAccounts();
  const connectTracker = useConnectTracker();
  const removeAccount = useRemoveAccount();
  const saveLocations = useSaveLocations();
  const rememberAdded = useRememberAddedAccount();
  const [connectFaults, setConnectFaults] = useState<ReadonlyMap<string, CoreError>>(new Map());
  // The account whose confirmed identity did not match; marked in the accounts list.
  const [mismatchedId, setMismatchedId] = useState<string | null>(null);
  const [removalResidue, setRemovalResidue] = useState<RemovalResidue | null>(null);

  const list = accounts.data ?? NO_ACCOUNTS;

  // The mismatch mark goes with the account.
  useEffect(() => {
    if (!accounts.data) return;
    const known = new Set(accounts.data.map((a) => a.accountContextId));
    setMismatchedId((id) => (id !== null && !known.has(id) ? null : id));
  }, [accounts.data]);

  // An account that has just connected (by any road: Connect, Try again, a code, a sign-in)
  // has its failed reads read again, so no view keeps an error from before.
  const queryClient = useQueryClient();
  const stamps = useRef<ConnectionStamps | null>(null);
  useEffect(() => {
    if (!accounts.data) return;
    const now = connectionStamps(accounts.data);
    const connected = justConnected(stamps.current, now);
    stamps.current = now;
    for (const id of connected) void rereadFailedReads(queryClient, id);
  }, [accounts.data, queryClient]);

  const clearFault = useCallback((id: string) => setConnectFaults((faults) => without(faults, id)), []);

  const runConnect = connectTracker.run;
  const connect = useCallback(
    (id: string, options: ConnectOptions = {}) => {
      setConnectFaults((faults) => without(faults, id));
      runConnect(id, undefined, (error) => {
        if (error.kind === "MfaRequired" && options.onMfaRequired?.(error) === true) return;
        if (error.kind === "AccountMismatch") setMismatchedId(id);
        setConnectFaults((faults) => new Map(faults).set(id, error));
      });
    },
    [runConnect],
  );

  const mutateRemove = removeAccount.mutate;
  const remove = useCallback(
    (account: AccountSummary, onError: (error: CoreError) => void) => {
      const label = accountLabel(account);
      mutateRemove(
        { accountContextId: account.accountContextId },
        {
          onSuccess: (result) => {
            setRemovalResidue(result.cleanupWarning !== null ? { warning: result.cleanupWarning, accountLabel: label } : null);
          },
          onError,
        },
      );
    },
    [mutateRemove],
  );

  const refetch = accounts.refetch;
  return {
    query: accounts,
    list,
    pending: accounts.isPending,
    firstRun: accounts.isSuccess && list.length === 0,
    refetch: useCallback(() => void refetch(), [refetch]),
    byId: useCallback((id: string | null) => list.find((a) => a.accountContextId === id) ?? null, [list]),
    connect,
    connectPending: connectTracker.pending,
    connectFaults,
    clearFault,
    mismatchedId,
    setMismatchedId,
    remove,
    removalResidue,
    dismissResidue: useCallback(() => setRemovalResidue(null), []),
    saveLocations: saveLocations.mutateAsync,
    rememberAdded,
  };
}

export type AccountsController = ReturnType<typeof useAccountsController>;
