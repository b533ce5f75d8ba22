// Creates account contexts: one accounts_add request per new account (per chosen role for
// Identity Center). Secrets live only in this dialog's state and are wiped as soon as the
// backend answers, when the tab changes and when the dialog goes away.

import { createContext, useCallback, useContext, useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { ErrorNotice } from "../components/ErrorNotice";
import { ModalDialog } from "../components/ModalDialog";
import { errorField, type CoreError } from "../ipc/errors";
import { useProfiles } from "../ipc/queries";
import type { AccountSummary, SsoRole } from "../ipc/types";
import { useAddAccount } from "./actions";
import {
  ADD_ACCOUNT_TABS,
  EMPTY_FIELDS,
  buildAddRequest,
  canSubmit,
  profileOptionLabel,
  sourceAccountOptionLabel,
  ssoRoleRequest,
  tabAfterKey,
  wipeSecrets,
  type AddAccountFields,
  type AddAccountTab,
} from "./addAccountForm";
import { SsoSignIn, type AddRolesOutcome } from "./SsoSignIn";

export interface AddAccountDialogProps {
  accounts: readonly AccountSummary[];
  initialTab?: AddAccountTab;
  onClose: () => void;
  onAdded: (summary: AccountSummary) => void;
}

const DESCRIPTION =
  "Credentials are handed straight to Quorvane's core, which stores them in your operating system's keychain. They are never kept in this window.";

// The field a refusal names (by its request path) and the backend's sentence about it.
interface FieldProblem {
  path: string;
  message: string;
}
const FieldProblemContext = createContext<FieldProblem | null>(null);

interface TextFieldProps {
  label: string;
  // The request path this field fills, as the backend names it in a refusal.
  path?: string;
  value: string;
  onChange: (value: string) => void;
  hint?: string;
  type?: "text" | "password" | "url";
  placeholder?: string;
  noSpellCheck?: boolean;
  autoFocus?: boolean;
}

function TextField({ label, path, value, onChange, hint, type = "text", placeholder, noSpellCheck, autoFocus }: TextFieldProps) {
  const id = useId();
  const hintId = useId();
  const errorId = useId();
  const problem = useContext(FieldProblemContext);
  const refused = problem !== null && path !== undefined && problemPath(problem.path) === path;
  const described = [refused ? errorId : null, hint ? hintId : null].filter(Boolean).join(" ");
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type={type}
        value={value}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={noSpellCheck ? false : undefined}
        aria-describedby={described || undefined}
        aria-invalid={refused ? true : undefined}
        data-autofocus={autoFocus ? true : undefined}
        data-field={path}
        onChange={(e) => onChange(e.target.value)}
      />
      {refused && problem.message ? (
        <p id={errorId} className="field__error">
          {problem.message}
        </p>
      ) : null}
      {hint ? (
        <p id={hintId} className="field__hint">
          {hint}
        </p>
      ) : null}
    </div>
  );
}

function ChoiceField({
  label,
  path,
  value,
  onChange,
  children,
}: {
  label: string;
  path?: string;
  value: string;
  onChange: (v: string) => void;
  children: ReactNode;
}) {
  const id = useId();
  const errorId = useId();
  const problem = useContext(FieldProblemContext);
  const refused = problem !== null && path !== undefined && problemPath(problem.path) === path;
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select
        id={id}
        value={value}
        autoComplete="off"
        aria-invalid={refused ? true : undefined}
        aria-describedby={refused ? errorId : undefined}
        data-field={path}
        onChange={(e) => onChange(e.target.value)}
      >
        {children}
      </select>
      {refused && problem.message ? (
        <p id={errorId} className="field__error">
          {problem.message}
        </p>
      ) : null}
    </div>
  );
}

function ProfileChoice({ value, onChange, shown }: { value: string; onChange: (v: string) => void; shown: boolean }) {
  const profiles = useProfiles(shown);
  return (
    <>
      <ChoiceField label="Profile" path="profileName" value={value} onChange={onChange}>
        <option value="">Choose a profile…</option>
        {(profiles.data ?? []).map((p) => (
          <option key={p.name} value={p.name}>
            {profileOptionLabel(p)}
          </option>
        ))}
      </ChoiceField>
      {profiles.isPending && !profiles.error ? <p className="field__hint">Reading your AWS config…</p> : null}
      {profiles.data && profiles.data.length === 0 ? (
        <p className="field__hint">No profiles found in your shared AWS config files.</p>
      ) : null}
      {profiles.error ? <ErrorNotice error={profiles.error} onRetry={() => void profiles.refetch()} /> : null}
    </>
  );
}

