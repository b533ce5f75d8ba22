// What the delete flow shows: the plan dialog (with the typed phrase when asked for), the
// progress banner with Cancel delete, and the result dialog listing what S3 refused. Every text
// follows from the delete intent (objects, versions, or delete markers only).

import { useId, useLayoutEffect, useRef } from "react";
import { ModalDialog } from "../components/ModalDialog";
import { displayText } from "../format/displayText";
import { countOf, formatBytes, formatCount, formatDateTime } from "../format/numbers";
import type { DeleteFailure, DeletePlan } from "../ipc/transfers";
import { ConfirmDialog } from "../transfers/ConfirmDialog";
import {
  effectiveIntent,
  intentActionWord,
  intentNoun,
  intentVerb,
  isMarkersOnly,
  type DeleteIntent,
  type DeleteOutcome,
  type DeleteState,
  type VersionFacts,
} from "./deleteFlow";

export const FAILURES_LISTED = 50;

const count = (n: number, intent: DeleteIntent) => countOf(n, intentNoun(intent));

export function dialogTitle(intent: DeleteIntent, n: number): string {
  if (intent.kind === "objects") return `Delete ${count(n, intent)}?`;
  return isMarkersOnly(intent) ? `Remove ${count(n, intent)}?` : `Permanently delete ${count(n, intent)}?`;
}
export function confirmingLabel(intent: DeleteIntent): string {
  if (intent.kind === "objects") return "Delete";
  if (isMarkersOnly(intent)) return intent.markers === 1 ? "Remove delete marker" : "Remove delete markers";
  return "Permanently delete";
}
export function bannerTitle(intent: DeleteIntent, n: number): string {
  if (intent.kind === "objects") return `Deleting ${count(n, intent)}`;
  return isMarkersOnly(intent) ? `Removing ${count(n, intent)}` : `Permanently deleting ${count(n, intent)}`;
}
function progressWord(intent: DeleteIntent): string {
  return isMarkersOnly(intent) ? "Removing" : "Deleting";
}
export function resultTitle(intent: DeleteIntent, outcome: DeleteOutcome): string {
  const word = intentActionWord(intent);
  if (outcome === "cancelled") return `${word} cancelled`;
  if (outcome === "failed") return `${word} stopped early`;
  return `Some ${intentNoun(intent)}s were not ${intentVerb(intent)}`;
}

export function dialogDescription(intent: DeleteIntent, plan: DeletePlan): string {
  if (isMarkersOnly(intent)) {
    return intent.kind === "versions" && intent.markers === 1
      ? "Removing the delete marker brings the object back: the version under it becomes the current one again. The marker itself is deleted for good, and this can't be undone."
      : "Removing these delete markers brings the objects back: the version under each becomes the current one again. The markers themselves are deleted for good, and this can't be undone.";
  }
  if (intent.kind === "versions") {
    if (intent.markers > 0) {
      return `This permanently deletes ${countOf(intent.versions, "version")}. It also removes ${countOf(intent.markers, "delete marker")}, which brings back whatever that was hiding. This can't be undone.`;
    }
    return "This permanently deletes the selected versions. This can't be undone.";
  }
  if (plan.recoverable) return "Delete markers will be added. Previous versions are kept and can be restored.";
  switch (plan.versioning) {
    case "Unversioned":
      return "This permanently deletes the objects. This can't be undone.";
    case "Suspended":
      return "Versioning is suspended on this bucket, so this may permanently delete objects — anything with no stored version is gone for good. This can't be undone.";
    case "Unknown":
      return "Quorvane could not read this bucket's versioning state, so this may permanently delete objects. This can't be undone.";
    case "Enabled":
      return "This may permanently delete objects. This can't be undone.";
    default:
      return `This may permanently delete objects (${displayText(plan.versioning, 40)}). This can't be undone.`;
  }
}

// The pane's note after a run without failures.
export function deleteNote(outcome: DeleteOutcome, intent: DeleteIntent, deleted: number): string | null {
  if (outcome === "failed") return null;
  if (outcome === "cancelled") return `${intentActionWord(intent)} cancelled — ${count(deleted, intent)} ${intentVerb(intent)}.`;
  if (isMarkersOnly(intent)) {
    return deleted === 1
      ? "Removed 1 delete marker. The object is back in the listing."
      : `Removed ${count(deleted, intent)}. Those objects are back in the listing.`;
  }
  if (intent.kind === "versions") return `Permanently deleted ${count(deleted, intent)}.`;
  return `Deleted ${count(deleted, intent)}.`;
}

export function reasonText(reason: string, accountLabel: string | null): string {
  switch (reason) {
    case "AccessDenied":
      return accountLabel ? `This account isn't allowed to delete it (${accountLabel}).` : "This account isn't allowed to delete it.";
    case "ObjectLocked":
      return "Protected by Object Lock or a legal hold, so S3 refused to delete it.";
    case "MfaDeleteRequired":
      return "The bucket requires MFA delete; Quorvane can't do this yet.";
    case "NoSuchVersion":
      return "That version no longer exists — somebody else may have removed it.";
    case "Throttled":
      return "AWS kept rate-limiting this one. Try it again in a moment.";
    case "Other":
      return "S3 refused this one. Its own message is below.";
    default:
      return `S3 refused this one (${displayText(reason, 40)}).`;
  }
}

