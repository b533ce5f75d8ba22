// The strip along the bottom of the window that shows the transfer queue: the bar with the
// summary and overall progress, and, expanded, the sections of rows. Rows are memoised on their
// item, so progress of running transfers never re-renders finished rows; each section renders
// at most its first 200 rows.

import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { ErrorNotice } from "../components/ErrorNotice";
import { Icon, type IconName } from "../components/Icon";
import { accountLabelById, NO_ACCOUNT_LABEL } from "../format/accounts";
import { displayText } from "../format/displayText";
import { formatBytes, formatCount, formatDuration, formatRate, percentOf } from "../format/numbers";
import type { CoreError } from "../ipc/errors";
import type { AccountSummary } from "../ipc/types";
import type { TransferState } from "../ipc/transfers";
import {
  ACTION_LABELS,
  actionsFor,
  allBytesAcross,
  isTerminal,
  moveErrorText,
  moveOutcome,
  stateLabel,
  summaryText,
  verificationHint,
  type TransferAction,
  type TransferItem,
  type TransferQueueView,
} from "./queueModel";
import { conflictLine } from "./flowTexts";
import { MoveResultNotice, outcomeLabel, type MoveFocus, type MoveResult } from "./moveResults";

export const SECTION_CAP = 200;
const MOTION_HINT = "The list moved as you clicked, so nothing was sent. Check the row and try again.";
const MOTION_HINT_MS = 5000;
const MOVED_RECENTLY_MS = 300;

const STATE_ICONS: Record<TransferState, IconName> = {
  Queued: "transfer-queued",
  Running: "transfer-running",
  Paused: "transfer-paused",
  NeedsDecision: "transfer-needs-decision",
  Retrying: "transfer-retrying",
  Completed: "transfer-completed",
  Skipped: "transfer-skipped",
  Failed: "transfer-failed",
  Cancelled: "transfer-cancelled",
};

// Remembers where each row was and when it last moved, so a pointer click on a row that the
// list has just shifted under the pointer is not taken.
export class RowMotionGuard {
  private readonly rows = new Map<string, { el: HTMLElement; top: number | null; movedAt: number | null }>();

  constructor(private readonly now: () => number = () => performance.now()) {}

  register(id: string, el: HTMLElement | null): void {
    if (el === null) return;
    const entry = this.rows.get(id);
    if (entry) entry.el = el;
    else this.rows.set(id, { el, top: null, movedAt: null });
  }

  measure(mark: boolean): void {
    const nothingStored = ![...this.rows.values()].some((r) => r.top !== null);
    const now = this.now();
    for (const [id, row] of this.rows) {
      if (!row.el.isConnected) {
        this.rows.delete(id);
        continue;
      }
      const top = row.el.getBoundingClientRect().top;
      const moved = row.top === null ? !nothingStored : Math.abs(top - row.top) > 0.5;
      if (mark && moved) row.movedAt = now;
      row.top = top;
    }
  }

  movedRecently(id: string): boolean {
    const at = this.rows.get(id)?.movedAt;
    return typeof at === "number" && this.now() - at < MOVED_RECENTLY_MS;
  }
}

export interface TransfersPanelProps {
  view: TransferQueueView;
  error: CoreError | null;
  loading: boolean;
  actionError: CoreError | null;
  onDismissActionError: () => void;
  accounts: readonly AccountSummary[];
  expanded: boolean;
  onToggle: () => void;
  onAction: (action: TransferAction, transferId: string) => void;
  onResolve: (transferId: string) => void;
  onClearFinished: () => void;
  shortcutHint?: string;
  moveResults?: readonly MoveResult[];
  onDismissMoveResult?: (batchId: string) => void;
  // The outcome of one move batch the sections are narrowed to (held by the shell, so that
  // collapsing can drop it).
  moveFocus?: MoveFocus | null;
  onMoveFocus?: (focus: MoveFocus | null) => void;
}

function label(accounts: readonly AccountSummary[], id: string): string {
  return accountLabelById(accounts, id) ?? NO_ACCOUNT_LABEL;
}

