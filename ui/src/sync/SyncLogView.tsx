// The selected job's log: a bar with the filter, the error, and a virtualised list of 52 px
// rows (overscan 8) that loads older pages as its end comes into view (All only; Problems
// loads older pages through the button alone).

import { memo, useEffect, useId, useLayoutEffect, useMemo, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ErrorNotice } from "../components/ErrorNotice";
import { describeError } from "../components/describeError";
import { formatDateTime } from "../format/numbers";
import type { SyncLogEntry } from "../ipc/sync";
import { KIND_LABELS, LOG_FILTERS, detailText, emptyText, filterEntries, rowLabel, type LogFilter } from "./logTexts";
import { folderRefusalText } from "./syncTexts";
import type { SyncLogModel } from "./useSyncLog";

export const LOG_ROW_HEIGHT = 52;
export const LOG_OVERSCAN = 8;
// Older entries load when the last drawn row is one of the last five.
const NEAR_END = 5;

export interface SyncLogViewProps {
  model: SyncLogModel;
  jobLabel: string;
  filter: LogFilter;
  onFilter: (filter: LogFilter) => void;
}

export function SyncLogView({ model, jobLabel, filter, onFilter }: SyncLogViewProps) {
  const headingId = useId();
  const scroller = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => filterEntries(model.entries, filter), [model.entries, filter]);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => LOG_ROW_HEIGHT,
    overscan: LOG_OVERSCAN,
  });
  const items = virtualizer.getVirtualItems();
  const totalSize = virtualizer.getTotalSize();

  useLayoutEffect(() => {
    const s = body.current?.style;
    if (!s) return;
    s.position = "relative";
    s.height = `${totalSize}px`;
  }, [totalSize]);

  const lastDrawn = items.length > 0 ? items[items.length - 1]!.index : -1;
  const { loading, loadingOlder, exhausted, loadOlder } = model;
  useEffect(() => {
    if (loading || loadingOlder || exhausted || filter !== "all" || shown.length === 0) return;
    if (lastDrawn >= shown.length - NEAR_END) loadOlder();
  }, [loading, loadingOlder, exhausted, filter, shown.length, lastDrawn, loadOlder]);

  const choose = (next: LogFilter) => {
    if (next === filter) return;
    onFilter(next);
    if (scroller.current) scroller.current.scrollTop = 0;
  };

  const now = Date.now();
  let content;
  if (model.loading) {
    content = (
      <p className="sync-log__status" role="status">
        Loading the log…
      </p>
    );
  } else if (shown.length === 0) {
    content = <p className="sync-log__empty">{emptyText(filter, model.entries.length)}</p>;
  } else {
    content = (
      <>
        <div ref={scroller} className="sync-log__list" tabIndex={0} role="list" aria-labelledby={headingId}>
          <div ref={body}>
            {items.map((item) => (
              <LogRow key={shown[item.index]!.seq} entry={shown[item.index]!} start={item.start} now={now} />
            ))}
          </div>
        </div>
        {exhausted ? (
          <p className="sync-log__end">That is the whole log.</p>
        ) : (
          <button type="button" className="btn btn--small sync-log__older" disabled={loadingOlder} onClick={loadOlder}>
            {loadingOlder ? "Loading…" : "Load older entries"}
          </button>
        )}
      </>
    );
  }

  return (
    <section className="sync-log" aria-labelledby={headingId}>
      <div className="sync-log__bar">
        <h3 id={headingId} className="sync-log__heading">
          Log
        </h3>
        <span className="sync-log__job">{jobLabel}</span>
        <div className="sync-log__filters" role="group" aria-label="Log filter">
          {LOG_FILTERS.map((f) => (
            <button
              key={f.value}
              type="button"
              className="btn btn--small sync-log__filter"
              aria-pressed={f.value === filter}
              onClick={() => choose(f.value)}
            >
              {f.label}
            </button>
          ))}
        </div>
      </div>
      {model.error ? <ErrorNotice error={model.error} onRetry={model.reload} /> : null}
      {content}
    </section>
  );
}

interface LogRowProps {
  entry: SyncLogEntry;
  start: number;
  now: number;
}

const LogRow = memo(
  function LogRow({ entry, start, now }: LogRowProps) {
    const element = useRef<HTMLDivElement>(null);
    useLayoutEffect(() => {
      const s = element.current?.style;
      if (!s) return;
      s.position = "absolute";
      s.top = "0";
      s.left = "0";
      s.width = "100%";
      s.height = `${LOG_ROW_HEIGHT}px`;
    }, []);
    useLayoutEffect(() => {
      if (element.current) element.current.style.transform = `translateY(${start}px)`;
    }, [start]);
    const detail = detailText(entry, now);
    // A refusal of the folder reads as the core wrote it; other errors by their title and detail.
    const own = folderRefusalText(entry.error);
    const problem = entry.error && !own ? describeError(entry.error) : null;
    const errorText = own ?? (problem ? `${problem.title}: ${problem.detail}` : "");
    return (
      <div
        ref={element}
        role="listitem"
        className={`sync-log__row sync-log__row--${entry.level.toLowerCase()}`}
        aria-label={rowLabel(entry, detail)}
        data-seq={entry.seq}
      >
        <span className="sync-log__time">{formatDateTime(entry.at)}</span>
        <span className="sync-log__kind">{KIND_LABELS[entry.kind]}</span>
        <span className="sync-log__detail">
          <span className="sync-log__path" title={detail || undefined}>
            {detail}
          </span>
          {errorText ? (
            <span className="sync-log__error" title={errorText}>
              {errorText}
            </span>
          ) : null}
        </span>
      </div>
    );
  },
  // A row depends on the clock only through a Retrying entry's next try.
  (a, b) => a.entry === b.entry && a.start === b.start && (a.entry.kind !== "Retrying" || a.now === b.now),
);
