// Adds, edits and removes an account's saved locations. Every change saves the account's whole
// list; the backend issues the ids of new entries.

import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { ErrorNotice } from "../components/ErrorNotice";
import { ModalDialog } from "../components/ModalDialog";
import { internalError, type CoreError } from "../ipc/errors";
import type { AccountLocation } from "../ipc/types";
import { locationFieldOfError, locationTitle, type LocationField, type LocationFieldErrors } from "../panes/checks";
import {
  LOCATION_LIMIT_MESSAGE,
  onBucketLeft,
  onBucketTyped,
  planSubmit,
  removalList,
  type LocationFormTexts,
  type LocationInputRow,
} from "./locationsForm";

export type LocationsEditorView =
  | { kind: "list" }
  | { kind: "form"; editingId: string | null }
  | { kind: "confirmRemove"; location: AccountLocation };

export interface LocationsEditorProps {
  locations: readonly AccountLocation[];
  accountLabel: string;
  initialMode?: "list" | "add";
  awsNaming: boolean;
  onSave: (list: LocationInputRow[]) => Promise<unknown>;
  onClose: () => void;
}

const EMPTY_TEXTS: LocationFormTexts = { bucket: "", prefix: "", region: "" };

const LIST_DESCRIPTION =
  "Locations are buckets, and folders inside them, that Quorvane opens directly. They are shortcuts: they grant no access, and what you can see in one is whatever your AWS permissions allow.";
const FORM_DESCRIPTION =
  "A location is a bucket, and optionally a folder inside it, that Quorvane opens directly — for an account that cannot list its buckets, or cannot read a bucket's root.";
const REMOVE_DESCRIPTION =
  "Quorvane forgets this shortcut. Nothing in AWS changes, the bucket is untouched, and no objects are deleted.";

function limitError(): CoreError {
  return { kind: "InvalidInput", field: "locations", message: LOCATION_LIMIT_MESSAGE };
}

interface FormFieldProps {
  field: LocationField;
  label: string;
  value: string;
  placeholder: string;
  hint: string;
  error: string | undefined;
  onChange: (value: string) => void;
  onBlur?: () => void;
  autoFocus?: boolean;
}

function FormField({ field, label, value, placeholder, hint, error, onChange, onBlur, autoFocus }: FormFieldProps) {
  const id = useId();
  const noteId = useId();
  return (
    <div className="field" data-field={field}>
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="text"
        value={value}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        aria-invalid={error ? true : undefined}
        aria-describedby={noteId}
        data-autofocus={autoFocus ? true : undefined}
        onChange={(e) => onChange(e.target.value)}
        onBlur={onBlur}
      />
      {error ? (
        <p id={noteId} className="field__error" role="alert">
          {error}
        </p>
      ) : (
        <p id={noteId} className="field__hint">
          {hint}
        </p>
      )}
    </div>
  );
}