export function TransfersPanel(props: TransfersPanelProps) {
  const { view, expanded } = props;
  const agg = view.aggregate;
  // Everything running has its bytes across and is only being completed.
  const runningItems = view.active.filter((i) => i.state === "Running");
  const finishing = runningItems.length > 0 && runningItems.every(allBytesAcross);
  const summary = summaryText(view);
  const [hint, setHint] = useState("");
  const hintTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const guardRef = useRef<RowMotionGuard | null>(null);
  if (guardRef.current === null) guardRef.current = new RowMotionGuard();
  const guard = guardRef.current;
  const body = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    guard.measure(true);
  });
  useEffect(() => {
    const onScroll = () => guard.measure(false);
    window.addEventListener("scroll", onScroll, { capture: true, passive: true });
    return () => window.removeEventListener("scroll", onScroll, { capture: true });
  }, [guard]);
  useEffect(() => {
    const el = body.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => guard.measure(true));
    observer.observe(el);
    return () => observer.disconnect();
  }, [guard, expanded]);
  useEffect(() => {
    if (!expanded) {
      setHint("");
      if (hintTimer.current !== null) clearTimeout(hintTimer.current);
    }
  }, [expanded]);
  useEffect(() => () => void (hintTimer.current !== null && clearTimeout(hintTimer.current)), []);

  // Rows call this with the click's detail count: pointer clicks on a row that just moved are
  // swallowed, keyboard presses always go ahead.
  const latest = useRef(props);
  latest.current = props;
  const guarded = useCallback(
    (id: string, detail: number, run: () => void) => {
      if (detail > 0 && guard.movedRecently(id)) {
        setHint(MOTION_HINT);
        if (hintTimer.current !== null) clearTimeout(hintTimer.current);
        hintTimer.current = setTimeout(() => setHint(""), MOTION_HINT_MS);
        return;
      }
      setHint("");
      run();
    },
    [guard],
  );
  const onAction = useCallback(
    (action: TransferAction, id: string, detail: number) => guarded(id, detail, () => latest.current.onAction(action, id)),
    [guarded],
  );
  const onResolve = useCallback(
    (id: string, detail: number) => guarded(id, detail, () => latest.current.onResolve(id)),
    [guarded],
  );
  const register = useCallback((id: string, el: HTMLElement | null) => guard.register(id, el), [guard]);

  const focus = props.moveFocus ?? null;
  const results = props.moveResults ?? [];
  const focusedResult = focus ? results.find((r) => r.batchId === focus.batchId) : undefined;
  const narrow = (items: TransferItem[]) => {
    if (!focus || !focusedResult) return items;
    const ids = new Set(focusedResult.transferIds);
    return items.filter((i) => ids.has(i.transferId) && moveOutcome(i) === focus.outcome);
  };

  const toggleTitle = props.shortcutHint ? `Transfers (${props.shortcutHint})` : undefined;
  const percent = agg.fraction !== null ? percentOf(agg.fraction) ?? 0 : undefined;
  const overallText =
    agg.fraction !== null
      ? `${percent}%, ${agg.bytesTotal === null ? formatBytes(agg.bytesDone) : `${formatBytes(agg.bytesDone)} of ${formatBytes(agg.bytesTotal)}`}`
      : "Progress unknown: not every transfer has a known size.";

  let content: ReactNode;
  if (props.loading) {
    content = (
      <p className="transfers__empty" role="status">
        Loading transfers…
      </p>
    );
  } else if (props.error) {
    content = <ErrorNotice error={props.error} />;
  } else if (agg.totalCount === 0) {
    content = (
      <p className="transfers__empty">No transfers yet. Drop files onto the object list to upload, or use Download on a selection.</p>
    );
  } else {
    content = (
      <>
        {focus && focusedResult ? (
          <p className="transfers__filter">
            {`Showing ${outcomeLabel(focus.outcome, focusedResult.counts[focus.outcome])} from one move.`}{" "}
            <button type="button" className="btn btn--inline" onClick={() => props.onMoveFocus?.(null)}>
              Show all transfers
            </button>
          </p>
        ) : null}
        <Section title="Needs attention" items={narrow(view.attention)} accounts={props.accounts} onAction={onAction} onResolve={onResolve} register={register} />
        <Section title="In progress" items={narrow(view.active)} accounts={props.accounts} onAction={onAction} onResolve={onResolve} register={register} />
        <Section title="Finished" items={narrow(view.finished)} accounts={props.accounts} onAction={onAction} onResolve={onResolve} register={register} />
      </>
    );
  }

  return (
    <section className="transfers" aria-labelledby="transfers-heading">
      <h2 id="transfers-heading" className="visually-hidden">
        Transfers
      </h2>
      <div className="transfers__bar">
        <button
          type="button"
          className="transfers__toggle"
          aria-expanded={expanded}
          aria-controls="transfer-queue-body"
          title={toggleTitle}
          aria-keyshortcuts={props.shortcutHint ? props.shortcutHint.replace("⌘", "Meta").replace("Ctrl", "Control") : undefined}
          onClick={props.onToggle}
        >
          <Icon name={expanded ? "disclosure-expanded" : "disclosure-collapsed"} size="sm" />
          Transfers
        </button>
        <span className="transfers__summary">{summary}</span>
        {agg.activeCount > 0 ? (
          <>
            <div
              className={agg.runningCount > 0 ? "transfers__aggregate" : "transfers__aggregate transfers__aggregate--idle"}
              role="progressbar"
              aria-label="Overall transfer progress"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
              aria-valuetext={overallText}
            >
              <ProgressFill fraction={agg.fraction} base="transfers__aggregate-fill" />
            </div>
            {agg.runningCount > 0 ? (
              <span className="transfers__rate">
                {finishing
                  ? "Finishing…"
                  : (agg.bytesPerSec > 0 ? formatRate(agg.bytesPerSec) : "—") +
                    (agg.etaSecs !== null ? ` · ${formatDuration(agg.etaSecs)} left` : "")}
              </span>
            ) : null}
          </>
        ) : null}
        <span className="transfers__reflow" />
        {agg.clearableCount > 0 ? (
          <button type="button" className="btn btn--small transfers__clear" onClick={props.onClearFinished}>
            Clear finished
          </button>
        ) : null}
      </div>
      <p className="visually-hidden" role="status">
        {summary}
      </p>
      <p className="transfers__hint" role="status" hidden={hint === ""}>
        {hint}
      </p>
      {expanded ? (
        <div ref={body} id="transfer-queue-body" className="transfers__body">
          {props.actionError ? <ErrorNotice error={props.actionError} onDismiss={props.onDismissActionError} /> : null}
          {view.remapped.length > 0 ? <RemappedNotice items={view.remapped} /> : null}
          {results.map((r) => (
            <MoveResultNotice
              key={r.batchId}
              result={r}
              focused={focus?.batchId === r.batchId ? focus.outcome : null}
              onFocus={(outcome) =>
                props.onMoveFocus?.(focus?.batchId === r.batchId && focus.outcome === outcome ? null : { batchId: r.batchId, outcome })
              }
              onDismiss={() => {
                if (focus?.batchId === r.batchId) props.onMoveFocus?.(null);
                props.onDismissMoveResult?.(r.batchId);
              }}
            />
          ))}
          {content}
        </div>
      ) : null}
    </section>
  );
}

