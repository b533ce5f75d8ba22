// The delete flow: plan, confirm (with the typed phrase when the plan asks for one), run on a
// channel with cancelling, then a note or the list of what was refused. A generation count is
// raised by every begin and close; answers and messages of older generations are ignored.
// Channel messages can arrive before the execute answer names the run: the last early progress
// and an early end are kept until it does.

import { normaliseError, type CoreError } from "../ipc/errors";
import type { Commands } from "../ipc/commands";
import type { DeleteEvent, DeleteFailure, DeletePlan, DeleteSelection } from "../ipc/transfers";

export interface DeleteScope {
  accountContextId: string;
  bucket: string;
  prefix: string;
}

export type DeleteIntent = { kind: "objects" } | { kind: "versions"; versions: number; markers: number };

// What the page knows of a picked version, so the confirmation can name it (not sent).
export interface VersionFacts {
  key: string;
  versionId: string;
  lastModified: number | null;
  // null for a delete marker
  size: number | null;
}
export type DeleteOutcome = "done" | "cancelled" | "failed";

export type DeleteState =
  | { kind: "idle" }
  | { kind: "planning"; scope: DeleteScope; intent: DeleteIntent; foldersPicked: boolean; facts: VersionFacts[] }
  | {
      kind: "confirming";
      scope: DeleteScope;
      intent: DeleteIntent;
      plan: DeletePlan;
      typed: string;
      rejected: string | null;
      submitting: boolean;
      foldersPicked: boolean;
      facts: VersionFacts[];
    }
  | {
      kind: "running";
      scope: DeleteScope;
      intent: DeleteIntent;
      plan: DeletePlan;
      deleteId: string;
      deleted: number;
      failed: number;
      total: number;
      cancelling: boolean;
    }
  | {
      kind: "finished";
      scope: DeleteScope;
      intent: DeleteIntent;
      plan: DeletePlan;
      deleted: number;
      failures: DeleteFailure[];
      outcome: DeleteOutcome;
    };

export const IDLE: DeleteState = { kind: "idle" };

export interface DeleteReports {
  onError: (error: CoreError, scope: DeleteScope) => void;
  onNote: (note: string, scope: DeleteScope) => void;
  onFinished: (scope: DeleteScope) => void;
}

type DeleteCommands = Pick<Commands, "objectsDeletePlan" | "objectsDeleteExecute" | "objectsDeleteCancel">;

interface EndRecord {
  deleted: number;
  failures: DeleteFailure[];
  error: CoreError | null;
}

export function isMarkersOnly(intent: DeleteIntent): boolean {
  return intent.kind === "versions" && intent.versions === 0 && intent.markers > 0;
}
export function intentNoun(intent: DeleteIntent): string {
  return intent.kind === "objects" ? "object" : isMarkersOnly(intent) ? "delete marker" : "version";
}
export function intentVerb(intent: DeleteIntent): string {
  return isMarkersOnly(intent) ? "removed" : "deleted";
}
export function intentActionWord(intent: DeleteIntent): string {
  return isMarkersOnly(intent) ? "Restore" : "Delete";
}

// The intent the dialog words a plan with.
export function effectiveIntent(plan: DeletePlan, picked: DeleteIntent): DeleteIntent {
  if (plan.mode !== "Versions") return { kind: "objects" };
  if (picked.kind === "versions" && picked.versions + picked.markers === plan.objectCount) return picked;
  return { kind: "versions", versions: plan.objectCount, markers: 0 };
}

