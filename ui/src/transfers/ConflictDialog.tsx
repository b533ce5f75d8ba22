// Deciding a transfer whose destination is taken: skip it, keep both, or replace what is there
// (which takes a second confirmation), for this transfer or for every waiting transfer of the
// same account and direction.

import { useState } from "react";
import { ModalDialog } from "../components/ModalDialog";
import { displayText } from "../format/displayText";
import { countOf, formatBytes, formatCount, formatDateTime } from "../format/numbers";
import type { ConflictDecision, ResolveConflictRequest } from "../ipc/transfers";
import type { BucketVersioning } from "../ipc/types";
import { ConfirmDialog } from "./ConfirmDialog";
import type { TransferItem } from "./queueModel";
import { claimedOnly, conflictScope, copyLike, existingPlace } from "./flowTexts";
import { previousContents } from "./replaceNotes";

const DECISIONS: { value: ConflictDecision; label: string; hint: string }[] = [
  { value: "Skip", label: "Skip", hint: "Leave what is already there and drop this transfer." },
  { value: "Rename", label: "Keep both", hint: "Save this one under a new, unused name." },
  { value: "Overwrite", label: "Replace", hint: "Replace what is already there. This cannot be undone." },
];
const DIRECTION_WORDS = { Upload: "uploads", Download: "downloads", Copy: "copies", Move: "moves" } as const;

// How many of the objects a replacement would overwrite are named in its confirmation.
const REPLACED_SHOWN = 10;

function incomingPlace(t: TransferItem): string {
  if (copyLike(t)) return `${t.bucket}/${t.key}`;
  if (t.direction === "Upload") return t.localPath ?? "";
  return t.key;
}

export interface ConflictDialogProps {
  item: TransferItem;
  accountLabel: string;
  destinationAccountLabel?: string | null;
  applyToAllIds: readonly string[];
  applyToAllScopes?: readonly string[];
  // What each apply-to-all transfer would replace (its existing place), in the order of the ids.
  applyToAllPlaces?: readonly (string | null)[];
  // The versioning of the bucket this transfer would write to, as far as the page knows it, and
  // the one state of every apply-to-all transfer's bucket (null when they differ).
  versioning?: BucketVersioning | null;
  applyToAllVersioning?: BucketVersioning | null;
  // When the incoming object was last changed, where the page knows it (a download's object).
  incomingModified?: number | null;
  onResolve: (request: Omit<ResolveConflictRequest, "transferId">) => void;
  onClose: () => void;
}