function ProgressFill({ fraction, base }: { fraction: number | null; base: string }) {
  const ref = useRef<HTMLDivElement>(null);
  // Widths are set through the style object: the page's policy forbids style attributes in
  // markup, not style changes made by script.
  useLayoutEffect(() => {
    if (ref.current) ref.current.style.width = fraction === null ? "100%" : `${Math.round(Math.min(1, fraction) * 1000) / 10}%`;
  }, [fraction]);
  return <div ref={ref} className={fraction === null ? `${base} ${base}--unknown` : base} />;
}

interface SectionProps {
  title: string;
  items: TransferItem[];
  accounts: readonly AccountSummary[];
  onAction: (action: TransferAction, id: string, detail: number) => void;
  onResolve: (id: string, detail: number) => void;
  register: (id: string, el: HTMLElement | null) => void;
}

function Section({ title, items, accounts, onAction, onResolve, register }: SectionProps) {
  if (items.length === 0) return null;
  const count = items.length;
  const shown = items.slice(0, SECTION_CAP);
  return (
    <section className="transfers__section" aria-label={`${title} (${formatCount(count)})`}>
      <h3 className="transfers__section-title">
        {title} <span className="transfers__count">{formatCount(count)}</span>
      </h3>
      <ul className="transfers__list">
        {shown.map((item, i) => (
          <TransferRow
            key={item.transferId}
            item={item}
            position={i + 1}
            setSize={count}
            accountLabel={label(accounts, item.accountContextId)}
            destinationLabel={item.destination ? label(accounts, item.destination.accountContextId) : null}
            onAction={onAction}
            onResolve={onResolve}
            register={register}
          />
        ))}
      </ul>
      {count > SECTION_CAP ? (
        <p className="transfers__capped">{`Showing the first ${formatCount(SECTION_CAP)} of ${formatCount(count)}; ${formatCount(count - SECTION_CAP)} more not listed.`}</p>
      ) : null}
    </section>
  );
}

