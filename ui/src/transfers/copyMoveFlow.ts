// One copy or move from one pane to the other: plan it, show the plan when it calls for a
// decision, then queue it under the chosen conflict policy. A generation count is raised by
// every start, close and drop; answers of older generations are ignored. A move is never sent
// without its explicit confirmation.

import type { Commands } from "../ipc/commands";
import { normaliseError, type CoreError } from "../ipc/errors";
import type { ConflictPolicy, CopyPlan, CopyPlanRequest, Transfer } from "../ipc/transfers";
import { countOf } from "../format/numbers";
import type { PaneId } from "../panes/splitView";
import type { NoteTone } from "./copyOutcome";

export interface CopyAsk {
  operation: "Copy" | "Move";
  sourcePaneId: PaneId;
  destinationPaneId: PaneId;
  sourceScope: string;
  sourceLabel: string;
  destinationLabel: string;
  pickedCount: number;
  // The source bucket's versioning as the source pane knows it.
  sourceVersioning: string | null;
  // The destination bucket's versioning as the destination pane knows it.
  destinationVersioning: string | null;
  request: CopyPlanRequest;
}

export type CopyMoveState =
  | { kind: "idle" }
  | { kind: "planning"; ask: CopyAsk }
  | { kind: "confirming"; ask: CopyAsk; plan: CopyPlan; policy: ConflictPolicy; submitting: boolean };

export interface CopyMoveReports {
  onError: (error: CoreError, ask: CopyAsk) => void;
  // A reason it did not start, or what was queued: both still to come, neither done.
  onNote: (note: string, ask: CopyAsk, tone: NoteTone) => void;
  onEnqueued: (transfers: Transfer[], ask: CopyAsk) => void;
}

type CopyCommands = Pick<Commands, "transfersPlanCopy" | "transfersEnqueueCopy">;

export const REPLACE_UNCONFIRMED: CoreError = {
  kind: "InvalidInput",
  field: "overwriteConfirmed",
  message: "Replacing objects at the destination needs an explicit confirmation first.",
};
export const MOVE_UNCONFIRMED: CoreError = {
  kind: "InvalidInput",
  field: "moveConfirmed",
  message: "Moving objects needs an explicit confirmation first.",
};

export function needsDialog(plan: CopyPlan): boolean {
  return plan.operation === "Move" || plan.needsConfirmation || plan.route === "ViaThisComputer";
}

export function busyNote(operation: "Copy" | "Move"): string {
  const op = operation === "Move" ? "move" : "copy";
  return `Finish the ${op} you have already started — it is waiting for you to confirm it.`;
}

export class CopyMoveMachine {
  private state_: CopyMoveState = { kind: "idle" };
  private generation = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly commands: CopyCommands,
    private readonly reports: CopyMoveReports,
  ) {}

  get state(): CopyMoveState {
    return this.state_;
  }
  get busy(): boolean {
    return this.state_.kind !== "idle";
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getSnapshot = (): CopyMoveState => this.state_;

  private set(state: CopyMoveState): void {
    this.state_ = state;
    for (const l of this.listeners) l();
  }

  begin(ask: CopyAsk): void {
    const s = this.state_;
    if (s.kind !== "idle") {
      this.reports.onNote(busyNote(s.ask.operation), ask, "info");
      return;
    }
    const gen = ++this.generation;
    this.set({ kind: "planning", ask });
    this.commands.transfersPlanCopy(ask.request).then(
      (plan) => {
        if (gen !== this.generation) return;
        if (needsDialog(plan)) {
          this.set({ kind: "confirming", ask, plan, policy: "Ask", submitting: false });
        } else {
          this.enqueue(gen, ask, plan, "Ask", false, false);
        }
      },
      (err: unknown) => {
        if (gen !== this.generation) return;
        this.set({ kind: "idle" });
        this.reports.onError(normaliseError(err), ask);
      },
    );
  }

  setPolicy(policy: ConflictPolicy): void {
    const s = this.state_;
    if (s.kind === "confirming" && !s.submitting) this.set({ ...s, policy });
  }

  confirm(overwriteConfirmed = false): void {
    const s = this.state_;
    if (s.kind !== "confirming" || s.submitting) return;
    if (s.policy === "Overwrite" && !overwriteConfirmed) {
      this.reports.onError(REPLACE_UNCONFIRMED, s.ask);
      return;
    }
    this.set({ ...s, submitting: true });
    this.enqueue(this.generation, s.ask, s.plan, s.policy, overwriteConfirmed, s.plan.operation === "Move");
  }

  private enqueue(gen: number, ask: CopyAsk, plan: CopyPlan, policy: ConflictPolicy, overwriteConfirmed: boolean, moveConfirmed: boolean): void {
    if (plan.operation === "Move" && !moveConfirmed) {
      this.set({ kind: "idle" });
      this.reports.onError(MOVE_UNCONFIRMED, ask);
      return;
    }
    this.commands
      .transfersEnqueueCopy({ copyPlanId: plan.copyPlanId, onConflict: policy, overwriteConfirmed, moveConfirmed })
      .then(
        (transfers) => {
          if (gen !== this.generation) return;
          this.set({ kind: "idle" });
          const verb = plan.operation === "Move" ? "Moving" : "Copying";
          this.reports.onNote(`${verb} ${countOf(plan.objectCount, "object")} to ${ask.destinationLabel}.`, ask, "info");
          this.reports.onEnqueued(transfers, ask);
        },
        (err: unknown) => {
          if (gen !== this.generation) return;
          this.set({ kind: "idle" });
          this.reports.onError(normaliseError(err), ask);
        },
      );
  }

  close(): void {
    const s = this.state_;
    if (s.kind === "confirming" && s.submitting) return;
    this.generation += 1;
    if (s.kind !== "idle") this.set({ kind: "idle" });
  }

  dropPending(): void {
    const s = this.state_;
    if (s.kind === "idle" || (s.kind === "confirming" && s.submitting)) return;
    this.close();
  }
}
