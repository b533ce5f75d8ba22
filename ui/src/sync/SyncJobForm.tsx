// The dialog that creates a sync job or edits one. It checks what it can before sending, sends
// through the sync jobs model, and puts the backend's field refusals beside their fields. The
// local folder comes only from the folder picker: the page sends its grant id, never a path.

import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { ErrorNotice } from "../components/ErrorNotice";
import { ModalDialog } from "../components/ModalDialog";
import { accountLabel, accountLabelById } from "../format/accounts";
import { displayText } from "../format/displayText";
import { useCommands } from "../ipc/context";
import { normaliseError, type CoreError } from "../ipc/errors";
import type { CreateSyncJobRequest, SyncDirection, SyncJob, UpdateSyncJobRequest } from "../ipc/sync";
import type { AccountSummary } from "../ipc/types";
import {
  INTERVAL_ERROR,
  MAX_INTERVAL_MINUTES,
  createRequest,
  initialValues,
  localErrors,
  repoints,
  sortRefusal,
  updateRequest,
  type FieldErrors,
  type FormField,
  type FormValues,
} from "./jobForm";
import { ACCOUNT_GONE } from "./syncTexts";

export const DIRECTION_CHOICES: readonly { value: SyncDirection; label: string; hint: string }[] = [
  {
    value: "Upload",
    label: "Upload",
    hint: "New and changed files in the folder are uploaded to the bucket. Nothing is written to the folder.",
  },
  {
    value: "Download",
    label: "Download",
    hint: "New and changed objects in the bucket are downloaded into the folder. Nothing is written to the bucket.",
  },
  { value: "TwoWay", label: "Two-way", hint: "Changes made on either side are copied to the other." },
];

export interface SyncJobFormProps {
  job: SyncJob | null;
  accounts: readonly AccountSummary[];
  accountId: string | null;
  onAccountChange: (id: string) => void;
  bucketSuggestions: readonly string[];
  create: (request: CreateSyncJobRequest) => Promise<SyncJob>;
  update: (request: UpdateSyncJobRequest) => Promise<SyncJob>;
  onClose: () => void;
}

// The refusable fields in the order the form shows them.
const FIELD_ORDER: readonly FormField[] = ["bucket", "prefix", "folder", "intervalSecs"];

// After a refused submit: focus on the first refused field (the folder's button for the folder)
// and its message in view, so a refusal below the fold is not missed.
function showFirstRefusal(form: HTMLFormElement, errors: FieldErrors): void {
  const field = FIELD_ORDER.find((f) => errors[f]);
  if (!field) return;
  const box = form.querySelector<HTMLElement>(`[data-field="${field}"]`);
  const control = box?.querySelector<HTMLElement>("input, select, button");
  control?.focus({ preventScroll: true });
  const message = box?.querySelector<HTMLElement>(".field__error") ?? box;
  message?.scrollIntoView?.({ block: "nearest" });
}

function FieldNote({ id, error, children }: { id: string; error: string | undefined; children: ReactNode }) {
  return error ? (
    <p id={id} className="field__error" role="alert">
      {error}
    </p>
  ) : (
    <p id={id} className="field__hint">
      {children}
    </p>
  );
}

