// The plan of a copy or move between the panes: what goes where, which route the bytes take,
// what already exists at the destination and what to do about it; Replace takes a second,
// destructive confirmation.

import { useState } from "react";
import { ModalDialog } from "../components/ModalDialog";
import { countOf, formatBytes, formatCount } from "../format/numbers";
import type { ConflictPolicy } from "../ipc/transfers";
import { ConfirmDialog, listWithMore } from "./ConfirmDialog";
import type { CopyMoveState } from "./copyMoveFlow";
import { previousContents } from "./replaceNotes";

export const SAMPLE_KEYS_SHOWN = 6;

const POLICIES: { value: ConflictPolicy; label: string; copy: string; move: string }[] = [
  { value: "Ask", label: "Ask me about each one", copy: "Each collision waits in the transfer list until you decide.", move: "Each collision waits in the transfer list until you decide." },
  {
    value: "Skip",
    label: "Skip them",
    copy: "Leave what is already at the destination and drop those copies.",
    move: "Leave what is already at the destination, and leave those originals where they are.",
  },
  {
    value: "Rename",
    label: "Keep both",
    copy: "Copy them under new, unused keys beside what is already there.",
    move: "Move them to new, unused keys beside what is already there.",
  },
  {
    value: "Overwrite",
    label: "Replace them",
    copy: "Replace what is already at the destination. This cannot be undone.",
    move: "Replace what is already at the destination. This cannot be undone.",
  },
];

export function moveWarning(versioning: string | null): string {
  return versioning === "Enabled" || versioning === "Suspended"
    ? "Once each copy is verified, the original is removed from the source. The source bucket keeps versions, so removing an object adds a delete marker and the original version stays recoverable."
    : "Once each copy is verified, the original is removed from the source. If a copy fails or cannot be verified, that original is left where it is.";
}

export interface CopyPlanDialogProps {
  state: Exclude<CopyMoveState, { kind: "idle" }>;
  onPolicy: (policy: ConflictPolicy) => void;
  onConfirm: (overwriteConfirmed: boolean) => void;
  onClose: () => void;
}

