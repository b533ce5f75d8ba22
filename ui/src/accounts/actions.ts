// Action runners through which views change accounts. Every run ends by reading the account
// list again: a failed connect or sign-in can change an account's status too.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { useCommands } from "../ipc/context";
import { normaliseError, type CoreError } from "../ipc/errors";
import { queryKeys } from "../ipc/queries";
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

export interface AccountActionRunner<Req, Res> {
  run(request: Req): Promise<Res>;
  isPending: boolean;
}

// Runs one account command; the result or the page error record goes back to the caller.
export function useAccountActionRunner<Req, Res>(command: (request: Req) => Promise<Res>): AccountActionRunner<Req, Res> {
  const queryClient = useQueryClient();
  const mounted = useMounted();
  const [isPending, setPending] = useState(false);
  const run = useCallback(
    async (request: Req): Promise<Res> => {
      setPending(true);
      try {
        return await command(request);
      } catch (err) {
        throw normaliseError(err);
      } finally {
        if (mounted.current) setPending(false);
        void queryClient.invalidateQueries({ queryKey: queryKeys.accounts });
      }
    },
    [command, queryClient, mounted],
  );
  return { run, isPending };
}

export function useAddAccount() {
  return useAccountActionRunner(useCommands().accountsAdd);
}

export function useSubmitMfa() {
  return useAccountActionRunner(useCommands().accountsSubmitMfa);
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

// Counts connects per account, so two overlapping connects of one account keep it pending
// until both have ended.
export function useConnectTracker(): ConnectTracker {
  const commands = useCommands();
  const queryClient = useQueryClient();
  const mounted = useMounted();
  const counts = useRef(new Map<string, number>());
  const [pending, setPending] = useState<ReadonlySet<string>>(() => new Set());
  const publish = useCallback(() => setPending(new Set(counts.current.keys())), []);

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
      commands.accountsConnect({ accountContextId }).then(
        (summary) => {
          settle();
          void queryClient.invalidateQueries({ queryKey: queryKeys.accounts });
          onSuccess?.(summary);
        },
        (err: unknown) => {
          settle();
          void queryClient.invalidateQueries({ queryKey: queryKeys.accounts });
          onError?.(normaliseError(err));
        },
      );
    },
    [commands, queryClient, mounted, publish],
  );
  return { run, pending };
}

// Removes an account; the account list is read again however it ends.
export function useRemoveAccount() {
  const commands = useCommands();
  const queryClient = useQueryClient();
  return useMutation<RemoveAccountResult, CoreError, { accountContextId: string }>({
    mutationFn: async (request) => {
      try {
        return await commands.accountsRemove(request);
      } catch (err) {
        throw normaliseError(err);
      }
    },
    onSettled: () => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.accounts });
    },
  });
}

// Saves an account's whole list of locations. The saved list goes into the cached account list
// at once (so the sidebar shows it), and the account list is then read again.
export function useSaveLocations() {
  const commands = useCommands();
  const queryClient = useQueryClient();
  return useMutation<AccountLocation[], CoreError, SetLocationsRequest>({
    mutationFn: async (request) => {
      try {
        return await commands.accountsSetLocations(request);
      } catch (err) {
        throw normaliseError(err);
      }
    },
    onSuccess: (saved, request) => {
      queryClient.setQueryData<AccountSummary[]>(queryKeys.accounts, (list) =>
        list?.map((a) => (a.accountContextId === request.accountContextId ? { ...a, locations: saved } : a)),
      );
    },
    onSettled: () => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.accounts });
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
