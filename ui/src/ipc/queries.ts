// Cached reads of backend data that several views show. One entry per key, shared by every
// view that reads it; retries are off (the client never repeats a call on its own), and each
// read has the freshness its data needs.

import {
  QueryClient,
  useMutation,
  useQuery,
  useQueryClient,
  type UseMutationOptions,
  type UseMutationResult,
  type UseQueryResult,
} from "@tanstack/react-query";
import { useCallback } from "react";
import { useCommands } from "./context";
import { normaliseError, type CoreError } from "./errors";
import type { ObjectHead, VersionListing } from "./objects";
import type { AccountSummary, AppInfo, BucketEntry, BucketVersioning, ProfileSummary, Settings, UpdateSettingsRequest } from "./types";

declare module "@tanstack/react-query" {
  interface Register {
    defaultError: CoreError;
  }
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: false },
      mutations: { retry: false },
    },
  });
}

export const queryKeys = {
  appInfo: ["appInfo"] as const,
  accounts: ["accounts"] as const,
  profiles: ["profiles"] as const,
  settings: ["settings"] as const,
  buckets: (accountId: string | null) => ["buckets", accountId ?? "none"] as const,
  bucketVersioning: (accountId: string | null, bucket: string | null) =>
    ["bucketVersioning", accountId ?? "none", bucket ?? ""] as const,
  objectDetails: (accountId: string | null, bucket: string | null, key: string | null) =>
    ["objectDetails", accountId ?? "none", bucket ?? "", key ?? ""] as const,
  objectVersions: (accountId: string | null, bucket: string | null, key: string | null) =>
    ["objectVersions", accountId ?? "none", bucket ?? "", key ?? ""] as const,
};

const SIXTY_SECONDS = 60_000;
const THIRTY_SECONDS = 30_000;

// Every failure a read stores is a page error record, whatever was thrown.
function reading<T>(read: () => Promise<T>): () => Promise<T> {
  return async () => {
    try {
      return await read();
    } catch (err) {
      throw normaliseError(err);
    }
  };
}

export function useAppInfo(): UseQueryResult<AppInfo> {
  const commands = useCommands();
  return useQuery({ queryKey: queryKeys.appInfo, queryFn: reading(commands.appInfo), staleTime: Infinity });
}

export function useAccounts(): UseQueryResult<AccountSummary[]> {
  const commands = useCommands();
  return useQuery({ queryKey: queryKeys.accounts, queryFn: reading(commands.accountsList), staleTime: 0 });
}

// Enabled only while the caller shows the profiles (the add-account dialog's profile tab).
export function useProfiles(enabled: boolean): UseQueryResult<ProfileSummary[]> {
  const commands = useCommands();
  return useQuery({
    queryKey: queryKeys.profiles,
    queryFn: reading(commands.accountsListProfiles),
    staleTime: SIXTY_SECONDS,
    enabled,
  });
}

export function useSettings(): UseQueryResult<Settings> {
  const commands = useCommands();
  return useQuery({ queryKey: queryKeys.settings, queryFn: reading(commands.settingsGet), staleTime: Infinity });
}

// Off without an account, and until the caller says the account is ready to browse.
export function useBuckets(accountId: string | null, ready: boolean): UseQueryResult<BucketEntry[]> {
  const commands = useCommands();
  return useQuery({
    queryKey: queryKeys.buckets(accountId),
    queryFn: reading(() => commands.bucketsList({ accountContextId: accountId ?? "" })),
    staleTime: 0,
    enabled: accountId !== null && ready,
  });
}

export function useBucketVersioning(
  accountId: string | null,
  bucket: string | null,
  allowed: boolean,
): UseQueryResult<BucketVersioning> {
  const commands = useCommands();
  return useQuery({
    queryKey: queryKeys.bucketVersioning(accountId, bucket),
    queryFn: reading(() =>
      commands.bucketsGetVersioning({ accountContextId: accountId ?? "", bucket: bucket ?? "" }),
    ),
    // A bucket's versioning rarely changes, so an answer is kept; "Unknown" is no answer (the
    // read failed on the way) and is read again on the next visit.
    staleTime: (query) => (query.state.data === "Unknown" ? 0 : Infinity),
    enabled: accountId !== null && !!bucket && allowed,
  });
}

// Whether a cached read holds no answer worth keeping: a failure, or a versioning state that
// could not be read.
export function readFailed(query: { state: { status: string; data?: unknown } }, key: readonly unknown[]): boolean {
  if (query.state.status === "error") return true;
  return key[0] === "bucketVersioning" && query.state.data === "Unknown";
}

// Reads again, now for what is shown and on its next use for the rest, every cached read of the
// account that failed (its buckets, versioning states, object details and versions): what failed
// while the account could not connect says nothing once it has.
export function rereadFailedReads(queryClient: QueryClient, accountContextId: string): Promise<void> {
  return queryClient.invalidateQueries({
    predicate: (q) => q.queryKey[1] === accountContextId && q.queryKey[0] !== "accounts" && readFailed(q, q.queryKey),
  });
}

export interface ObjectTarget {
  accountContextId: string;
  bucket: string;
  key: string;
}

export function useObjectDetails(target: ObjectTarget | null): UseQueryResult<ObjectHead> {
  const commands = useCommands();
  return useQuery({
    queryKey: queryKeys.objectDetails(target?.accountContextId ?? null, target?.bucket ?? null, target?.key ?? null),
    queryFn: reading(() => commands.objectsHead({ ...target, versionId: null })),
    staleTime: THIRTY_SECONDS,
    enabled: target !== null,
  });
}

export function useObjectVersions(target: ObjectTarget | null): UseQueryResult<VersionListing> {
  const commands = useCommands();
  return useQuery({
    queryKey: queryKeys.objectVersions(target?.accountContextId ?? null, target?.bucket ?? null, target?.key ?? null),
    queryFn: reading(() => commands.objectsListVersions({ ...target })),
    staleTime: 0,
    enabled: target !== null,
  });
}

// A write to the backend: one mutation per caller (its own pending and error state) whose
// failures are page error records, whatever was thrown.
export function useWrite<Req, Res>(
  command: (request: Req) => Promise<Res>,
  options: Omit<UseMutationOptions<Res, CoreError, Req>, "mutationFn"> = {},
): UseMutationResult<Res, CoreError, Req> {
  return useMutation<Res, CoreError, Req>({
    ...options,
    mutationFn: async (request) => {
      try {
        return await command(request);
      } catch (err) {
        throw normaliseError(err);
      }
    },
  });
}

// The settings write. Each caller gets its own write operation (its own saving and error
// state). The saved record replaces the cached settings without a refetch; turning the tray
// option on reads the application information again, as the tray's availability may change.
export function useSaveSettings() {
  const commands = useCommands();
  const queryClient = useQueryClient();
  return useWrite<UpdateSettingsRequest, Settings>(commands.settingsUpdate, {
    onSuccess: (saved, request) => {
      queryClient.setQueryData(queryKeys.settings, saved);
      if (request.keepRunningInTray === true) {
        void queryClient.invalidateQueries({ queryKey: queryKeys.appInfo });
      }
    },
  });
}

// Reads the application information again (each time the settings dialog opens).
export function useRefreshAppInfo(): () => void {
  const queryClient = useQueryClient();
  return useCallback(() => {
    void queryClient.invalidateQueries({ queryKey: queryKeys.appInfo });
  }, [queryClient]);
}