export class DeleteFlowMachine {
  private state_: DeleteState = IDLE;
  private generation = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly commands: DeleteCommands,
    private readonly reports: DeleteReports,
    private readonly noteText: (outcome: DeleteOutcome, intent: DeleteIntent, deleted: number) => string | null,
  ) {}

  get state(): DeleteState {
    return this.state_;
  }
  get dialogOpen(): boolean {
    const k = this.state_.kind;
    return k === "planning" || k === "confirming" || k === "finished";
  }
  get busy(): boolean {
    return this.state_.kind === "running" || (this.state_.kind === "confirming" && this.state_.submitting);
  }
  get locked(): boolean {
    return this.state_.kind === "confirming" && this.state_.submitting;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getSnapshot = (): DeleteState => this.state_;

  private set(state: DeleteState): void {
    this.state_ = state;
    for (const l of this.listeners) l();
  }

  begin(scope: DeleteScope, selection: DeleteSelection, intent: DeleteIntent = { kind: "objects" }, facts: VersionFacts[] = []): void {
    if (this.busy) return;
    const gen = ++this.generation;
    const s = { ...scope };
    const foldersPicked = selection.mode === "Current" && selection.prefixes.length > 0;
    const known = selection.mode === "Versions" ? facts.map((f) => ({ ...f })) : [];
    this.set({ kind: "planning", scope: s, intent, foldersPicked, facts: known });
    this.commands.objectsDeletePlan({ accountContextId: s.accountContextId, bucket: s.bucket, selection }).then(
      (plan) => {
        if (gen !== this.generation) return;
        this.set({ kind: "confirming", scope: s, intent, plan, typed: "", rejected: null, submitting: false, foldersPicked, facts: known });
      },
      (err: unknown) => {
        if (gen !== this.generation) return;
        this.set(IDLE);
        this.reports.onError(normaliseError(err), s);
      },
    );
  }

  setTyped(text: string): void {
    const s = this.state_;
    if (s.kind !== "confirming") return;
    this.set({ ...s, typed: text, rejected: null });
  }

  confirm(): void {
    const s = this.state_;
    if (s.kind !== "confirming" || s.submitting || s.plan.objectCount <= 0) return;
    const gen = this.generation;
    const { scope, intent, plan } = s;
    this.set({ ...s, submitting: true, rejected: null });
    let deleteId: string | null = null;
    let earlyProgress: { deleted: number; failed: number; total: number } | null = null;
    let earlyEnd: EndRecord | null = null;

    const onMessage = (m: DeleteEvent) => {
      if (gen !== this.generation) return;
      if (m.accountContextId !== scope.accountContextId || m.bucket !== scope.bucket) return;
      if (deleteId !== null && m.deleteId !== deleteId) return;
      if (m.event === "Progress") {
        const p = { deleted: m.deleted, failed: m.failed, total: m.total };
        if (deleteId === null) {
          earlyProgress = p;
          return;
        }
        const now = this.state_;
        if (now.kind === "running" && now.plan.deletePlanId === plan.deletePlanId) this.set({ ...now, ...p });
        return;
      }
      const end: EndRecord = { deleted: m.deleted, failures: m.failures, error: m.event === "Failed" ? m.error : null };
      if (deleteId === null) earlyEnd = end;
      else this.finish(scope, intent, plan, end);
    };

    this.commands
      .objectsDeleteExecute({ deletePlanId: plan.deletePlanId, confirmation: plan.confirmationPhrase !== null ? s.typed : null }, onMessage)
      .then(
        (started) => {
          if (gen !== this.generation) return;
          deleteId = started.deleteId;
          if (earlyEnd !== null) {
            this.finish(scope, intent, plan, earlyEnd);
            return;
          }
          const p = earlyProgress as { deleted: number; failed: number; total: number } | null;
          this.set({
            kind: "running",
            scope,
            intent,
            plan,
            deleteId: started.deleteId,
            deleted: p?.deleted ?? 0,
            failed: p?.failed ?? 0,
            total: p?.total ?? plan.objectCount,
            cancelling: false,
          });
        },
        (err: unknown) => {
          if (gen !== this.generation) return;
          const error = normaliseError(err);
          const now = this.state_;
          if (error.kind === "InvalidInput" && error["field"] === "confirmation" && now.kind === "confirming") {
            this.set({ ...now, submitting: false, rejected: error.message ?? "" });
            return;
          }
          this.set(IDLE);
          this.reports.onError(error, scope);
        },
      );
  }

  private finish(scope: DeleteScope, intent: DeleteIntent, plan: DeletePlan, end: EndRecord): void {
    const outcome: DeleteOutcome = end.error === null ? "done" : end.error.kind === "Cancelled" ? "cancelled" : "failed";
    if (end.error !== null && end.error.kind !== "Cancelled") this.reports.onError(end.error, scope);
    if (end.failures.length > 0) {
      this.set({ kind: "finished", scope, intent, plan, deleted: end.deleted, failures: end.failures, outcome });
    } else {
      this.set(IDLE);
      if (outcome !== "failed") {
        const note = this.noteText(outcome, intent, end.deleted);
        if (note) this.reports.onNote(note, scope);
      }
    }
    this.reports.onFinished(scope);
  }

  cancel(): void {
    const s = this.state_;
    if (s.kind !== "running" || s.cancelling) return;
    this.commands.objectsDeleteCancel({ deleteId: s.deleteId }).catch(() => {
      // The run ends through its channel either way.
    });
    this.set({ ...s, cancelling: true });
  }

  close(): void {
    const s = this.state_;
    if (s.kind === "running" || (s.kind === "confirming" && s.submitting)) return;
    this.generation += 1;
    if (s.kind !== "idle") this.set(IDLE);
  }

  dropPending(): void {
    const s = this.state_;
    if (s.kind === "planning" || (s.kind === "confirming" && !s.submitting)) this.close();
  }
}
