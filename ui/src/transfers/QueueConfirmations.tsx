// The confirmations before a download or an upload is queued. Both queue with the policy Ask,
// so collisions come back later as transfers waiting for a decision.

import { displayText } from "../format/displayText";
import { countOf } from "../format/numbers";
import type { FileGrant } from "../ipc/types";
import { ConfirmDialog, listWithMore } from "./ConfirmDialog";

export const ITEMS_LISTED = 10;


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
      items={listWithMore(props.keys, ITEMS_LISTED)}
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
  const items = listWithMore(
    props.sources.map((s) => s.path),
    ITEMS_LISTED,
  ).map((text, i) => (props.sources[i]?.isDir && i < ITEMS_LISTED ? `${text} (folder)` : text));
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