export interface TransferRowProps {
  item: TransferItem;
  position: number;
  setSize: number;
  accountLabel: string;
  destinationLabel: string | null;
  onAction: (action: TransferAction, id: string, detail: number) => void;
  onResolve: (id: string, detail: number) => void;
  register: (id: string, el: HTMLElement | null) => void;
}

const DIRECTION_WORDS = { Upload: "Upload", Download: "Download", Copy: "Copy", Move: "Move" } as const;

// Counts renders per transfer id when a test installs a counter.
export const rowRenderProbe: { onRender: ((id: string) => void) | null } = { onRender: null };

export const TransferRow = memo(function TransferRow(props: TransferRowProps) {
  const { item } = props;
  rowRenderProbe.onRender?.(item.transferId);
  const id = item.transferId;
  const stateText = stateLabel(item);
  const key = displayText(item.key, 160);
  const direction = DIRECTION_WORDS[item.direction];
  const where = (() => {
    const d = item.destination;
    if ((item.direction === "Copy" || item.direction === "Move") && d) {
      const to = `${displayText(d.bucket, 80)}/${displayText(d.key, 120)}`;
      const from = `${props.accountLabel} · ${displayText(item.bucket, 80)}`;
      return props.destinationLabel === props.accountLabel ? `${from} → ${to}` : `${from} → ${props.destinationLabel} · ${to}`;
    }
    return null;
  })();
  const known = item.bytesTotal !== null && item.bytesTotal > 0;
  let progress = item.bytesTotal === null ? formatBytes(item.bytesDone) : `${formatBytes(item.bytesDone)} of ${formatBytes(item.bytesTotal)}`;
  // An upload's count follows the bytes as they are sent, ahead of what the service has taken:
  // until it has finished, the row says so.
  if (item.direction === "Upload" && !isTerminal(item.state)) {
    progress += " sent";
    // What the service holds: the finished parts only, never the bytes still on their way.
    if (item.bytesStored !== null) progress += ` · ${formatBytes(Math.min(item.bytesStored, item.bytesDone))} stored`;
  }
  if (item.state === "Running" && allBytesAcross(item)) {
    progress += " · Finishing…";
  } else if (item.state === "Running") {
    progress += ` · ${item.bytesPerSec > 0 ? formatRate(item.bytesPerSec) : "—"}`;
    if (item.etaSecs !== null) progress += ` · ${formatDuration(item.etaSecs)} left`;
  }
  const showBar = item.state === "Running" || item.state === "Paused" || item.state === "Retrying";
  const percent = known ? percentOf(item.bytesDone / item.bytesTotal!) ?? 0 : undefined;
  const errorText = moveErrorText(item) ?? (item.error?.message ? item.error.message : null);
  const verified = verificationHint(item);
  const actions = actionsFor(item);
  const click = (run: (detail: number) => void) => (e: MouseEvent<HTMLButtonElement>) => run(e.detail);
  return (
    <li
      ref={(el) => props.register(id, el)}
      className="transfers__row"
      data-state={item.state}
      data-transfer-id={id}
      aria-posinset={props.position}
      aria-setsize={props.setSize}
    >
      <div className="transfers__content">
        <p className={`transfers__state transfers__state--${item.pausing ? "pausing" : item.state.toLowerCase()}`}>
          <Icon name={STATE_ICONS[item.state]} size="sm" />
          {stateText}
        </p>
        <p className="transfers__what">
          <span className="transfers__direction">{direction}</span>{" "}
          <bdi className="transfers__key" title={key}>
            {key}
          </bdi>
        </p>
        {where !== null ? (
          <p className="transfers__where transfers__route" title={where}>
            <bdi>{where}</bdi>
          </p>
        ) : (
          <p className="transfers__where">
            <span className="transfers__account">{`${props.accountLabel} · ${displayText(item.bucket, 80)}`}</span>
            {item.localPath ? (
              <>
                <span aria-hidden="true">{" · "}</span>
                <bdi className="transfers__path" title={displayText(item.localPath, 160)}>
                  {displayText(item.localPath, 160)}
                </bdi>
              </>
            ) : null}
          </p>
        )}
        {item.direction === "Download" && item.key.endsWith("/") ? (
          // A folder marker is downloaded as the folder its key names: no file, and no new name.
          <p className="transfers__folder">{item.state === "Completed" ? "Folder made." : isTerminal(item.state) ? "No folder was made." : "Will be made as a folder."}</p>
        ) : null}
        {item.remappedLocalName ? (
          <p className="transfers__remapped">
            <bdi>{`Saved locally as ${displayText(item.remappedLocalName, 120)}`}</bdi>
          </p>
        ) : null}
        <p className="transfers__progress">{progress}</p>
        {item.state === "Paused" && !item.pausing && item.bytesTotal !== null && item.bytesDone >= item.bytesTotal ? (
          <p className="transfers__hint-line">All the bytes are across — resume to finish it.</p>
        ) : null}
        {showBar ? (
          <div
            className="transfers__bar-track"
            role="progressbar"
            aria-label={`${direction} of ${key}`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            aria-valuetext={known ? `${stateText}, ${percent}%` : `${stateText}, size unknown`}
          >
            <ProgressFill fraction={known ? item.bytesDone / item.bytesTotal! : null} base="transfers__bar-fill" />
          </div>
        ) : null}
        {item.state === "NeedsDecision" && item.conflict ? (
          <p className="transfers__conflict">
            <bdi>{conflictLine(item.conflict)}</bdi>
          </p>
        ) : null}
        {errorText !== null ? (
          <p className="transfers__error">
            <bdi>{errorText}</bdi>
          </p>
        ) : null}
        {verified !== null ? <p className="transfers__verified">{verified}</p> : null}
      </div>
      <div className="transfers__actions">
        {item.state === "NeedsDecision" ? (
          <button type="button" className="btn btn--primary btn--small" onClick={click((d) => props.onResolve(id, d))}>
            Resolve…
          </button>
        ) : null}
        {actions.map((a) => (
          <button
            key={a}
            type="button"
            className="btn btn--small"
            aria-label={`${ACTION_LABELS[a]} ${direction.toLowerCase()} of ${key}`}
            onClick={click((d) => props.onAction(a, id, d))}
          >
            {ACTION_LABELS[a]}
          </button>
        ))}
      </div>
    </li>
  );
});

function RemappedNotice({ items }: { items: TransferItem[] }) {
  const n = items.length;
  return (
    <div className="notice notice--warning" role="status">
      <p className="notice__title">
        {n === 1 ? "One object was saved under a different name" : `${formatCount(n)} objects were saved under different names`}
      </p>
      <p className="notice__body">
        These object keys cannot be used as file names on this system, so Quorvane saved them under portable names. The objects in S3 are
        unchanged.
      </p>
      <ul className="transfers__remapped-list">
        {items.slice(0, SECTION_CAP).map((i) => (
          <li key={i.transferId}>
            <bdi>{`${displayText(i.key, 120)} → ${displayText(i.localPath ?? "", 160)}`}</bdi>
          </li>
        ))}
      </ul>
    </div>
  );
}
