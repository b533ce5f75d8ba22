// The Identity Center tab of the add-account dialog: starts a sign-in that completes in the
// user's own browser, polls the backend until it has finished, then offers the account roles
// the user may add. A flow the backend may still be running is cancelled when the view goes.

import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from "react";
import { ErrorNotice } from "../components/ErrorNotice";
import { displayText } from "../format/displayText";
import { formatDateTime } from "../format/numbers";
import { useCommands } from "../ipc/context";
import { normaliseError, type CoreError } from "../ipc/errors";
import type { SsoRole, SsoStartResponse } from "../ipc/types";
import { addRolesLabel, pollDelayMs, rolesToAdd, ssoRoleKey, ssoRoleLabel } from "./addAccountForm";

export type SsoSignInStep =
  | { kind: "form" }
  | ({ kind: "authorizing" } & SsoStartResponse)
  | { kind: "roles"; roles: SsoRole[] };

export interface AddRolesOutcome {
  added: SsoRole[];
  error: CoreError | null;
}

export interface SsoSignInProps {
  onAddRoles: (roles: SsoRole[], startUrl: string, ssoRegion: string) => Promise<AddRolesOutcome>;
  onClose: () => void;
  busy: boolean;
}

const STEP_NAMES: Record<SsoSignInStep["kind"], string> = {
  form: "Identity Center sign-in",
  authorizing: "Waiting for you to approve the sign-in",
  roles: "Roles to add",
};

