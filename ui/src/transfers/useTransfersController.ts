// The page's one subscription to the transfer queue: the model changes at once with every
// message, the view is rebuilt at most every 100 ms (and once more when a "Pausing…" ends), and
// the row actions are sent from here with the last action's failure.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { Commands } from "../ipc/commands";
import { useCommands } from "../ipc/context";
import { normaliseError, type CoreError } from "../ipc/errors";
import { useWrite } from "../ipc/queries";
import type { ResolveConflictRequest, TransferEvent } from "../ipc/transfers";
import { applyEvent, applySnapshot, deriveView, EMPTY_VIEW, type QueueModel, type TransferAction, type TransferQueueView } from "./queueModel";

export const REBUILD_MS = 100;

export interface QueueState {
  view: TransferQueueView;
  loading: boolean;
  error: CoreError | null;
}

// Holds the model and its rebuild schedule; views are handed to listeners.
export class TransferQueueStore {
  private readonly model: QueueModel = new Map();
  private state: QueueState = { view: EMPTY_VIEW, loading: true, error: null };
  private readonly listeners = new Set<() => void>();
  private lastRebuild = -Infinity;
  private pending: ReturnType<typeof setTimeout> | null = null;
  private pausingTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(private readonly now: () => number = Date.now) {}

  get current(): QueueState {
    return this.state;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): QueueState => this.state;

  start(commands: Pick<Commands, "transfersSubscribe">): void {
    commands.transfersSubscribe((m) => this.message(m)).then(
      (snapshot) => {
        if (this.stopped) return;
        applySnapshot(this.model, snapshot);
        this.state = { ...this.state, loading: false };
        this.rebuild();
      },
      (err: unknown) => {
        if (this.stopped) return;
        this.set({ ...this.state, loading: false, error: normaliseError(err) });
      },
    );
  }

  stop(): void {
    this.stopped = true;
    if (this.pending !== null) clearTimeout(this.pending);
    if (this.pausingTimer !== null) clearTimeout(this.pausingTimer);
    this.pending = this.pausingTimer = null;
  }

  message(message: TransferEvent): void {
    if (this.stopped) return;
    if (!applyEvent(this.model, message, this.now())) return;
    const since = this.now() - this.lastRebuild;
    if (since >= REBUILD_MS) {
      this.rebuild();
    } else if (this.pending === null) {
      this.pending = setTimeout(() => {
        this.pending = null;
        this.rebuild();
      }, REBUILD_MS - since);
    }
  }

  private rebuild(): void {
    if (this.stopped) return;
    if (this.pending !== null) {
      clearTimeout(this.pending);
      this.pending = null;
    }
    const now = this.now();
    this.lastRebuild = now;
    const view = deriveView(this.model, now);
    if (this.pausingTimer !== null) clearTimeout(this.pausingTimer);
    this.pausingTimer = null;
    if (view.nextRefreshAt !== null) {
      this.pausingTimer = setTimeout(() => {
        this.pausingTimer = null;
        this.rebuild();
      }, Math.max(0, view.nextRefreshAt - now));
    }
    this.set({ ...this.state, view });
  }

  private set(state: QueueState): void {
    this.state = state;
    for (const l of this.listeners) l();
  }
}

export const OVERWRITE_UNCONFIRMED: CoreError = {
  kind: "InvalidInput",
  field: "overwriteConfirmed",
  message: "Overwriting needs an explicit confirmation first.",
};
export const OVERWRITE_SET_MISSING: CoreError = {
  kind: "InvalidInput",
  field: "transferIds",
  message: "An overwrite applied to more than one transfer needs the confirmed set.",
};

// The checks resolveConflict makes before anything is sent.
export function refuseResolve(request: ResolveConflictRequest): CoreError | null {
  if (request.decision !== "Overwrite") return null;
  if (!request.overwriteConfirmed) return OVERWRITE_UNCONFIRMED;
  if (request.applyToAll && (!request.transferIds || request.transferIds.length === 0)) return OVERWRITE_SET_MISSING;
  return null;
}

export interface TransfersController extends QueueState {
  snapshot: TransferQueueView;
  actionError: CoreError | null;
  dismissActionError: () => void;
  act: (action: TransferAction, transferId: string) => void;
  resolveConflict: (request: ResolveConflictRequest) => void;
  clearFinished: () => void;
}

export function useTransfersController(): TransfersController {
  const commands = useCommands();
  // A store per mount: the development double mount leaves the first one stopped (its channel
  // stays open on the backend, whose queue has no unsubscribe, and is ignored).
  const [store, setStore] = useState(() => new TransferQueueStore());
  useEffect(() => {
    const fresh = new TransferQueueStore();
    fresh.start(commands);
    setStore(fresh);
    return () => fresh.stop();
  }, [commands]);
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot, store.getSnapshot);
  const [actionError, setActionError] = useState<CoreError | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // Each answer only sets or clears the action error; the last answer wins.
  const settle = {
    onSuccess: () => void (mounted.current && setActionError(null)),
    onError: (error: CoreError) => void (mounted.current && setActionError(error)),
  };
  const pause = useWrite(commands.transfersPause, settle);
  const resume = useWrite(commands.transfersResume, settle);
  const cancel = useWrite(commands.transfersCancel, settle);
  const retry = useWrite(commands.transfersRetry, settle);
  const resolve = useWrite(commands.transfersResolveConflict, settle);
  const clear = useWrite(() => commands.transfersClearFinished(), settle);
  const writes = useRef({ pause, resume, cancel, retry, resolve, clear });
  writes.current = { pause, resume, cancel, retry, resolve, clear };

  const act = useCallback((action: TransferAction, transferId: string) => {
    writes.current[action].mutate({ transferId });
  }, []);
  const resolveConflict = useCallback((request: ResolveConflictRequest) => {
    const refused = refuseResolve(request);
    if (refused) {
      setActionError(refused);
      return;
    }
    writes.current.resolve.mutate(request);
  }, []);
  const clearFinished = useCallback(() => writes.current.clear.mutate(undefined), []);
  const dismissActionError = useCallback(() => setActionError(null), []);

  return { ...state, snapshot: state.view, actionError, dismissActionError, act, resolveConflict, clearFinished };
}