export function ConflictDialog(props: ConflictDialogProps) {
  const { item } = props;
  const [decision, setDecision] = useState<ConflictDecision>("Skip");
  const [all, setAll] = useState(false);
  const [replacing, setReplacing] = useState(false);
  const existing = existingPlace(item);
  const replaceOffered = existing !== null;
  const ownScope = conflictScope(item, props.accountLabel, props.destinationAccountLabel ?? null);
  const many = props.applyToAllIds.length > 1;
  const set = all && many ? [...props.applyToAllIds] : null;
  const cl = copyLike(item);

  const resolve = (d: ConflictDecision, overwriteConfirmed: boolean) =>
    props.onResolve(set ? { decision: d, applyToAll: true, transferIds: set, overwriteConfirmed } : { decision: d, applyToAll: false, overwriteConfirmed });

  if (replacing) {
    const n = set ? set.length : 1;
    const lines = set ? [...(props.applyToAllScopes ?? [ownScope])] : [ownScope];
    const noun = cl ? "object" : "file";
    const title = cl ? (n === 1 ? "Replace this object?" : `Replace ${countOf(n, "object")}?`) : n === 1 ? "Replace this file?" : `Replace ${countOf(n, "file")}?`;
    const versioning = set ? (props.applyToAllVersioning ?? null) : (props.versioning ?? null);
    const description = cl
      ? `This replaces ${countOf(n, "object")} at the destination with the ${n > 1 ? "copies" : "copy"}. ${previousContents(versioning, "that bucket")}`
      : item.direction === "Upload"
        ? `This replaces ${countOf(n, "object")} in S3 with the local ${n > 1 ? "files" : "file"}. ${previousContents(versioning, "the bucket")}`
        : `This replaces ${countOf(n, "file")} on this computer. The previous contents are gone.`;
    // What is replaced, by name: this transfer's first, then the others waiting, up to ten.
    const named = [existing ?? ""];
    if (set && props.applyToAllPlaces) {
      props.applyToAllPlaces.forEach((place, i) => {
        if (named.length < Math.min(REPLACED_SHOWN, n) && place !== null && props.applyToAllIds[i] !== item.transferId) named.push(place);
      });
    }
    const items = named.map((p) => displayText(p, 160));
    if (n > named.length) items.push(`and ${formatCount(n - named.length)} more waiting for a decision`);
    if (lines.length > 1) items.push(...lines);
    return (
      <ConfirmDialog
        title={title}
        description={description}
        scope={lines.length > 1 ? `${countOf(n, noun)} in ${formatCount(lines.length)} different locations` : lines[0]!}
        items={items}
        confirmLabel={n === 1 ? "Replace" : `Replace ${formatCount(n)}`}
        dangerScope
        onConfirm={() => resolve("Overwrite", true)}
        onClose={() => setReplacing(false)}
        testId="conflict-replace"
      />
    );
  }

  const claimed = claimedOnly(item.conflict);
  const title = claimed
    ? "Another transfer writes there"
    : item.direction === "Download"
      ? "That file already exists"
      : "That object already exists";
  const description = claimed
    ? `Another transfer still in the queue writes to this ${item.direction === "Download" ? "file" : "key"}. Nothing is stored there yet.`
    : cl
      ? "An object with this key is already at the destination."
      : item.direction === "Upload"
        ? "An object with this key is already in the bucket."
        : "A file with this name is already in the folder you picked.";
  const offered = DECISIONS.filter((d) => d.value !== "Overwrite" || replaceOffered);
  return (
    <ModalDialog
      title={title}
      description={description}
      onClose={props.onClose}
      testId="conflict-dialog"
      footer={
        <>
          <button type="button" className="btn" onClick={props.onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="btn btn--primary"
            onClick={() => {
              if (decision !== "Overwrite") resolve(decision, false);
              else if (replaceOffered) setReplacing(true);
            }}
          >
            {decision === "Overwrite" ? "Continue…" : "Apply"}
          </button>
        </>
      }
    >
      <p className="dialog__scope">{ownScope}</p>
      <dl className="kv">
        <dt>Existing</dt>
        <dd>
          <bdi>{existing !== null ? displayText(existing, 160) : "Not known"}</bdi>
        </dd>
        {claimed ? (
          <>
            <dt>Stored there</dt>
            <dd>Nothing yet</dd>
          </>
        ) : (
          <>
            <dt>Its size</dt>
            <dd>{item.conflict?.existingSize != null ? formatBytes(item.conflict.existingSize) : "—"}</dd>
            <dt>Last modified</dt>
            <dd>{formatDateTime(item.conflict?.existingModified ?? null)}</dd>
          </>
        )}
        <dt>Incoming</dt>
        <dd>
          <bdi>{displayText(incomingPlace(item), 160)}</bdi>
        </dd>
        {item.bytesTotal !== null ? (
          <>
            <dt>Its size</dt>
            <dd>{formatBytes(item.bytesTotal)}</dd>
          </>
        ) : null}
        {props.incomingModified !== undefined ? (
          <>
            <dt>Last modified</dt>
            <dd>{formatDateTime(props.incomingModified)}</dd>
          </>
        ) : null}
      </dl>
      <fieldset className="check-group">
        <legend>What should Quorvane do?</legend>
        {!replaceOffered ? (
          <p className="check-group__hint">
            This transfer does not say which object it would replace, so Replace is not offered. Skip or Keep both, then try the copy again.
          </p>
        ) : null}
        {offered.map((d) => (
          <label key={d.value} className="check-field">
            <input
              type="radio"
              name="conflict-decision"
              value={d.value}
              checked={decision === d.value}
              data-autofocus={d.value === "Skip" ? true : undefined}
              onChange={() => setDecision(d.value)}
            />
            <span>
              {d.label}
              <span className="check-field__hint">{d.hint}</span>
            </span>
          </label>
        ))}
      </fieldset>
      {many ? (
        <label className="check-field">
          <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} />
          <span>{`Apply to all ${formatCount(props.applyToAllIds.length)} waiting ${DIRECTION_WORDS[item.direction]} for this account`}</span>
        </label>
      ) : null}
    </ModalDialog>
  );
}
