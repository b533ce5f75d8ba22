// The sync view: the saved jobs with their live status, their actions, the create, edit and
// remove dialogs, and the selected job's notices and log.

import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { SYNC_JOB_ACTIONS, type SyncJobCommand } from "../actions/syncJobActions";
import { ErrorNotice } from "../components/ErrorNotice";
import { EmptyState, ReasonButton, SkeletonRows } from "../components/placeholders";
import { usePlatform } from "../components/platform";
import { accountLabelById } from "../format/accounts";
import { useAppInfo, useBuckets, useSettings } from "../ipc/queries";
import type { SyncJob } from "../ipc/sync";
import type { AccountSummary } from "../ipc/types";
import { ConfirmDialog } from "../transfers/ConfirmDialog";
import type { LogFilter } from "./logTexts";
import { SyncJobEntry } from "./SyncJobEntry";
import { SyncJobForm } from "./SyncJobForm";
import { SyncLogView } from "./SyncLogView";
import {
  LIMIT_REASON,
  MAX_SYNC_JOBS,
  WAITING_NOTICES,
  fullJobLabel,
  heldBackText,
  shortJobLabel,
  stateLabel,
  syncSummary,
  trayNote,
  waitingText,
} from "./syncTexts";
import { useSyncJobs } from "./useSyncJobs";
import { useSyncLog } from "./useSyncLog";

export interface SyncViewProps {
  accounts: readonly AccountSummary[];
  // The active pane's account.
  defaultAccountId: string | null;
  onConnectAccount: (accountContextId: string) => void;
  onAddAccount: () => void;
  // Whether one of the view's dialogs is open (the window keys wait meanwhile).
  onDialogChange?: (open: boolean) => void;
}

type ViewDialog =
  | { kind: "none" }
  | { kind: "create" }
  | { kind: "edit"; jobId: string }
  | { kind: "remove"; jobId: string };

// The job's "Enabled" checkbox: it shows the choice at once and the job's own value again
// once the backend has answered (the new value, or the old one after a refusal).
function EnableSwitch({ enabled, onChange }: { enabled: boolean; onChange: (on: boolean) => Promise<void> }) {
  const [asked, setAsked] = useState<boolean | null>(null);
  return (
    <label className="switch sync-job__enable">
      <input
        type="checkbox"
        checked={asked ?? enabled}
        onChange={(e) => {
          const on = e.target.checked;
          setAsked(on);
          void onChange(on).finally(() => setAsked(null));
        }}
      />
      <span className="switch__label">Enabled</span>
    </label>
  );
}

