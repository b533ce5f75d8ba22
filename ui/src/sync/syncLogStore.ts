// The log of one sync job: pages of 100 from sync_log_get, newest first, fetched one at a time
// (each older page asks for the entries before the oldest held), de-duplicated by seq, with
// the entries of the sync channel put in front as they arrive. Every change of job (and
// reload) raises the generation, so answers for an earlier job are dropped. Page answers
// rebuild at once; live entries at most every 100 ms.

import type { Commands } from "../ipc/commands";
import { normaliseError, type CoreError } from "../ipc/errors";
import type { SyncLogEntry } from "../ipc/sync";
import type { LogListener } from "./syncJobsStore";

export const LOG_PAGE = 100;
export const LOG_REBUILD_MS = 100;

export interface SyncLogState {
  entries: readonly SyncLogEntry[];
  loading: boolean;
  loadingOlder: boolean;
  exhausted: boolean;
  error: CoreError | null;
}

const EMPTY: SyncLogState = { entries: [], loading: false, loadingOlder: false, exhausted: false, error: null };

export type OnLogAppended = (jobId: string, listener: LogListener) => () => void;

export class SyncLogStore {
  private jobId: string | null = null;
  private entries: SyncLogEntry[] = [];
  private readonly held = new Set<number>();
  private generation = 0;
  private fetching = false;
  private state: SyncLogState = EMPTY;
  private readonly listeners = new Set<() => void>();
  private unlisten: (() => void) | null = null;
  private lastRebuild = -Infinity;
  private pending: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    private readonly commands: Pick<Commands, "syncLogGet">,
    private readonly onLogAppended: OnLogAppended,
    private readonly now: () => number = Date.now,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): SyncLogState => this.state;

  // Follows another job (or none); the same job again changes nothing.
  show(jobId: string | null): void {
    if (this.stopped || jobId === this.jobId) return;
    this.jobId = jobId;
    this.unlisten?.();
    this.unlisten = jobId === null ? null : this.onLogAppended(jobId, (entry) => this.live(entry));
    this.reset();
  }

  reload = (): void => {
    if (!this.stopped) this.reset();
  };

  loadOlder = (): void => {
    if (this.stopped || this.jobId === null || this.state.exhausted || this.fetching) return;
    const oldest = this.entries[this.entries.length - 1];
    this.fetch(oldest ? oldest.seq : null);
  };

  stop(): void {
    this.stopped = true;
    this.unlisten?.();
    this.unlisten = null;
    if (this.pending !== null) clearTimeout(this.pending);
    this.pending = null;
  }

  private reset(): void {
    this.generation += 1;
    this.entries = [];
    this.held.clear();
    this.fetching = false;
    if (this.pending !== null) clearTimeout(this.pending);
    this.pending = null;
    this.set({ ...EMPTY, entries: [], loading: this.jobId !== null });
    if (this.jobId !== null) this.fetch(null);
  }

  private fetch(beforeSeq: number | null): void {
    if (this.fetching || this.jobId === null) return;
    this.fetching = true;
    const generation = this.generation;
    if (beforeSeq !== null) this.set({ loadingOlder: true });
    this.commands.syncLogGet({ jobId: this.jobId, beforeSeq, limit: LOG_PAGE }).then(
      (page) => {
        if (this.stopped || generation !== this.generation) return;
        this.fetching = false;
        for (const entry of page) this.hold(entry);
        this.entries.sort((a, b) => b.seq - a.seq);
        this.lastRebuild = this.now();
        if (this.pending !== null) clearTimeout(this.pending);
        this.pending = null;
        this.set({
          entries: [...this.entries],
          exhausted: page.length < LOG_PAGE,
          error: null,
          loading: false,
          loadingOlder: false,
        });
      },
      (err: unknown) => {
        if (this.stopped || generation !== this.generation) return;
        this.fetching = false;
        this.set({ error: normaliseError(err), loading: false, loadingOlder: false });
      },
    );
  }

  private hold(entry: SyncLogEntry): boolean {
    if (this.held.has(entry.seq)) return false;
    this.held.add(entry.seq);
    this.entries.push(entry);
    return true;
  }

  private live(entry: SyncLogEntry): void {
    if (this.stopped || entry.jobId !== this.jobId || this.held.has(entry.seq)) return;
    this.held.add(entry.seq);
    this.entries.unshift(entry);
    const since = this.now() - this.lastRebuild;
    if (since >= LOG_REBUILD_MS) {
      this.rebuildLive();
    } else if (this.pending === null) {
      this.pending = setTimeout(() => this.rebuildLive(), LOG_REBUILD_MS - since);
    }
  }

  private rebuildLive(): void {
    this.pending = null;
    if (this.stopped) return;
    this.lastRebuild = this.now();
    this.set({ entries: [...this.entries] });
  }

  private set(change: Partial<SyncLogState>): void {
    this.state = { ...this.state, ...change };
    for (const l of this.listeners) l();
  }
}