export function SyncJobForm(props: SyncJobFormProps) {
  const { job, accounts, accountId } = props;
  const commands = useCommands();
  const [values, setValues] = useState<FormValues>(() => initialValues(job));
  const [picking, setPicking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [fieldErrors, setFieldErrors] = useState<FieldErrors>({});
  const [generalError, setGeneralError] = useState<CoreError | null>(null);
  const busy = useRef(false);
  const picker = useRef(false);
  const form = useRef<HTMLFormElement>(null);
  // Counts refused submits; each one moves the focus to its first refused field once drawn.
  const [refusals, setRefusals] = useState(0);
  useEffect(() => {
    if (refusals > 0 && form.current) showFirstRefusal(form.current, fieldErrors);
    // Only a new refusal moves the focus, not later edits of the errors.
  }, [refusals]);
  const ids = {
    account: useId(),
    accountNote: useId(),
    bucket: useId(),
    bucketNote: useId(),
    suggestions: useId(),
    prefix: useId(),
    prefixNote: useId(),
    folderNote: useId(),
    interval: useId(),
    intervalNote: useId(),
    enabledNote: useId(),
  };

  const change = <K extends keyof FormValues>(key: K, value: FormValues[K]) => setValues((v) => ({ ...v, [key]: value }));

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (busy.current) return;
    const errors = localErrors(values, job, accountId);
    if (Object.keys(errors).length > 0) {
      setGeneralError(null);
      setFieldErrors(errors);
      setRefusals((n) => n + 1);
      return;
    }
    busy.current = true;
    setSaving(true);
    setFieldErrors({});
    setGeneralError(null);
    const sent = job ? props.update(updateRequest(values, job)) : props.create(createRequest(values, accountId!));
    sent.then(
      () => {
        busy.current = false;
        setSaving(false);
        props.onClose();
      },
      (err: unknown) => {
        busy.current = false;
        setSaving(false);
        const error = normaliseError(err);
        const refusal = sortRefusal(error);
        if (refusal) {
          setFieldErrors({ [refusal.field]: refusal.message } as FieldErrors);
          setGeneralError(null);
          setRefusals((n) => n + 1);
        } else {
          setFieldErrors({});
          setGeneralError(error);
        }
      },
    );
  };

  const pick = () => {
    if (picker.current) return;
    picker.current = true;
    setPicking(true);
    commands.fsPickSyncFolder().then(
      (grant) => {
        picker.current = false;
        setPicking(false);
        if (!grant) return;
        change("folder", { grantId: grant.grantId, path: grant.path });
        setFieldErrors((e) => {
          const { folder: _gone, ...rest } = e;
          return rest;
        });
        setGeneralError(null);
      },
      (err: unknown) => {
        picker.current = false;
        setPicking(false);
        setGeneralError(normaliseError(err));
      },
    );
  };

  const error = (field: FormField) => fieldErrors[field];
  const label = accountLabelById(accounts, accountId);
  const folderShown = values.folder?.path ?? job?.folderPath ?? null;
  const folderButton = picking ? "Choosing…" : folderShown ? "Choose a different folder…" : "Choose folder…";
  const submitLabel = saving ? "Saving…" : job ? "Save job" : "Create job";
  const formId = useId();

  return (
    <ModalDialog
      title={job ? "Edit sync job" : "New sync job"}
      description={
        job
          ? "This job keeps one folder on this computer and one folder in a bucket in step, on a timer."
          : "A sync job keeps one folder on this computer and one folder in a bucket in step, on a timer. Quorvane copies new and changed files only."
      }
      width="wide"
      closable={!saving}
      onClose={props.onClose}
      testId="sync-job-form"
      footer={
        <>
          <button type="button" className="btn" disabled={saving} onClick={props.onClose}>
            Cancel
          </button>
          <button type="submit" form={formId} className="btn btn--primary" disabled={saving}>
            {submitLabel}
          </button>
        </>
      }
    >
      <form ref={form} id={formId} className="form sync-form" noValidate onSubmit={submit}>
        {generalError ? <ErrorNotice error={generalError} accountLabel={label} /> : null}

        <div className="field" data-field="account">
          {job ? (
            <>
              <span className="field__label">Account</span>
              <p className="sync-form__fixed" aria-describedby={ids.accountNote}>
                <bdi>{label ?? ACCOUNT_GONE}</bdi>
              </p>
              <p id={ids.accountNote} className="field__hint">
                A job's account is fixed when it is created, so a job can never run under a different one. To sync this
                folder from another account, make a new job.
              </p>
            </>
          ) : (
            <>
              <label htmlFor={ids.account}>Account</label>
              <select
                id={ids.account}
                value={accountId ?? ""}
                aria-describedby={ids.accountNote}
                onChange={(e) => props.onAccountChange(e.target.value)}
              >
                {accountId === null ? <option value="">No account</option> : null}
                {accounts.map((a) => (
                  <option key={a.accountContextId} value={a.accountContextId}>
                    {accountLabel(a)}
                  </option>
                ))}
              </select>
              <p id={ids.accountNote} className="field__hint">
                Fixed once the job is created: every cycle runs under this account and no other.
              </p>
            </>
          )}
        </div>

        <div className="field" data-field="bucket">
          <label htmlFor={ids.bucket}>Bucket</label>
          <input
            id={ids.bucket}
            type="text"
            value={values.bucket}
            placeholder="my-bucket"
            autoComplete="off"
            spellCheck={false}
            list={props.bucketSuggestions.length > 0 ? ids.suggestions : undefined}
            aria-invalid={error("bucket") ? true : undefined}
            aria-describedby={ids.bucketNote}
            data-autofocus
            onChange={(e) => change("bucket", e.target.value)}
          />
          {props.bucketSuggestions.length > 0 ? (
            <datalist id={ids.suggestions}>
              {props.bucketSuggestions.map((b) => (
                <option key={b} value={b} />
              ))}
            </datalist>
          ) : null}
          <FieldNote id={ids.bucketNote} error={error("bucket")}>
            {props.bucketSuggestions.length > 0 ? "Pick one of this account's buckets, or type any name." : "Type the bucket name."}
          </FieldNote>
        </div>

        <div className="field" data-field="prefix">
          <label htmlFor={ids.prefix}>Folder in the bucket (prefix)</label>
          <input
            id={ids.prefix}
            type="text"
            value={values.prefix}
            placeholder="reports/2026/"
            autoComplete="off"
            spellCheck={false}
            aria-invalid={error("prefix") ? true : undefined}
            aria-describedby={ids.prefixNote}
            onChange={(e) => change("prefix", e.target.value)}
          />
          <FieldNote id={ids.prefixNote} error={error("prefix")}>
            Leave it blank for the whole bucket; a trailing “/” is added for you. Two jobs cannot cover the same objects.
          </FieldNote>
        </div>

        <div className="field" data-field="folder">
          <span className="field__label">Folder on this computer</span>
          <p className="sync-form__fixed" data-testid="sync-form-folder">
            <bdi>{folderShown ? displayText(folderShown, 200) : "No folder chosen yet."}</bdi>
          </p>
          <div>
            <button
              type="button"
              className="btn btn--small"
              disabled={picking || saving}
              aria-describedby={ids.folderNote}
              onClick={pick}
            >
              {folderButton}
            </button>
          </div>
          <FieldNote id={ids.folderNote} error={error("folder")}>
            Quorvane can only sync a folder you pick in this dialog, and it never receives the path from this window — just
            permission to use it.
          </FieldNote>
        </div>

        <fieldset className="sync-form__directions" data-field="direction">
          <legend>Direction</legend>
          {DIRECTION_CHOICES.map((d) => (
            <label key={d.value} className="switch">
              <input
                type="radio"
                name={`${formId}-direction`}
                value={d.value}
                checked={values.direction === d.value}
                onChange={() => change("direction", d.value)}
              />
              <span className="switch__text">
                <span className="switch__label">{d.label}</span>
                <span className="field__hint">{d.hint}</span>
              </span>
            </label>
          ))}
        </fieldset>

        <div className="field" data-field="intervalSecs">
          <label htmlFor={ids.interval}>Check every</label>
          <input
            id={ids.interval}
            type="number"
            inputMode="numeric"
            min={1}
            max={MAX_INTERVAL_MINUTES}
            step={1}
            value={values.interval}
            aria-invalid={error("intervalSecs") ? true : undefined}
            aria-describedby={ids.intervalNote}
            onChange={(e) => change("interval", e.target.value)}
          />
          <FieldNote id={ids.intervalNote} error={error("intervalSecs")}>
            Minutes. {INTERVAL_ERROR}
          </FieldNote>
        </div>

        <label className="switch" data-field="enabled">
          <input
            type="checkbox"
            checked={values.enabled}
            aria-describedby={ids.enabledNote}
            onChange={(e) => change("enabled", e.target.checked)}
          />
          <span className="switch__text">
            <span className="switch__label">Run this job on its timer</span>
            <span id={ids.enabledNote} className="field__hint">
              Turn it off to keep the job without running it. Nothing is deleted either way.
            </span>
          </span>
        </label>

        <div className="sync-form__promises">
          <p>
            Deleting a file never deletes the other side. Quorvane copies new and changed files only, in the direction you
            choose — it never deletes anything, and never brings a deleted file back.
          </p>
          <p>
            If the same file changes on both sides between cycles, Quorvane keeps both copies — the second one beside the
            first, with “conflict” and the time in its name. Nothing is overwritten and nothing is thrown away.
          </p>
          {repoints(values, job) ? (
            <p className="sync-form__repoint">
              Pointing this job somewhere else makes the next cycle check both sides from scratch: files that already match
              are adopted, and files that differ are kept as two copies. Nothing is overwritten and nothing is deleted.
            </p>
          ) : null}
        </div>
      </form>
    </ModalDialog>
  );
}
