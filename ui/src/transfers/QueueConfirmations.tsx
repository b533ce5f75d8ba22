// The confirmations before a download or an upload is queued. Both queue with the policy Ask,
// so collisions come back later as transfers waiting for a decision.

import { displayText } from "../format/displayText";
import { countOf, formatCount } from "../format/numbers";
import type { FileGrant } from "../ipc/types";
import { ConfirmDialog } from "./ConfirmDialog";

export const ITEMS_LISTED = 10;

function firstItems(texts: readonly string[]): string[] {
  const out = texts.slice(0, ITEMS_LISTED).map((t) => displayText(t, 160));
  if (texts.length > ITEMS_LISTED) out.push(`and ${formatCount(texts.length - ITEMS_LISTED)} more`);
  return out;
}

export function DownloadConfirm(props: {
  keys: readonly string[];
  destinationPath: string;
  bucket: string;
  paneLabel: string;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <ConfirmDialog
      title="Download to this folder?"
      description={`Existing files with the same name will be reported back to you before anything is replaced. Saving to ${displayText(props.destinationPath, 160)}.`}
      scope={`${displayText(props.bucket, 120)} · ${props.paneLabel}`}
      items={firstItems(props.keys)}
      confirmLabel="Download"
      onConfirm={props.onConfirm}
      onClose={props.onClose}
      testId="confirm-download"
    />
  );
}

export function UploadConfirm(props: {
  sources: readonly FileGrant[];
  bucket: string;
  prefix: string;
  paneLabel: string;
  onConfirm: () => void;
  onClose: () => void;
}) {
  const n = props.sources.length;
  const place = props.prefix === "" ? "the bucket root" : displayText(props.prefix, 120);
  const items = props.sources.slice(0, ITEMS_LISTED).map((s) => displayText(s.path, 160) + (s.isDir ? " (folder)" : ""));
  if (n > ITEMS_LISTED) items.push(`and ${formatCount(n - ITEMS_LISTED)} more`);
  return (
    <ConfirmDialog
      title={n === 1 ? "Upload this to the bucket?" : `Upload ${countOf(n, "item")} to the bucket?`}
      description={`Folders are uploaded with their contents. Anything already in the bucket under the same key is reported back to you before it is replaced. Uploading into ${place}.`}
      scope={`${displayText(props.bucket, 120)} · ${props.paneLabel}`}
      items={items}
      confirmLabel="Upload"
      onConfirm={props.onConfirm}
      onClose={props.onClose}
      testId="confirm-upload"
    />
  );
}

export function downloadNote(n: number): string {
  return `Queued ${formatCount(n)} item${n === 1 ? "" : "s"} for download.`;
}
export function uploadNote(n: number): string {
  return `Queued ${countOf(n, "item")} for upload.`;
}
