// One job of the sync list: a button that selects it, with its two ends, state badge, meta
// lines and counts. Its props are plain values and a stable callback, so a status change of
// another job does not draw it again.

import { memo } from "react";
import { formatDateTime } from "../format/numbers";
import type { SyncJob } from "../ipc/sync";
import {
  DIRECTION_ARROWS,
  STATE_TONES,
  bucketEnd,
  countsTexts,
  folderEnd,
  fullJobLabel,
  metaLine,
  stateLabel,
} from "./syncTexts";

export interface SyncJobEntryProps {
  job: SyncJob;
  account: string | null;
  selected: boolean;
  onSelect: (jobId: string) => void;
}

export function SyncJobEntryView({ job, account, selected, onSelect }: SyncJobEntryProps) {
  const status = job.status;
  return (
    <button
      type="button"
      className={selected ? "sync-job sync-job--selected" : "sync-job"}
      aria-current={selected ? "true" : undefined}
      aria-label={fullJobLabel(job, account)}
      data-job-id={job.jobId}
      onClick={() => onSelect(job.jobId)}
    >
      <span className="sync-job__ends">
        <span className="sync-job__end">{folderEnd(job)}</span>
        <span className="sync-job__arrow" aria-hidden="true">
          {DIRECTION_ARROWS[job.direction]}
        </span>
        <span className="sync-job__end">{bucketEnd(job)}</span>
        <span className={`sync-job__state badge badge--${STATE_TONES[status.state]}`}>{stateLabel(status)}</span>
      </span>
      <span className="sync-job__meta">{metaLine(job, account)}</span>
      <span className="sync-job__meta">
        Last success {formatDateTime(status.lastSuccessAt)} · Next run {formatDateTime(status.nextRunAt)}
      </span>
      <span className="sync-job__counts">
        {countsTexts(status).map((t) => (
          <span key={t}>{t}</span>
        ))}
      </span>
    </button>
  );
}

export const SyncJobEntry = memo(SyncJobEntryView);