export function SsoSignIn({ onAddRoles, onClose, busy }: SsoSignInProps) {
  const commands = useCommands();
  const [startUrl, setStartUrl] = useState("");
  const [ssoRegion, setSsoRegion] = useState("");
  const [step, setStep] = useState<SsoSignInStep>({ kind: "form" });
  const [error, setError] = useState<CoreError | null>(null);
  const [starting, setStarting] = useState(false);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [added, setAdded] = useState<ReadonlySet<string>>(new Set());
  const heldFlow = useRef<string | null>(null);
  const group = useRef<HTMLDivElement>(null);
  const shown = useRef(true);
  const firstStep = useRef(true);
  const urlId = useId();
  const regionId = useId();
  const urlHintId = useId();

  const cancelFlow = useCallback(
    (flowId: string) => {
      commands.ssoCancel({ ssoFlowId: flowId }).catch(() => undefined);
    },
    [commands],
  );

  // The view going away cancels a flow the backend may still run.
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      const flow = heldFlow.current;
      heldFlow.current = null;
      if (flow !== null) cancelFlow(flow);
    };
  }, [cancelFlow]);

  // Each new step takes focus, so screen readers announce it.
  useEffect(() => {
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    group.current?.focus();
  }, [step.kind]);

  // Polling while authorizing: one interval after entering the step, then one interval after
  // each answer; never two polls at once. Leaving the step stops it and drops late answers.
  const flowId = step.kind === "authorizing" ? step.ssoFlowId : null;
  const interval = step.kind === "authorizing" ? pollDelayMs(step.pollIntervalSecs) : 0;
  useEffect(() => {
    if (flowId === null) return;
    let active = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = () => {
      commands.ssoPoll({ ssoFlowId: flowId }).then(
        (answer) => {
          if (!active) return;
          if (answer.state === "Complete") {
            heldFlow.current = null;
            setChosen(new Set());
            setAdded(new Set());
            setStep({ kind: "roles", roles: answer.roles });
          } else {
            timer = setTimeout(poll, interval);
          }
        },
        (err: unknown) => {
          if (!active) return;
          heldFlow.current = null;
          setError(normaliseError(err));
          setStep({ kind: "form" });
        },
      );
    };
    timer = setTimeout(poll, interval);
    return () => {
      active = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [flowId, interval, commands]);

  const fieldsFilled = startUrl.trim() !== "" && ssoRegion.trim() !== "";

  const start = async (mode?: "deviceCode") => {
    if (!fieldsFilled || starting) return;
    setError(null);
    setStarting(true);
    try {
      const request = { startUrl: startUrl.trim(), ssoRegion: ssoRegion.trim(), ...(mode ? { mode } : {}) };
      const answer = await commands.ssoStart(request);
      if (!shown.current) {
        cancelFlow(answer.ssoFlowId);
        return;
      }
      heldFlow.current = answer.ssoFlowId;
      setStep({ kind: "authorizing", ...answer });
    } catch (err) {
      if (shown.current) setError(normaliseError(err));
    } finally {
      if (shown.current) setStarting(false);
    }
  };

  const startOver = () => {
    const flow = heldFlow.current;
    heldFlow.current = null;
    if (flow !== null) cancelFlow(flow);
    setStep({ kind: "form" });
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    void start();
  };

  const addChosen = async () => {
    if (step.kind !== "roles" || busy) return;
    const roles = rolesToAdd(step.roles, chosen, added);
    if (roles.length === 0) return;
    setError(null);
    const outcome = await onAddRoles(roles, startUrl.trim(), ssoRegion.trim());
    if (!shown.current) return;
    const keys = outcome.added.map(ssoRoleKey);
    setAdded((prev) => new Set([...prev, ...keys]));
    setChosen((prev) => new Set([...prev].filter((k) => !keys.includes(k))));
    if (outcome.error === null) onClose();
    else setError(outcome.error);
  };

  const toggleRole = (key: string, on: boolean) =>
    setChosen((prev) => {
      const next = new Set(prev);
      if (on) next.add(key);
      else next.delete(key);
      return next;
    });

  return (
    <div ref={group} className="sso" role="group" aria-label={STEP_NAMES[step.kind]} tabIndex={-1}>
      {error ? <ErrorNotice error={error} /> : null}
      {step.kind === "form" ? (
        <form className="form" onSubmit={onSubmit} noValidate>
          <div className="field">
            <label htmlFor={urlId}>Start URL</label>
            <input
              id={urlId}
              type="url"
              value={startUrl}
              placeholder="https://my-organisation.awsapps.com/start"
              autoComplete="off"
              spellCheck={false}
              aria-describedby={urlHintId}
              data-autofocus
              onChange={(e) => setStartUrl(e.target.value)}
            />
            <p id={urlHintId} className="field__hint">
              From your organisation's AWS access portal. Quorvane opens it in your normal browser — never inside this
              window.
            </p>
          </div>
          <div className="field">
            <label htmlFor={regionId}>Identity Center region</label>
            <input
              id={regionId}
              type="text"
              value={ssoRegion}
              placeholder="eu-west-1"
              autoComplete="off"
              spellCheck={false}
              onChange={(e) => setSsoRegion(e.target.value)}
            />
          </div>
          <p className="field__hint">
            <button
              type="button"
              className="btn btn--inline"
              disabled={!fieldsFilled || starting}
              onClick={() => void start("deviceCode")}
            >
              Use a code instead
            </button>{" "}
            if you sign in on a different device, or your browser cannot reach this computer.
          </p>
          <div className="form__actions">
            <button type="button" className="btn" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="btn btn--primary" disabled={!fieldsFilled || starting}>
              Continue in browser
            </button>
          </div>
        </form>
      ) : step.kind === "authorizing" ? (
        <div className="sso__waiting">
          {step.flow === "AuthorizationCode" ? (
            <p>Your browser should now be asking you to approve this sign-in. Approve it there, then come back to this window.</p>
          ) : step.userCode === null || step.userCode === "" ? (
            <p>
              Your browser should now be asking you to approve this sign-in, but Quorvane did not receive a code to
              compare. Cancel and try again if the browser is showing one.
            </p>
          ) : (
            <>
              <p>Your browser should now be asking you to confirm this code. Check it matches before you approve:</p>
              <p className="sso-code">{displayText(step.userCode, 40)}</p>
            </>
          )}
          <p className="field__hint">
            {"If the browser did not open, go to "}
            <span className="sso__address">{displayText(step.verificationUri, 2048)}</span>
            {step.flow === "DeviceCode" ? " and enter the code." : " to continue."}
            {` This request expires at ${formatDateTime(step.expiresAt)}.`}
          </p>
          <p aria-live="polite">Waiting for you to approve the sign-in…</p>
          <div className="form__actions">
            <button type="button" className="btn" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className="btn" onClick={startOver}>
              Start over
            </button>
          </div>
        </div>
      ) : (
        <div className="sso__roles">
          <p>Pick the roles to add. Each one becomes its own account context.</p>
          <ul className="sso__role-list">
            {step.roles.map((role) => {
              const key = ssoRoleKey(role);
              const isAdded = added.has(key);
              return (
                <li key={key}>
                  <label className="field--check">
                    <input
                      type="checkbox"
                      checked={isAdded || chosen.has(key)}
                      disabled={isAdded || busy}
                      onChange={(e) => toggleRole(key, e.target.checked)}
                    />
                    <span>{displayText(ssoRoleLabel(role, isAdded), 200)}</span>
                  </label>
                </li>
              );
            })}
          </ul>
          <div className="form__actions">
            <button type="button" className="btn" disabled={busy} onClick={onClose}>
              Cancel
            </button>
            <button
              type="button"
              className="btn btn--primary"
              disabled={busy || rolesToAdd(step.roles, chosen, added).length === 0}
              onClick={() => void addChosen()}
            >
              {busy ? "Adding…" : addRolesLabel(rolesToAdd(step.roles, chosen, added).length)}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