type Planning = Extract<DeleteState, { kind: "planning" }>;
type Confirming = Extract<DeleteState, { kind: "confirming" }>;

export interface DeleteDialogProps {
  state: Planning | Confirming;
  accountLabel: string;
  onTyped: (text: string) => void;
  onConfirm: () => void;
  onClose: () => void;
}

export function DeleteDialog({ state, accountLabel, onTyped, onConfirm, onClose }: DeleteDialogProps) {
  const fieldId = useId();
  const hintId = useId();
  // The plan arrives while the dialog is open: its phrase field takes the focus then, unless the
  // user has already moved into a field of their own.
  const field = useRef<HTMLInputElement>(null);
  const hasField = state.kind === "confirming" && state.plan.objectCount > 0 && state.plan.confirmationPhrase !== null;
  useLayoutEffect(() => {
    const input = field.current;
    if (!hasField || input === null) return;
    const active = document.activeElement;
    const dialog = input.closest('[role="dialog"]');
    if (active === null || active === document.body || active === dialog || (dialog?.contains(active) && active.tagName === "BUTTON")) {
      input.focus();
    }
  }, [hasField]);
  const scope = `${displayText(state.scope.bucket, 120)} · ${accountLabel}`;
  if (state.kind === "planning") {
    return (
      <ConfirmDialog
        title="Preparing to delete…"
        description="Quorvane is working out exactly which objects this would delete, so the confirmation can name them. Nothing has been deleted."
        scope={scope}
        confirmLabel=""
        hideConfirm
        dangerScope
        onConfirm={() => {}}
        onClose={onClose}
        testId="delete-dialog"
      >
        <p className="visually-hidden" role="status">
          Working out what would be deleted.
        </p>
      </ConfirmDialog>
    );
  }
  const { plan, submitting } = state;
  if (plan.objectCount === 0) {
    const description =
      plan.mode === "Versions"
        ? "The versions you selected are not there any more. Nothing was deleted."
        : state.foldersPicked || plan.prefixes.length > 0
          ? "There is nothing under what you selected — the folder is already empty. Nothing was deleted."
          : "The objects you selected are not there any more. Nothing was deleted.";
    return (
      <ConfirmDialog
        title="Nothing to delete"
        description={description}
        scope={scope}
        confirmLabel=""
        hideConfirm
        cancelLabel="Close"
        onConfirm={() => {}}
        onClose={onClose}
        testId="delete-dialog"
      />
    );
  }
  const intent = effectiveIntent(plan, state.intent);
  const phrase = plan.confirmationPhrase;
  const shownPhrase = phrase === null ? "" : displayText(phrase, 120);
  const samples = plan.mode === "Versions" ? [...new Set(plan.sampleKeys)] : plan.sampleKeys;
  const more = plan.objectCount - plan.sampleKeys.length;
  const countLine = count(plan.objectCount, intent) + (plan.totalBytes !== 0 ? ` · ${formatBytes(plan.totalBytes)}` : "");
  const phraseOk = phrase === null || state.typed === phrase;
  return (
    <ConfirmDialog
      title={dialogTitle(intent, plan.objectCount)}
      description={dialogDescription(intent, plan)}
      scope={scope}
      confirmLabel={submitting ? "Starting the delete…" : confirmingLabel(intent)}
      confirmDisabled={submitting || !phraseOk}
      destructive
      cancelDisabled={submitting}
      cancelDisabledReason="The delete has been requested. Use Cancel delete on the progress bar once it starts."
      autofocusInBody={phrase !== null}
      onConfirm={onConfirm}
      onClose={onClose}
      testId="delete-dialog"
    >
      <p className="delete__count">{countLine}</p>
      {plan.prefixes.length > 0 ? (
        <p className="delete__folders">{`Includes everything inside ${plan.prefixes.map((p) => displayText(p, 120)).join(", ")}.`}</p>
      ) : null}
      <ul className="delete__samples">
        {samples.map((k, i) => (
          <li key={i}>
            <bdi>{displayText(k, 160)}</bdi>
            {plan.mode === "Versions" ? <VersionLines facts={state.facts.filter((f) => f.key === k)} /> : null}
          </li>
        ))}
        {more > 0 ? <li>{`and ${formatCount(more)} more`}</li> : null}
      </ul>
      {phrase !== null ? (
        <div className="field">
          <label htmlFor={fieldId}>
            Type <code className="delete__phrase">{shownPhrase}</code> to confirm
          </label>
          <input
            ref={field}
            id={fieldId}
            type="text"
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            disabled={submitting}
            value={state.typed}
            aria-describedby={hintId}
            data-autofocus
            onChange={(e) => onTyped(e.target.value)}
            onKeyDown={(e) => {
              // Enter confirms once the phrase matches, as the confirming button would.
              if (e.key === "Enter" && !e.nativeEvent.isComposing && phraseOk && !submitting) {
                e.preventDefault();
                onConfirm();
              }
            }}
          />
          <p id={hintId} className="field__hint">
            {shownPhrase !== phrase
              ? "This name contains characters that cannot be shown as they are, so it cannot be typed from what is above. Cancel and select the objects inside the folder instead."
              : "Exactly as shown, including capitals."}
          </p>
        </div>
      ) : null}
      {state.rejected !== null ? (
        <p className="delete__rejected" role="alert">
          {`That did not match, so nothing was deleted. Type the confirmation exactly as shown and try again. ${state.rejected}`}
        </p>
      ) : null}
      {submitting ? (
        <p className="visually-hidden" role="status">
          Starting the delete. This cannot be cancelled here; the progress bar will offer Cancel delete.
        </p>
      ) : null}
    </ConfirmDialog>
  );
}

