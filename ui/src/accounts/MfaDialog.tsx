// Asks for the one-time code of an assumed role's MFA device and hands it to the backend. The
// code is checked by the backend only; the field is emptied after every attempt.

import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { ErrorNotice } from "../components/ErrorNotice";
import { ModalDialog } from "../components/ModalDialog";
import { displayText } from "../format/displayText";
import type { CoreError } from "../ipc/errors";
import type { AccountSummary } from "../ipc/types";
import { useSubmitMfa } from "./actions";

export interface MfaDialogProps {
  accountContextId: string;
  mfaSerial: string;
  accountLabel: string;
  onClose: () => void;
  onConnected: (summary: AccountSummary) => void;
}

export function MfaDialog({ accountContextId, mfaSerial, accountLabel, onClose, onConnected }: MfaDialogProps) {
  const runner = useSubmitMfa();
  const [code, setCode] = useState("");
  const [error, setError] = useState<CoreError | null>(null);
  const [checking, setChecking] = useState(false);
  const shown = useRef(true);
  const fieldId = useId();
  const hintId = useId();

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const tokenCode = code.trim();
    if (checking || tokenCode === "") return;
    setError(null);
    setChecking(true);
    try {
      const summary = await runner.mutateAsync({ accountContextId, tokenCode });
      // A success after the dialog was closed still connects the account.
      onConnected(summary);
      if (shown.current) onClose();
    } catch (err) {
      if (shown.current) setError(err as CoreError);
    } finally {
      if (shown.current) {
        setCode("");
        setChecking(false);
      }
    }
  };

  return (
    <ModalDialog
      title="Enter your MFA code"
      description={`${accountLabel} needs a one-time code before Quorvane can connect.`}
      onClose={onClose}
      testId="mfa-dialog"
    >
      {error ? <ErrorNotice error={error} accountLabel={accountLabel} /> : null}
      <form className="form" onSubmit={(e) => void submit(e)} noValidate>
        <div className="field">
          <label htmlFor={fieldId}>Code from your MFA device</label>
          <input
            id={fieldId}
            type="text"
            inputMode="numeric"
            autoComplete="one-time-code"
            spellCheck={false}
            value={code}
            aria-describedby={hintId}
            data-autofocus
            onChange={(e) => setCode(e.target.value)}
          />
          <p id={hintId} className="field__hint">
            {"Device: " + displayText(mfaSerial, 120)}
          </p>
        </div>
        <div className="form__actions">
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={checking || code.trim() === ""}>
            {checking ? "Checking…" : "Connect"}
          </button>
        </div>
      </form>
    </ModalDialog>
  );
}
