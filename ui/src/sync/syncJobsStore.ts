// The saved sync jobs with their live statuses: the list from sync_jobs_list, the statuses from
// the sync channel (which win over the listed ones until a job is updated or removed), and the
// listeners of each job's new log entries. Status messages change the model at once; the view
// is rebuilt at most every 100 ms. A derived job keeps its identity while neither its record
// nor its status changed, so rows of other jobs are not drawn again.

import type { Commands } from "../ipc/commands";
import { normaliseError, type CoreError } from "../ipc/errors";
import type {
  CreateSyncJobRequest,
  SyncEvent,
  SyncJob,
  SyncJobStatus,
  SyncLogEntry,
  UpdateSyncJobRequest,
} from "../ipc/sync";

export const REBUILD_MS = 100;

export interface SyncJobsState {
  jobs: readonly SyncJob[];
  loading: boolean;
  error: CoreError | null;
  actionError: CoreError | null;
}

export type SyncCommands = Pick<
  Commands,
  "syncJobsList" | "syncJobsCreate" | "syncJobsUpdate" | "syncJobsRemove" | "syncJobsRunNow" | "syncSubscribe"
>;

export type LogListener = (entry: SyncLogEntry) => void;

export class SyncJobsStore {
  private raw: SyncJob[] = [];
  private readonly statuses = new Map<string, SyncJobStatus>();
  private readonly logListeners = new Map<string, Set<LogListener>>();
  private derived = new Map<string, { raw: SyncJob; status: SyncJobStatus; job: SyncJob }>();
  private state: SyncJobsState = { jobs: [], loading: true, error: null, actionError: null };
  private readonly listeners = new Set<() => void>();
  private lastRebuild = -Infinity;
  private pending: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    private readonly commands: SyncCommands,
    private readonly now: () => number = Date.now,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): SyncJobsState => this.state;

  start(): void {
    this.commands.syncSubscribe((m) => this.message(m)).then(
      (statuses) => {
        if (this.stopped) return;
        for (const s of statuses) this.statuses.set(s.jobId, s);
        this.rebuild();
      },
      (err: unknown) => {
        if (this.stopped) return;
        this.set({ actionError: normaliseError(err) });
      },
    );
    this.commands.syncJobsList().then(
      (jobs) => {
        if (this.stopped) return;
        this.raw = jobs;
        this.state = { ...this.state, loading: false, error: null };
        this.rebuild();
      },
      (err: unknown) => {
        if (this.stopped) return;
        this.set({ loading: false, error: normaliseError(err) });
      },
    );
  }

  stop(): void {
    this.stopped = true;
    if (this.pending !== null) clearTimeout(this.pending);
    this.pending = null;
    this.logListeners.clear();
  }

  message(message: SyncEvent): void {
    if (this.stopped) return;
    if (message.event === "LogAppended") {
      for (const listener of [...(this.logListeners.get(message.jobId) ?? [])]) listener(message.entry);
      return;
    }
    this.statuses.set(message.jobId, message.status);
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

  // Lists again; a failure becomes the action error.
  refresh = (): void => {
    this.commands.syncJobsList().then(
      (jobs) => {
        if (this.stopped) return;
        this.raw = jobs;
        this.state = { ...this.state, loading: false, error: null };
        this.rebuild();
      },
      (err: unknown) => {
        if (this.stopped) return;
        this.set({ actionError: normaliseError(err) });
      },
    );
  };

  // A failure is thrown to the caller (the form).
  create = async (request: CreateSyncJobRequest): Promise<SyncJob> => {
    const job = await this.commands.syncJobsCreate(request);
    if (!this.stopped) {
      this.raw = [...this.raw.filter((j) => j.jobId !== job.jobId), job];
      this.state = { ...this.state, actionError: null };
      this.rebuild();
      this.refresh();
    }
    return job;
  };

  update = async (request: UpdateSyncJobRequest): Promise<SyncJob> => {
    const job = await this.commands.syncJobsUpdate(request);
    if (!this.stopped) {
      this.raw = this.raw.map((j) => (j.jobId === job.jobId ? job : j));
      this.statuses.set(job.jobId, job.status);
      this.state = { ...this.state, actionError: null };
      this.rebuild();
      this.refresh();
    }
    return job;
  };

  // Settles once the answer is applied; a failure becomes the action error.
  setEnabled = (jobId: string, enabled: boolean): Promise<void> =>
    this.update({ jobId, enabled }).then(
      () => undefined,
      (err: unknown) => {
        if (!this.stopped) this.set({ actionError: normaliseError(err) });
      },
    );

  remove = (jobId: string): void => {
    this.commands.syncJobsRemove({ jobId }).then(
      () => {
        if (this.stopped) return;
        this.raw = this.raw.filter((j) => j.jobId !== jobId);
        this.statuses.delete(jobId);
        this.state = { ...this.state, actionError: null };
        this.rebuild();
        this.refresh();
      },
      (err: unknown) => {
        if (!this.stopped) this.set({ actionError: normaliseError(err) });
      },
    );
  };

  runNow = (jobId: string): void => {
    this.commands.syncJobsRunNow({ jobId }).then(
      () => {
        if (!this.stopped && this.state.actionError !== null) this.set({ actionError: null });
      },
      (err: unknown) => {
        if (!this.stopped) this.set({ actionError: normaliseError(err) });
      },
    );
  };

  onLogAppended = (jobId: string, listener: LogListener): (() => void) => {
    let set = this.logListeners.get(jobId);
    if (!set) {
      set = new Set();
      this.logListeners.set(jobId, set);
    }
    set.add(listener);
    return () => {
      const current = this.logListeners.get(jobId);
      current?.delete(listener);
      if (current && current.size === 0) this.logListeners.delete(jobId);
    };
  };

  dismissActionError = (): void => {
    if (this.state.actionError !== null) this.set({ actionError: null });
  };

  private rebuild(): void {
    if (this.stopped) return;
    if (this.pending !== null) {
      clearTimeout(this.pending);
      this.pending = null;
    }
    this.lastRebuild = this.now();
    const next = new Map<string, { raw: SyncJob; status: SyncJobStatus; job: SyncJob }>();
    const jobs = this.raw.map((listed) => {
      const before = this.derived.get(listed.jobId);
      // A list answer repeats unchanged records: keep the one held.
      const raw = before && sameRecord(before.raw, listed) ? before.raw : listed;
      const status = this.statuses.get(raw.jobId) ?? raw.status;
      const job =
        before && before.raw === raw && before.status === status
          ? before.job
          : status === raw.status
            ? raw
            : { ...raw, status };
      next.set(raw.jobId, { raw, status, job });
      return job;
    });
    this.derived = next;
    this.set({ jobs });
  }

  private set(change: Partial<SyncJobsState>): void {
    this.state = { ...this.state, ...change };
    for (const l of this.listeners) l();
  }
}

const RECORD_FIELDS = [
  "jobId",
  "accountContextId",
  "bucket",
  "prefix",
  "folderPath",
  "direction",
  "intervalSecs",
  "enabled",
  "createdAt",
] as const;

// The job's own fields, its listed status aside (the held one is compared separately).
function sameRecord(a: SyncJob, b: SyncJob): boolean {
  return RECORD_FIELDS.every((f) => a[f] === b[f]) && (a.status === b.status || sameStatus(a.status, b.status));
}

function sameStatus(a: SyncJobStatus, b: SyncJobStatus): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