// The picked versions of one sample key, each by its id, time and size.
function VersionLines({ facts }: { facts: readonly VersionFacts[] }) {
  if (facts.length === 0) return null;
  return (
    <ul className="delete__versions">
      {facts.map((f) => (
        <li key={f.versionId}>
          {[
            `version ${displayText(f.versionId, 40)}`,
            formatDateTime(f.lastModified),
            f.size === null ? "delete marker" : formatBytes(f.size),
          ].join(" · ")}
        </li>
      ))}
    </ul>
  );
}

type Running = Extract<DeleteState, { kind: "running" }>;

export function DeleteProgressBanner({ state, accountLabel, onCancel }: { state: Running; accountLabel: string; onCancel: () => void }) {
  const { intent, deleted, failed, total, cancelling } = state;
  const p = deleted + failed;
  const progress = `${formatCount(p)} of ${count(total, intent)}`;
  const valueText = cancelling ? `Stopping, ${progress}` : `${progressWord(intent)}, ${progress}`;
  const percent = total > 0 ? Math.floor(Math.min(1, p / total) * 100) : undefined;
  return (
    <div className="banner" role="status" data-testid="delete-banner">
      <div className="banner__body">
        <p className="banner__title">{cancelling ? "Stopping the delete…" : bannerTitle(intent, total)}</p>
        <p className="banner__meta">{`${displayText(state.scope.bucket, 120)} · ${accountLabel}`}</p>
        <progress
          className="banner__progress"
          aria-label="Delete progress"
          max={100}
          value={percent}
          aria-valuetext={valueText}
        />
        <p className="banner__meta">{progress + (failed > 0 ? ` · ${count(failed, intent)} refused` : "")}</p>
        <p className="visually-hidden">{valueText}</p>
      </div>
      <div className="banner__actions">
        <button type="button" className="btn" disabled={cancelling} onClick={onCancel}>
          {cancelling ? "Stopping…" : "Cancel delete"}
        </button>
      </div>
    </div>
  );
}

type Finished = Extract<DeleteState, { kind: "finished" }>;

export function DeleteResultDialog({ state, accountLabel, onClose }: { state: Finished; accountLabel: string | null; onClose: () => void }) {
  const { intent, outcome, failures, deleted } = state;
  const verb = intentVerb(intent);
  const done = `${count(deleted, intent)} ${verb}`;
  const refused = count(failures.length, intent);
  const word = isMarkersOnly(intent) ? "restore" : "delete";
  const description =
    outcome === "done"
      ? `${done}. ${refused} could not be ${verb} — S3 refused these individually, and the rest of the ${word} went through.`
      : outcome === "cancelled"
        ? `${done} before the ${word} was cancelled, and ${refused} could not be ${verb}. Nothing else was touched.`
        : `${done} before the ${word} stopped, and ${refused} could not be ${verb}. Nothing after that point was touched.`;
  const shown: DeleteFailure[] = failures.slice(0, FAILURES_LISTED);
  return (
    <ModalDialog
      title={resultTitle(intent, outcome)}
      description={description}
      onClose={onClose}
      testId="delete-result"
      footer={
        <button type="button" className="btn btn--primary" data-autofocus onClick={onClose}>
          Close
        </button>
      }
    >
      <p className="dialog__scope">{`${displayText(state.scope.bucket, 120)} · ${accountLabel ?? "Account no longer configured"}`}</p>
      <ul className="delete__failures">
        {shown.map((f, i) => (
          <li key={i}>
            <bdi className="details__key">
              {displayText(f.key, 160) + (f.versionId !== null ? ` @ ${displayText(f.versionId, 16)}` : "")}
            </bdi>
            <p className="delete__reason">{reasonText(f.reason, accountLabel)}</p>
            {f.message ? <p className="delete__message">{displayText(f.message)}</p> : null}
          </li>
        ))}
      </ul>
      {failures.length > FAILURES_LISTED ? (
        <p>{`and ${formatCount(failures.length - FAILURES_LISTED)} more that could not be deleted.`}</p>
      ) : null}
    </ModalDialog>
  );
}