export function CopyPlanDialog({ state, onPolicy, onConfirm, onClose }: CopyPlanDialogProps) {
  const [replacing, setReplacing] = useState(false);
  const { ask } = state;
  const plan = state.kind === "confirming" ? state.plan : null;
  const move = (plan?.operation ?? ask.operation) === "Move";
  const word = move ? "Move" : "Copy";
  const participle = move ? "moved" : "copied";
  const submitting = state.kind === "confirming" && state.submitting;
  const sentTip = `The ${move ? "move" : "copy"} has been sent.`;
  const via = plan?.route === "ViaThisComputer";

  if (state.kind === "confirming" && replacing && plan) {
    const n = plan.existingAtDestination;
    // The plan names only a sample of what it copies, by source key: shown here by the keys
    // they take at the destination, which are what a replacement overwrites.
    const base = plan.source.basePrefix;
    const destinationKeys = plan.sampleKeys.map((k) => plan.destination.keyPrefix + (k.startsWith(base) ? k.slice(base.length) : k));
    return (
      <ConfirmDialog
        title={n === 1 ? "Replace the object at the destination?" : `Replace ${countOf(n, "object")} at the destination?`}
        description={
          `This replaces ${countOf(n, "object")} already at the destination with the copies. ${previousContents(ask.destinationVersioning, "that bucket")}` +
          (move ? ` ${moveWarning(ask.sourceVersioning)}` : "")
        }
        scope={ask.destinationLabel}
        items={[`${move ? "Moving" : "Copying"} from ${ask.sourceLabel}`, ...listWithMore(destinationKeys, SAMPLE_KEYS_SHOWN, plan.objectCount)]}
        confirmLabel={n === 1 ? "Replace" : `Replace ${formatCount(n)}`}
        destructive
        confirmDisabled={submitting}
        cancelDisabled={submitting}
        cancelDisabledReason={sentTip}
        onConfirm={() => onConfirm(true)}
        onClose={() => setReplacing(false)}
        testId="copy-replace"
      >
        {n < plan.objectCount ? (
          <p className="dialog__hint">{`${formatCount(n)} of these ${countOf(plan.objectCount, "object")} ${n === 1 ? "is" : "are"} already there; only ${n === 1 ? "that one is" : "those are"} replaced.`}</p>
        ) : null}
      </ConfirmDialog>
    );
  }

  const title = plan ? `${word} ${countOf(plan.objectCount, "object")} to the other pane?` : `${word} ${countOf(ask.pickedCount, "item")} to the other pane?`;
  let description: string;
  if (!plan) description = `Working out exactly what would be ${participle}…`;
  else if (move) {
    description =
      "Each object is copied, the copy is checked against the original, and only then is the original removed from the source." +
      (via
        ? " The source and the destination are in different accounts, so the bytes go through this computer: it uses your own internet connection, and AWS may charge you for the data transfer."
        : " The copy happens inside S3: no object bytes pass through this computer.");
  } else {
    description = via
      ? "The source and the destination are in different accounts, so this copy goes through this computer: it uses your own internet connection, and AWS may charge you for the data transfer."
      : "The copy happens inside S3: no object bytes pass through this computer.";
  }
  const policy = state.kind === "confirming" ? state.policy : "Ask";
  const unavailable = plan?.unavailableCount ?? 0;
  return (
    <ModalDialog
      title={title}
      description={description}
      closable={!submitting}
      onClose={onClose}
      testId="copy-plan"
      footer={
        <>
          <button type="button" className="btn" data-autofocus disabled={submitting} title={submitting ? sentTip : undefined} onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className={move ? "btn btn--danger" : "btn btn--primary"}
            disabled={!plan || submitting}
            onClick={() => (policy === "Overwrite" ? setReplacing(true) : onConfirm(false))}
          >
            {policy === "Overwrite" ? "Continue…" : word}
          </button>
        </>
      }
    >
      <dl className={`kv kv--tight ${move ? "dialog__danger" : "dialog__scope"}`}>
        <dt>{move ? "Move out of" : "From"}</dt>
        <dd>{ask.sourceLabel}</dd>
        <dt>To</dt>
        <dd>{ask.destinationLabel}</dd>
      </dl>
      {!plan ? (
        <p role="status">{`Working out what will be ${participle}…`}</p>
      ) : (
        <>
          <dl className="kv">
            <dt>Objects</dt>
            <dd>{formatCount(plan.objectCount)}</dd>
            <dt>Total size</dt>
            <dd>{formatBytes(plan.totalBytes)}</dd>
            {plan.existingAtDestination > 0 ? (
              <>
                <dt>Already at the destination</dt>
                <dd>{formatCount(plan.existingAtDestination)}</dd>
              </>
            ) : null}
          </dl>
          {move ? <p className="notice notice--warning">{moveWarning(ask.sourceVersioning)}</p> : null}
          {via ? <p className="notice notice--warning">{`About ${formatBytes(plan.totalBytes)} will be downloaded and uploaded again through this computer.`}</p> : null}
          {unavailable > 0 ? (
            <p className="notice notice--warning">
              {`At least ${countOf(unavailable, "object")} cannot be ${participle} — encrypted with a customer-supplied key, or in an archive storage class that has not been restored. ` +
                `${unavailable === 1 ? "It is" : "They are"} still queued, and will fail individually with the reason.` +
                (move ? (unavailable === 1 ? " Its original will be left where it is." : " Their originals will be left where they are.") : "")}
            </p>
          ) : null}
          <ul className="confirm__items">
            {listWithMore(plan.sampleKeys, SAMPLE_KEYS_SHOWN, plan.objectCount).map((k, i) => (
              <li key={i} className="details__key">
                <bdi>{k}</bdi>
              </li>
            ))}
          </ul>
          {plan.existingAtDestination > 0 ? (
            <fieldset className="check-group" disabled={submitting}>
              <legend>
                {plan.existingAtDestination === 1
                  ? "One object is already at the destination. What should Quorvane do?"
                  : `${formatCount(plan.existingAtDestination)} objects are already at the destination. What should Quorvane do?`}
              </legend>
              {POLICIES.map((p) => (
                <label key={p.value} className="check-field">
                  <input type="radio" name="copy-conflict-policy" value={p.value} checked={policy === p.value} onChange={() => onPolicy(p.value)} />
                  <span>
                    {p.label}
                    <span className="check-field__hint">{move ? p.move : p.copy}</span>
                  </span>
                </label>
              ))}
            </fieldset>
          ) : null}
        </>
      )}
    </ModalDialog>
  );
}
