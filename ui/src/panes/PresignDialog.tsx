// Creates a shareable download link for one object. The link always matches the expiry shown:
// changing the expiry drops it. It is masked until the user asks to see it.

import { useId, useRef, useState } from "react";
import { ErrorNotice } from "../components/ErrorNotice";
import type { ErrorAction } from "../components/describeError";
import { ModalDialog } from "../components/ModalDialog";
import { useCommands } from "../ipc/context";
import { normaliseError, type CoreError } from "../ipc/errors";
import type { AccountStatus, PresignedGetUrl } from "../ipc/types";
import { displayText } from "../format/displayText";
import { formatDateTime } from "../format/numbers";
import { PRESIGN_EXPIRY_CHOICES } from "../format/presign";

export interface PresignDialogProps {
  accountContextId: string;
  accountLabel: string;
  accountStatus?: AccountStatus | null;
  accountLastConnectedAt?: number | null;
  bucket: string;
  objectKey: string;
  onRecover?: (action: ErrorAction) => void;
  onClose: () => void;
  // The clipboard write; rejects when the system refuses it.
  writeClipboard?: (text: string) => Promise<void>;
}

function defaultClipboard(text: string): Promise<void> {
  if (!navigator.clipboard) return Promise.reject(new Error("no clipboard"));
  return navigator.clipboard.writeText(text);
}

export function PresignDialog(props: PresignDialogProps) {
  const commands = useCommands();
  const [expires, setExpires] = useState<number>(PRESIGN_EXPIRY_CHOICES[0].seconds);
  const [link, setLink] = useState<PresignedGetUrl | null>(null);
  const [clear, setClear] = useState(false);
  const [copied, setCopied] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<CoreError | null>(null);
  // Answers to an older expiry or an older request are dropped.
  const generation = useRef(0);
  const expiryId = useId();
  const linkId = useId();

  const create = () => {
    const gen = ++generation.current;
    setCreating(true);
    setError(null);
    setCopied(false);
    commands
      .objectsPresignGet({
        accountContextId: props.accountContextId,
        bucket: props.bucket,
        key: props.objectKey,
        expiresInSecs: expires,
      })
      .then(
        (answer) => {
          if (gen !== generation.current) return;
          setLink(answer);
        },
        (err: unknown) => {
          if (gen !== generation.current) return;
          setError(normaliseError(err));
        },
      )
      .finally(() => {
        if (gen === generation.current) setCreating(false);
      });
  };

  const chooseExpiry = (seconds: number) => {
    generation.current += 1;
    setCreating(false);
    setExpires(seconds);
    setLink(null);
    setClear(false);
    setCopied(false);
  };

  const copy = () => {
    if (link === null) return;
    (props.writeClipboard ?? defaultClipboard)(link.url).then(
      () => setCopied(true),
      () => {
        setCopied(false);
        setClear(true);
      },
    );
  };

  return (
    <ModalDialog
      title="Create a shareable link"
      description="Anyone with this link can download the object until it expires, without signing in to AWS. Share it like a password."
      onClose={props.onClose}
      testId="presign-dialog"
      footer={
        <button type="button" className="btn" data-autofocus onClick={props.onClose}>
          Done
        </button>
      }
    >
      {error !== null ? (
        <ErrorNotice
          error={error}
          accountLabel={props.accountLabel}
          accountStatus={props.accountStatus}
          accountLastConnectedAt={props.accountLastConnectedAt}
          onRetry={create}
          onRecover={props.onRecover}
        />
      ) : null}
      <dl className="presign__facts">
        <dt>Account</dt>
        <dd>{props.accountLabel}</dd>
        <dt>Bucket</dt>
        <dd>{displayText(props.bucket, 120)}</dd>
        <dt>Object</dt>
        <dd className="presign__key">{displayText(props.objectKey)}</dd>
      </dl>
      <div className="field">
        <label htmlFor={expiryId} className="field__label">
          Link expires in
        </label>
        <select id={expiryId} className="field__input" value={expires} onChange={(e) => chooseExpiry(Number(e.target.value))}>
          {PRESIGN_EXPIRY_CHOICES.map((c) => (
            <option key={c.seconds} value={c.seconds}>
              {c.label}
            </option>
          ))}
        </select>
      </div>
      {link === null ? (
        <button type="button" className="btn btn--primary" disabled={creating} onClick={create}>
          {creating ? "Creating…" : "Create link"}
        </button>
      ) : (
        <div className="presign__link">
          <div className="field">
            <label htmlFor={linkId} className="field__label">
              Link
            </label>
            <input
              id={linkId}
              className="field__input presign__url"
              type={clear ? "text" : "password"}
              readOnly
              value={link.url}
              onFocus={(e) => e.target.select()}
            />
          </div>
          <p className="presign__expiry">{`Valid until ${formatDateTime(link.expiresAt)}.`}</p>
          <div className="presign__actions">
            <button type="button" className="btn" onClick={() => setClear((c) => !c)}>
              {clear ? "Hide link" : "Show link"}
            </button>
            <button type="button" className="btn btn--primary" onClick={copy}>
              Copy link
            </button>
          </div>
        </div>
      )}
      <p role="status" className="presign__status">
        {copied ? "Copied to the clipboard." : ""}
      </p>
    </ModalDialog>
  );
}
