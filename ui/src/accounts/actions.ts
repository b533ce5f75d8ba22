// The writes through which views change accounts. Every write ends by reading the account list
// again: a failed connect or sign-in can change an account's status too.

import { useQueryClient, type UseMutationOptions } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { useCommands } from "../ipc/context";
import type { CoreError } from "../ipc/errors";
import { queryKeys, useWrite } from "../ipc/queries";
import type {
  AccountLocation,
  AccountSummary,
  RemoveAccountResult,
  SetLocationsRequest,
} from "../ipc/types";

function useMounted(): { readonly current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

// An account write; the account list is read again however it ends (a failed connect or
// sign-in can change an account's status too).
function useAccountWrite<Req, Res>(
  command: (request: Req) => Promise<Res>,
  options: Omit<UseMutationOptions<Res, CoreError, Req>, "mutationFn" | "onSettled"> = {},
) {
  const queryClient = useQueryClient();
  return useWrite<Req, Res>(command, {
    ...options,
    onSettled: () => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.accounts });
    },
  });
}

export function useAddAccount() {
  return useAccountWrite(useCommands().accountsAdd);
}

export function useSubmitMfa() {
  return useAccountWrite(useCommands().accountsSubmitMfa);
}

export interface ConnectTracker {
  run(
    accountContextId: string,
    onSuccess?: (summary: AccountSummary) => void,
    onError?: (error: CoreError) => void,
  ): void;
  // Accounts with at least one connect in flight.
  pending: ReadonlySet<string>;
}

// Connects accounts. Connects are counted per account, so two overlapping connects of one
// account keep it pending until both have ended; the count changes in the same step as the
// call (panes must see the account as connecting before they would list with it).
export function useConnectTracker(): ConnectTracker {
  const connect = useAccountWrite(useCommands().accountsConnect);
  const mounted = useMounted();
  const counts = useRef(new Map<string, number>());
  const [pending, setPending] = useState<ReadonlySet<string>>(() => new Set());
  const publish = useCallback(() => setPending(new Set(counts.current.keys())), []);
  const connectAsync = connect.mutateAsync;
  const run = useCallback(
    (accountContextId: string, onSuccess?: (s: AccountSummary) => void, onError?: (e: CoreError) => void) => {
      counts.current.set(accountContextId, (counts.current.get(accountContextId) ?? 0) + 1);
      publish();
      const settle = () => {
        if (!mounted.current) return;
        const left = (counts.current.get(accountContextId) ?? 1) - 1;
        if (left <= 0) counts.current.delete(accountContextId);
        else counts.current.set(accountContextId, left);
        publish();
      };
      // Each call's own promise: the mutation's per-call callbacks would reach only the latest.
      connectAsync({ accountContextId }).then(
        (summary) => {
          settle();
          onSuccess?.(summary);
        },
        (error: CoreError) => {
          settle();
          onError?.(error);
        },
      );
    },
    [connectAsync, mounted, publish],
  );
  return { run, pending };
}

// Removes an account; the account list is read again however it ends.
export function useRemoveAccount() {
  return useAccountWrite<{ accountContextId: string }, RemoveAccountResult>(useCommands().accountsRemove);
}

// Saves an account's whole list of locations. The saved list goes into the cached account list
// at once (so the sidebar shows it), and the account list is then read again.
export function useSaveLocations() {
  const queryClient = useQueryClient();
  return useAccountWrite<SetLocationsRequest, AccountLocation[]>(useCommands().accountsSetLocations, {
    onSuccess: (saved, request) => {
      queryClient.setQueryData<AccountSummary[]>(queryKeys.accounts, (list) =>
        list?.map((a) => (a.accountContextId === request.accountContextId ? { ...a, locations: saved } : a)),
      );
    },
  });
}

// Puts a newly added account into the cached account list at once, so views that check the
// list (a pane selecting it) know it before the list has been read again.
export function useRememberAddedAccount(): (summary: AccountSummary) => void {
  const queryClient = useQueryClient();
  return useCallback(
    (summary: AccountSummary) => {
      queryClient.setQueryData<AccountSummary[]>(queryKeys.accounts, (list) =>
        list && !list.some((a) => a.accountContextId === summary.accountContextId) ? [...list, summary] : list,
      );
    },
    [queryClient],
  );
}