// The names from the cached bucket list and the account's saved locations, once each, sorted
// by UTF-16 code units.
export function bucketSuggestions(listed: readonly { name: string }[] | undefined, account: AccountSummary | undefined): string[] {
  const names = new Set<string>();
  for (const b of listed ?? []) names.add(b.name);
  for (const l of account?.locations ?? []) names.add(l.bucket);
  return [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function SyncView({ accounts, defaultAccountId, onConnectAccount, onAddAccount, onDialogChange }: SyncViewProps) {
  const headingId = useId();
  const model = useSyncJobs();
  const { store, jobs } = model;
  const platform = usePlatform();
  const settings = useSettings();
  const appInfo = useAppInfo();

  const [selectedId, setSelectedId] = useState<string | null>(null);
  const selected = jobs.find((j) => j.jobId === selectedId) ?? jobs[0] ?? null;
  useEffect(() => {
    if ((selected?.jobId ?? null) !== selectedId) setSelectedId(selected?.jobId ?? null);
  }, [selected, selectedId]);

  // A removed job takes its entry, and the focus on it, away: focus then goes to the job selected
  // in its place, or to "New sync job" when none is left.
  const removing = useRef<string | null>(null);
  const newJobButton = useRef<HTMLButtonElement>(null);
  const jobList = useRef<HTMLUListElement>(null);
  useEffect(() => {
    const gone = removing.current;
    if (gone === null || jobs.some((j) => j.jobId === gone)) return;
    removing.current = null;
    const entry = selected
      ? [...(jobList.current?.querySelectorAll<HTMLElement>("[data-job-id]") ?? [])].find((e) => e.dataset.jobId === selected.jobId)
      : undefined;
    (entry ?? newJobButton.current)?.focus();
  }, [jobs, selected]);

  const [dialog, setDialog] = useState<ViewDialog>({ kind: "none" });
  const [formAccountId, setFormAccountId] = useState<string | null>(null);
  useEffect(() => {
    onDialogChange?.(dialog.kind !== "none");
  }, [dialog.kind, onDialogChange]);
  useEffect(() => () => onDialogChange?.(false), [onDialogChange]);

  const formOpen = dialog.kind === "create" || dialog.kind === "edit";
  const listed = useBuckets(formOpen ? formAccountId : null, formOpen);
  const suggestions = useMemo(
    () => bucketSuggestions(listed.data, accounts.find((a) => a.accountContextId === formAccountId)),
    [listed.data, accounts, formAccountId],
  );

  const [filter, setFilter] = useState<LogFilter>("all");
  const log = useSyncLog(selected?.jobId ?? null, store.onLogAppended);

  const labelOf = useCallback((id: string) => accountLabelById(accounts, id), [accounts]);

  const openCreate = () => {
    const start =
      defaultAccountId !== null && accounts.some((a) => a.accountContextId === defaultAccountId)
        ? defaultAccountId
        : (accounts[0]?.accountContextId ?? null);
    setFormAccountId(start);
    setDialog({ kind: "create" });
  };
  const openEdit = (job: SyncJob) => {
    setFormAccountId(job.accountContextId);
    setDialog({ kind: "edit", jobId: job.jobId });
  };
  const close = () => setDialog({ kind: "none" });

  const perform = (command: SyncJobCommand, job: SyncJob) => {
    switch (command) {
      case "runNow":
        store.runNow(job.jobId);
        return;
      case "edit":
        openEdit(job);
        return;
      case "remove":
        setDialog({ kind: "remove", jobId: job.jobId });
        return;
    }
  };

  const atLimit = jobs.length >= MAX_SYNC_JOBS;
  const note = trayNote(settings.data?.keepRunningInTray === true, appInfo.data?.trayAvailable === true, platform === "mac");

  let body;
  if (model.loading) {
    body = <SkeletonRows count={3} label="Loading sync jobs" />;
  } else if (model.error) {
    body = <ErrorNotice error={model.error} onRetry={store.refresh} />;
  } else if (jobs.length === 0) {
    body = (
      <EmptyState
        icon="sync"
        title="No sync jobs yet"
        hint="A sync job keeps one folder on this computer and one folder in a bucket in step, on a timer."
        actions={
          accounts.length === 0 ? (
            <button type="button" className="btn btn--primary" onClick={onAddAccount}>
              Add account
            </button>
          ) : (
            <button type="button" className="btn btn--primary" onClick={openCreate}>
              New sync job
            </button>
          )
        }
      />
    );
  } else {
    body = (
      <ul ref={jobList} className="sync__jobs" aria-label="Sync jobs">
        {jobs.map((job) => (
          <li key={job.jobId}>
            <SyncJobEntry
              job={job}
              account={labelOf(job.accountContextId)}
              selected={job.jobId === selected?.jobId}
              onSelect={setSelectedId}
            />
            {job.jobId === selected?.jobId ? (
              <div className="sync-job__actions" data-testid="sync-job-actions">
                <EnableSwitch enabled={job.enabled} onChange={(on) => store.setEnabled(job.jobId, on)} />
                {SYNC_JOB_ACTIONS.map((a) => (
                  <ReasonButton
                    key={a.id}
                    label={a.label}
                    reason={a.reason(job)}
                    className={a.danger ? "btn--danger sync-job__remove" : undefined}
                    onClick={() => perform(a.id, job)}
                  />
                ))}
              </div>
            ) : null}
          </li>
        ))}
      </ul>
    );
  }

  const heldBack = selected ? heldBackText(selected.status) : null;
  const waiting = selected && selected.status.state === "Waiting" && selected.status.waitingReason
    ? WAITING_NOTICES[selected.status.waitingReason]
    : null;

  const editJob = dialog.kind === "edit" ? (jobs.find((j) => j.jobId === dialog.jobId) ?? null) : null;
  const removeJob = dialog.kind === "remove" ? (jobs.find((j) => j.jobId === dialog.jobId) ?? null) : null;

  return (
    <section className="sync" aria-labelledby={headingId} data-testid="sync-view">
      <div className="sync__bar">
        <h2 id={headingId} className="sync__heading">
          Sync
        </h2>
        <p className="sync__note">{note}</p>
        <span className="sync__summary" data-testid="sync-summary">
          {syncSummary(jobs)}
        </span>
        {atLimit ? (
          <ReasonButton label="New sync job" reason={LIMIT_REASON} onClick={() => undefined} className="btn--primary sync__new" />
        ) : (
          <button ref={newJobButton} type="button" className="btn btn--primary sync__new" onClick={openCreate}>
            New sync job
          </button>
        )}
      </div>
      {model.actionError ? (
        <div className="sync__notice">
          <ErrorNotice error={model.actionError} onDismiss={store.dismissActionError} />
        </div>
      ) : null}
      {body}
      {selected ? (
        <div className="sync__detail">
          <p className="visually-hidden" role="status" aria-label="Sync job status">
            {stateLabel(selected.status)}
          </p>
          {waiting ? (
            <div className="notice notice--warning sync__notice" role="alert">
              <h3 className="notice__title">{stateLabel(selected.status)}</h3>
              <p className="notice__body">{waitingText(selected.status) ?? waiting.text}</p>
              {waiting.action ? (
                <div className="notice__actions">
                  <button
                    type="button"
                    className="btn btn--small"
                    onClick={() =>
                      waiting.action === "connect" ? onConnectAccount(selected.accountContextId) : openEdit(selected)
                    }
                  >
                    {waiting.actionLabel}
                  </button>
                </div>
              ) : null}
            </div>
          ) : null}
          {heldBack ? (
            <div className="notice notice--warning sync__notice" role="alert">
              <h3 className="notice__title">Part of the folder is held back</h3>
              <p className="notice__body">{heldBack}</p>
              <div className="notice__actions">
                <button type="button" className="btn btn--small" onClick={() => openEdit(selected)}>
                  Edit folder
                </button>
              </div>
            </div>
          ) : null}
          {selected.status.state === "Error" && selected.status.lastError ? (
            <div className="sync__notice">
              <ErrorNotice error={selected.status.lastError} accountLabel={labelOf(selected.accountContextId)} />
            </div>
          ) : null}
          <SyncLogView model={log} jobLabel={shortJobLabel(selected)} filter={filter} onFilter={setFilter} />
        </div>
      ) : null}

      {dialog.kind === "create" || (dialog.kind === "edit" && editJob) ? (
        <SyncJobForm
          job={editJob}
          accounts={accounts}
          accountId={formAccountId}
          onAccountChange={setFormAccountId}
          bucketSuggestions={suggestions}
          create={(request) =>
            store.create(request).then((job) => {
              // The job just made is the one shown.
              setSelectedId(job.jobId);
              return job;
            })
          }
          update={store.update}
          onClose={close}
        />
      ) : null}
      {removeJob ? (
        <ConfirmDialog
          title="Stop syncing this folder?"
          description="Quorvane forgets the job and its sync history. Every file is left exactly where it is — nothing is deleted in the bucket and nothing is deleted on this computer, on either side."
          scope={fullJobLabel(removeJob, labelOf(removeJob.accountContextId))}
          confirmLabel="Stop syncing"
          destructive
          onConfirm={() => {
            close();
            removing.current = removeJob.jobId;
            store.remove(removeJob.jobId);
          }}
          onClose={close}
          testId="sync-remove-confirm"
        />
      ) : null}
    </section>
  );
}
