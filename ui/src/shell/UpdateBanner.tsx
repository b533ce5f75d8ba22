import { ErrorNotice } from "../components/ErrorNotice";
import { ModalDialog } from "../components/ModalDialog";
import { displayText, escapeHiddenKeepingLines } from "../format/displayText";
import type { Updater } from "./useUpdater";
import {
  activeTransfersWarning,
  bannerFirstLine,
  bannerTitle,
  progressLine,
  updateAnnouncement,
} from "./updateTexts";
import { installMayStart, isBannerVisible, prepareReleaseNotes } from "./updaterState";

export function UpdateBanner({ updater, onRestart }: { updater: Updater; onRestart: () => void }) {
  const { state } = updater;
  const visible = isBannerVisible(state);
  const install = state.install;
  const notes = install.kind === "none" ? prepareReleaseNotes(state.available?.notes, escapeHiddenKeepingLines) : null;
  return (
    <>
      <div className="visually-hidden" role="status" aria-label="Update status">
        {updateAnnouncement(state, visible)}
      </div>
      {visible && state.available ? (
        <section
          className={install.kind === "failed" ? "banner banner--error" : "banner"}
          aria-label="Update"
          data-testid="update-banner"
        >
          <div className="banner__body">
            <p className="banner__title">{bannerTitle(state)}</p>
            <p className="banner__meta">{bannerFirstLine(state)}</p>
            {notes ? (
              <>
                <p className="banner__meta">What’s new</p>
                <pre className="banner__notes">{notes}</pre>
              </>
            ) : null}
            {install.kind === "running" ? (
              <>
                <progress
                  className="banner__progress"
                  aria-label="Update download"
                  max={install.contentLength ?? undefined}
                  value={install.contentLength === null ? undefined : Math.min(install.downloaded, install.contentLength)}
                />
                <p className="banner__meta">{progressLine(state)}</p>
              </>
            ) : null}
            {install.kind === "failed" ? (
              <ErrorNotice error={install.error} onRetry={installMayStart(install) ? updater.startInstall : undefined} />
            ) : null}
            {state.relaunchError ? <ErrorNotice error={state.relaunchError} /> : null}
          </div>
          <div className="banner__actions">
            {install.kind === "none" ? (
              <>
                <button type="button" className="btn btn--primary" onClick={updater.startInstall}>
                  Install and restart
                </button>
                <button type="button" className="btn" onClick={updater.dismiss}>
                  Later
                </button>
              </>
            ) : null}
            {install.kind === "ready" ? (
              <>
                <button type="button" className="btn btn--primary" onClick={onRestart}>
                  Restart now
                </button>
                <button type="button" className="btn" onClick={updater.dismiss}>
                  Later
                </button>
              </>
            ) : null}
            {install.kind === "failed" ? (
              <button type="button" className="btn" onClick={updater.dismiss}>
                Dismiss
              </button>
            ) : null}
          </div>
        </section>
      ) : null}
    </>
  );
}

export function RestartDialog({
  version,
  requiresKeychainReauth,
  activeTransfers,
  onConfirm,
  onClose,
}: {
  version: string;
  requiresKeychainReauth: boolean;
  activeTransfers: number;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <ModalDialog
      title="Restart to finish updating?"
      description={`Quorvane ${displayText(version, 40)} is installed and takes over when the app restarts.`}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" data-autofocus onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="btn btn--primary"
            onClick={() => {
              onClose();
              onConfirm();
            }}
          >
            Restart now
          </button>
        </>
      }
    >
      {activeTransfers > 0 ? <p className="dialog__danger">{activeTransfersWarning(activeTransfers)}</p> : null}
      {requiresKeychainReauth ? (
        <p>After updating, macOS will ask once to let Quorvane use its saved credentials. Choose Always Allow.</p>
      ) : null}
    </ModalDialog>
  );
}