export function LocationsEditor({ locations, accountLabel, initialMode = "list", awsNaming, onSave, onClose }: LocationsEditorProps) {
  const [view, setView] = useState<LocationsEditorView>(
    initialMode === "add" ? { kind: "form", editingId: null } : { kind: "list" },
  );
  const [texts, setTexts] = useState<LocationFormTexts>(EMPTY_TEXTS);
  const [fieldErrors, setFieldErrors] = useState<LocationFieldErrors>({});
  const [error, setError] = useState<CoreError | null>(null);
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState("");
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const openForm = (location: AccountLocation | null) => {
    setFieldErrors({});
    setError(null);
    setStatus("");
    setTexts(location ? { bucket: location.bucket, prefix: location.prefix, region: location.region ?? "" } : EMPTY_TEXTS);
    setView({ kind: "form", editingId: location?.locationId ?? null });
  };

  const toList = () => {
    setFieldErrors({});
    setError(null);
    setView({ kind: "list" });
  };

  const save = async (list: LocationInputRow[], rowIndex: number | null, doneText: string) => {
    setSaving(true);
    setError(null);
    setFieldErrors({});
    try {
      await onSave(list);
      if (!shown.current) return;
      setStatus(doneText);
      setView({ kind: "list" });
    } catch (err) {
      if (!shown.current) return;
      const failure = (err ?? internalError("Unexpected IPC failure.")) as CoreError;
      const at = locationFieldOfError(failure);
      if (at !== null && rowIndex !== null && at.index === rowIndex) {
        setFieldErrors({ [at.field]: failure.message });
      } else {
        setError(failure);
      }
    } finally {
      if (shown.current) setSaving(false);
    }
  };

  const applySplit = (result: { texts: LocationFormTexts; errors?: LocationFieldErrors }) => {
    setTexts(result.texts);
    if (result.errors) setFieldErrors(result.errors);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (saving || view.kind !== "form") return;
    const plan = planSubmit(texts, locations, view.editingId, awsNaming);
    switch (plan.kind) {
      case "limit":
        setFieldErrors({});
        setError(limitError());
        return;
      case "fieldErrors":
        setError(null);
        setFieldErrors(plan.errors);
        return;
      case "save":
        void save(plan.list, plan.rowIndex, plan.doneText);
        return;
    }
  };

  const notice = error ? <ErrorNotice error={error} accountLabel={accountLabel} /> : null;
  const scope = <p className="dialog__scope">{accountLabel}</p>;

  if (view.kind === "form") {
    const editing = view.editingId !== null;
    return (
      <ModalDialog
        key="form"
        title={editing ? "Edit location" : "Add location"}
        description={FORM_DESCRIPTION}
        closable={!saving}
        onClose={toList}
        testId="locations-editor"
      >
        {scope}
        {notice}
        <form className="form" onSubmit={submit} noValidate>
          <FormField
            field="bucket"
            label="Bucket"
            value={texts.bucket}
            placeholder="my-bucket or s3://my-bucket/folder/"
            hint="Paste an s3:// URI or an ARN and the folder is split out for you."
            error={fieldErrors.bucket}
            onChange={(v) => applySplit(onBucketTyped(texts, v))}
            onBlur={() => applySplit(onBucketLeft(texts))}
            autoFocus
          />
          <FormField
            field="prefix"
            label="Folder (prefix)"
            value={texts.prefix}
            placeholder="reports/2026/"
            hint="Optional. Leave it blank for the whole bucket; a trailing “/” is added for you."
            error={fieldErrors.prefix}
            onChange={(v) => setTexts((t) => ({ ...t, prefix: v }))}
          />
          <FormField
            field="region"
            label="Region"
            value={texts.region}
            placeholder="eu-west-1"
            hint={"Optional. " + "Only needed if auto-detection fails."}
            error={fieldErrors.region}
            onChange={(v) => setTexts((t) => ({ ...t, region: v }))}
          />
          <div className="form__actions">
            <button type="button" className="btn" disabled={saving} onClick={toList}>
              Cancel
            </button>
            <button type="submit" className="btn btn--primary" disabled={saving}>
              {saving ? "Saving…" : editing ? "Save location" : "Add location"}
            </button>
          </div>
        </form>
      </ModalDialog>
    );
  }

  if (view.kind === "confirmRemove") {
    const location = view.location;
    const title = locationTitle(location);
    return (
      <ModalDialog
        key="confirmRemove"
        title="Remove this location?"
        description={REMOVE_DESCRIPTION}
        closable={!saving}
        onClose={toList}
        testId="locations-editor"
        footer={
          <>
            <button type="button" className="btn" disabled={saving} data-autofocus onClick={toList}>
              Cancel
            </button>
            <button
              type="button"
              className="btn btn--danger"
              disabled={saving}
              onClick={() => void save(removalList(locations, location.locationId), null, "Location removed.")}
            >
              {saving ? "Removing…" : "Remove location"}
            </button>
          </>
        }
      >
        <p className="dialog__danger">{`${title} · ${accountLabel}`}</p>
        {notice}
      </ModalDialog>
    );
  }

  return (
    <ModalDialog
      key="list"
      title="Manage locations"
      description={LIST_DESCRIPTION}
      closable={!saving}
      onClose={onClose}
      testId="locations-editor"
      footer={
        <button type="button" className="btn" disabled={saving} data-autofocus onClick={onClose}>
          Close
        </button>
      }
    >
      {scope}
      <p className="visually-hidden" role="status">
        {status}
      </p>
      {notice}
      {locations.length === 0 ? (
        <p className="dialog__hint">No locations on this account yet.</p>
      ) : (
        <ul className="locations-editor" aria-label="Locations">
          {locations.map((l) => {
            const title = locationTitle(l);
            return (
              <li key={l.locationId} className="locations-editor__item">
                <span className="locations-editor__label">{title}</span>
                {l.region ? <span className="locations-editor__region">{l.region}</span> : null}
                <span className="locations-editor__actions">
                  <button
                    type="button"
                    className="btn btn--quiet btn--small"
                    aria-label={`Edit ${title}`}
                    disabled={saving}
                    onClick={() => openForm(l)}
                  >
                    Edit
                  </button>
                  <button
                    type="button"
                    className="btn btn--quiet btn--small"
                    aria-label={`Remove ${title}`}
                    disabled={saving}
                    onClick={() => {
                      setError(null);
                      setStatus("");
                      setView({ kind: "confirmRemove", location: l });
                    }}
                  >
                    Remove
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
      <div>
        <button type="button" className="btn btn--primary btn--small" disabled={saving} onClick={() => openForm(null)}>
          Add location
        </button>
      </div>
    </ModalDialog>
  );
}