// The request paths the backend may name in a refusal, with the labels of their fields.
const FIELD_LABELS: Readonly<Record<string, string>> = {
  displayName: "Display name",
  profileName: "Profile",
  "credentials.accessKeyId": "Access key ID",
  "credentials.secretAccessKey": "Secret access key",
  "credentials.sessionToken": "Session token",
  sourceAccountContextId: "Credentials to assume from",
  roleArn: "Role ARN",
  externalId: "External ID",
  roleSessionName: "Role session name",
  mfaSerial: "MFA device serial",
  region: "Region",
  endpoint: "Endpoint URL",
  "endpoint.url": "Endpoint URL",
};

// The field that shows a refusal: the endpoint as a whole is refused at its URL field.
function problemPath(path: string): string {
  return path === "endpoint" ? "endpoint.url" : path;
}

function fieldProblem(error: CoreError | null): FieldProblem | null {
  if (error === null || error.kind !== "InvalidInput") return null;
  const path = errorField(error, "field");
  if (path === null || !(path in FIELD_LABELS)) return null;
  return { path, message: error.message ?? "" };
}

export function AddAccountDialog({ accounts, initialTab, onClose, onAdded }: AddAccountDialogProps) {
  const runner = useAddAccount();
  const [tab, setTab] = useState<AddAccountTab>(initialTab ?? "Profile");
  // Opened without a tab in mind: a shared profile is offered first, and when there is none the
  // dialog moves on to an access key, unless the user has picked a tab already.
  const [tabPicked, setTabPicked] = useState(initialTab !== undefined);
  const profiles = useProfiles(tab === "Profile");
  const panel = useRef<HTMLDivElement>(null);
  const [fields, setFields] = useState<AddAccountFields>(EMPTY_FIELDS);
  const [secretsCleared, setSecretsCleared] = useState(false);
  const [addingRoles, setAddingRoles] = useState(false);
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<CoreError | null>(null);
  const shown = useRef(true);
  const tabButtons = useRef(new Map<AddAccountTab, HTMLButtonElement>());
  const fieldsRef = useRef(fields);
  fieldsRef.current = fields;

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const set = useCallback(
    <K extends keyof AddAccountFields>(key: K) =>
      (value: AddAccountFields[K]) =>
        setFields((f) => ({ ...f, [key]: value })),
    [],
  );

  const busy = adding || addingRoles;
  const problem = fieldProblem(error);

  useEffect(() => {
    if (!tabPicked && tab === "Profile" && profiles.data?.length === 0) {
      setTabPicked(true);
      setTab("AccessKey");
    }
  }, [tabPicked, tab, profiles.data]);

  // A refused field takes the focus, so the user lands where the fix is typed.
  useEffect(() => {
    if (problem === null) return;
    const target = panel.current?.querySelector<HTMLElement>(`[data-field="${problemPath(problem.path)}"]`);
    if (!target) return;
    const section = target.closest("details");
    if (section) section.open = true;
    target.focus();
  }, [error]);

  const close = () => {
    setFields(wipeSecrets);
    onClose();
  };

  const selectTab = (next: AddAccountTab, focus: boolean) => {
    setTabPicked(true);
    if (next !== tab) {
      setTab(next);
      setFields(wipeSecrets);
      setSecretsCleared(false);
      setError(null);
    }
    if (focus) tabButtons.current.get(next)?.focus();
  };

  const onTabKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const next = tabAfterKey(tab, event.key);
    if (next === null) return;
    event.preventDefault();
    selectTab(next, true);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (tab === "Sso" || !canSubmit(tab, fields, busy)) return;
    const request = buildAddRequest(tab, fields);
    setError(null);
    setAdding(true);
    try {
      const summary = await runner.mutateAsync(request);
      onAdded(summary);
      if (shown.current) onClose();
    } catch (err) {
      if (shown.current) setError(err as CoreError);
    } finally {
      if (shown.current) {
        setFields(wipeSecrets);
        setSecretsCleared(true);
        setAdding(false);
      }
    }
  };

  const addRoles = async (roles: SsoRole[], startUrl: string, ssoRegion: string): Promise<AddRolesOutcome> => {
    setAddingRoles(true);
    const added: SsoRole[] = [];
    try {
      for (const role of roles) {
        try {
          const summary = await runner.mutateAsync(ssoRoleRequest(role, startUrl, ssoRegion, fieldsRef.current));
          onAdded(summary);
          added.push(role);
        } catch (err) {
          return { added, error: err as CoreError };
        }
      }
      return { added, error: null };
    } finally {
      if (shown.current) setAddingRoles(false);
    }
  };

  const f = fields;
  const panelId = "add-account-panel";
  let form: ReactNode = null;
  if (tab !== "Sso") {
    form = (
      <form className="form" onSubmit={(e) => void submit(e)} noValidate>
        <TextField label="Display name" path="displayName" value={f.displayName} onChange={set("displayName")} hint="Optional. Shown in the sidebar." autoFocus />
        {tab === "Profile" ? <ProfileChoice value={f.profileName} onChange={set("profileName")} shown /> : null}
        {tab === "AccessKey" ? (
          <>
            <TextField label="Access key ID" path="credentials.accessKeyId" value={f.accessKeyId} onChange={set("accessKeyId")} noSpellCheck />
            <TextField label="Secret access key" path="credentials.secretAccessKey" type="password" value={f.secretAccessKey} onChange={set("secretAccessKey")} noSpellCheck />
            <TextField
              label="Session token"
              path="credentials.sessionToken"
              type="password"
              value={f.sessionToken}
              onChange={set("sessionToken")}
              hint="Only for temporary credentials."
              noSpellCheck
            />
            <p className="form__note">
              These values are sent to the core once and cleared from this window as soon as it answers. If something goes
              wrong you will need to paste them again.
            </p>
          </>
        ) : null}
        {tab === "AssumeRole" ? (
          <>
            <ChoiceField label="Credentials to assume from" path="sourceAccountContextId" value={f.sourceAccountContextId} onChange={set("sourceAccountContextId")}>
              <option value="">Choose an account…</option>
              {accounts.map((a) => (
                <option key={a.accountContextId} value={a.accountContextId}>
                  {sourceAccountOptionLabel(a)}
                </option>
              ))}
            </ChoiceField>
            {accounts.length === 0 ? (
              <p className="field__hint">
                Add an account with its own credentials first — assuming a role needs something to call sts:AssumeRole with.
              </p>
            ) : null}
            <TextField
              label="Role ARN"
              path="roleArn"
              value={f.roleArn}
              onChange={set("roleArn")}
              placeholder="arn:aws:iam::123456789012:role/ReadOnly"
              noSpellCheck
            />
            <TextField
              label="External ID"
              path="externalId"
              type="password"
              value={f.externalId}
              onChange={set("externalId")}
              hint="Optional, and treated as a secret."
            />
            <TextField label="Role session name" path="roleSessionName" value={f.roleSessionName} onChange={set("roleSessionName")} />
            <TextField
              label="MFA device serial"
              path="mfaSerial"
              value={f.mfaSerial}
              onChange={set("mfaSerial")}
              placeholder="arn:aws:iam::123456789012:mfa/my-device"
              hint="Set this and Quorvane will ask for a code when it connects."
              noSpellCheck
            />
          </>
        ) : null}
        {tab === "Environment" ? (
          <p className="field__hint">Uses the credentials in Quorvane's own environment. Nothing is stored.</p>
        ) : null}
        <TextField
          label={tab === "AccessKey" ? "Region" : "Region (optional)"}
          path="region"
          value={f.region}
          onChange={set("region")}
          placeholder="eu-west-1"
          noSpellCheck
        />
        {tab === "Profile" || tab === "AccessKey" ? (
          <details className="form__section">
            <summary>Custom S3 endpoint</summary>
            <TextField
              label="Endpoint URL"
              path="endpoint.url"
              type="url"
              value={f.endpointUrl}
              onChange={set("endpointUrl")}
              placeholder="https://s3.example.com"
              hint="For S3-compatible services. The core only accepts https, or http on localhost."
            />
            <label className="field--check">
              <input type="checkbox" checked={f.forcePathStyle} onChange={(e) => set("forcePathStyle")(e.target.checked)} />
              <span>Use path-style addressing</span>
            </label>
          </details>
        ) : null}
        <div className="form__actions">
          <button type="button" className="btn" disabled={adding} onClick={close}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={!canSubmit(tab, f, busy)}>
            {adding ? "Adding…" : "Add account"}
          </button>
        </div>
        {tab === "AccessKey" && secretsCleared ? (
          <p className="form__status" role="status">
            Cleared the keys from this window.
          </p>
        ) : null}
      </form>
    );
  }

  return (
    <ModalDialog title="Add account" description={DESCRIPTION} width="wide" closable={!busy} onClose={close} testId="add-account">
      <div className="tabs" role="tablist" aria-label="Credential source" onKeyDown={onTabKey}>
        {ADD_ACCOUNT_TABS.map((t) => (
          <button
            key={t.id}
            ref={(el) => {
              if (el) tabButtons.current.set(t.id, el);
              else tabButtons.current.delete(t.id);
            }}
            type="button"
            role="tab"
            id={`add-account-tab-${t.id}`}
            className="tabs__tab"
            aria-selected={t.id === tab}
            aria-controls={panelId}
            tabIndex={t.id === tab ? 0 : -1}
            disabled={busy && t.id !== tab}
            onClick={() => selectTab(t.id, false)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div ref={panel} className="tabs__panel" role="tabpanel" id={panelId} aria-labelledby={`add-account-tab-${tab}`}>
        {error && tab !== "Sso" ? <ErrorNotice error={error} fieldLabels={FIELD_LABELS} /> : null}
        <FieldProblemContext.Provider value={problem}>
          {tab === "Sso" ? <SsoSignIn onAddRoles={addRoles} onClose={close} busy={addingRoles} /> : form}
        </FieldProblemContext.Provider>
      </div>
    </ModalDialog>
  );
}
