import { useId } from "react";
import { ErrorNotice } from "../components/ErrorNotice";
import { describeError } from "../components/describeError";
import { ModalDialog } from "../components/ModalDialog";
import { useKeys } from "../components/platform";
import { displayText } from "../format/displayText";
import type { CoreError } from "../ipc/errors";
import type { Settings } from "../ipc/types";
import { LegalLinks } from "./LegalLinks";
import { UPDATE_HOST } from "./site";
import { THEME_CHOICES, type ThemePreference } from "./theme";
import { updateStatusSentence } from "./updateTexts";
import type { Updater } from "./useUpdater";

export interface SettingsDialogProps {
  settings: Settings | undefined;
  settingsError: CoreError | null;
  settingsLoading: boolean;
  updateSwitchSaving: boolean;
  updateSwitchError: CoreError | null;
  onUpdateSwitch: (on: boolean) => void;
  trayAvailable: boolean | undefined;
  traySwitchSaving: boolean;
  traySwitchError: CoreError | null;
  onTraySwitch: (on: boolean) => void;
  theme: ThemePreference;
  onTheme: (value: ThemePreference) => void;
  appVersion: string | undefined;
  updater: Updater;
  onRestart: () => void;
  onRetrySettings: () => void;
  onClose: () => void;
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { settings, settingsError, settingsLoading, updater } = props;
  const keys = useKeys();
  const ids = {
    theme: useId(),
    trayLabel: useId(),
    trayHint: useId(),
    updateLabel: useId(),
    updateHint: useId(),
    checkHint: useId(),
  };
  const updateChecksOn = settings?.updateCheckEnabled ?? false;
  const keepRunning = settings?.keepRunningInTray ?? false;
  const packageManaged = updater.state.status === "packageManaged";
  const withoutUpdateKey = updater.state.status === "noUpdateKey";
  const tray = keys.trayName;
  const s = updater.state;
  const checkDisabled =
    !updateChecksOn || packageManaged || withoutUpdateKey || s.status === "checking" || s.install.kind !== "none";
  const checkHint = packageManaged
    ? "Quorvane cannot install updates into a system-package install. Update it through your package manager instead."
    : !updateChecksOn
      ? "Turn on automatic update checks to check now. Quorvane makes no network request for updates while this is off."
      : null;
  const checkFailure = s.checkError && updateChecksOn ? describeError(s.checkError) : null;

  return (
    <ModalDialog
      title="Settings"
      onClose={props.onClose}
      testId="settings-dialog"
      footer={
        <button type="button" className="btn" data-autofocus onClick={props.onClose}>
          Close
        </button>
      }
    >
      <div className="settings">
        <section className="settings__section" aria-labelledby={`${ids.theme}-h`}>
          <h3 id={`${ids.theme}-h`} className="settings__heading">
            Appearance
          </h3>
          <div className="field">
            <label htmlFor={ids.theme}>Theme</label>
            <select
              id={ids.theme}
              value={props.theme}
              aria-describedby={`${ids.theme}-hint`}
              onChange={(e) => props.onTheme(e.target.value as ThemePreference)}
            >
              {THEME_CHOICES.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </select>
            <p id={`${ids.theme}-hint`} className="field__hint">
              System follows your operating system’s light or dark setting. The titlebar’s theme button is the same
              choice.
            </p>
          </div>
        </section>

        {settingsError ? null : (
          <section className="settings__section" aria-labelledby={`${ids.trayHint}-h`}>
            <h3 id={`${ids.trayHint}-h`} className="settings__heading">
              Window
            </h3>
            <label className="switch">
              <input
                type="checkbox"
                role="switch"
                checked={keepRunning}
                disabled={settingsLoading || props.traySwitchSaving || props.trayAvailable !== true}
                aria-labelledby={ids.trayLabel}
                aria-describedby={ids.trayHint}
                onChange={(e) => props.onTraySwitch(e.target.checked)}
              />
              <span className="switch__text">
                <span id={ids.trayLabel} className="switch__label">{`Keep running in the ${tray} when the window is closed`}</span>
                <span id={ids.trayHint} className="field__hint">
                  {props.trayAvailable === false
                    ? `Your desktop doesn’t provide a ${tray}, so closing the window quits Quorvane.`
                    : `Enabled sync jobs keep running while the window is closed. Quit Quorvane from its ${tray} icon.`}
                </span>
              </span>
            </label>
            {props.traySwitchError ? <ErrorNotice error={props.traySwitchError} /> : null}
          </section>
        )}

        <section className="settings__section" aria-labelledby={`${ids.updateHint}-h`}>
          <h3 id={`${ids.updateHint}-h`} className="settings__heading">
            Updates
          </h3>
          {settingsError ? (
            <ErrorNotice error={settingsError} onRetry={props.onRetrySettings} />
          ) : (
            <>
              <label className="switch">
                <input
                  type="checkbox"
                  role="switch"
                  checked={updateChecksOn}
                  disabled={settingsLoading || props.updateSwitchSaving}
                  aria-labelledby={ids.updateLabel}
                  aria-describedby={ids.updateHint}
                  onChange={(e) => props.onUpdateSwitch(e.target.checked)}
                />
                <span className="switch__text">
                  <span id={ids.updateLabel} className="switch__label">
                    Check for updates automatically
                  </span>
                  <span id={ids.updateHint} className="field__hint">
                    {`Quorvane checks ${UPDATE_HOST} for new versions once a day. It sends a plain request with no identifiers and nothing about your accounts or files.`}
                  </span>
                  {packageManaged ? (
                    <span className="field__hint">This setting has no effect on a system-package install.</span>
                  ) : null}
                  {withoutUpdateKey ? <span className="field__hint">This setting has no effect on this copy.</span> : null}
                </span>
              </label>
              {props.updateSwitchError ? <ErrorNotice error={props.updateSwitchError} /> : null}
              <p className="settings__status" role="status" data-testid="update-status">
                {settingsLoading ? "Loading settings…" : updateStatusSentence(s, updateChecksOn)}
              </p>
              {checkFailure ? (
                <p className="settings__status settings__status--error">{`${checkFailure.title}: ${checkFailure.detail}`}</p>
              ) : null}
              <div className="settings__actions">
                <button
                  type="button"
                  className="btn"
                  disabled={checkDisabled}
                  aria-describedby={checkHint ? ids.checkHint : undefined}
                  onClick={updater.checkNow}
                >
                  Check now
                </button>
                {s.install.kind === "ready" ? (
                  <button type="button" className="btn btn--primary" onClick={props.onRestart}>
                    Restart now
                  </button>
                ) : null}
              </div>
              {checkHint ? (
                <p id={ids.checkHint} className="field__hint">
                  {checkHint}
                </p>
              ) : null}
            </>
          )}
        </section>

        <section className="settings__section" aria-labelledby={`${ids.checkHint}-about`}>
          <h3 id={`${ids.checkHint}-about`} className="settings__heading">
            About
          </h3>
          <p data-testid="app-version">
            {props.appVersion !== undefined ? `Quorvane ${displayText(props.appVersion, 40)}` : "Version unavailable."}
          </p>
          <LegalLinks testId="legal-links" />
        </section>
      </div>
    </ModalDialog>
  );
}
