import { ErrorNotice } from "../components/ErrorNotice";
import type { ErrorAction } from "../components/describeError";
import { displayText } from "../format/displayText";
import type { CoreError } from "../ipc/errors";

export interface RemovalResidue {
  warning: string;
  accountLabel: string;
}

export interface BannerSlotProps {
  removalResidue: RemovalResidue | null;
  onDismissResidue: () => void;
  windowFailure: CoreError | null;
  onDismissFailure: () => void;
  onRecover?: (action: ErrorAction) => void;
  uploadHint: string;
  onDismissUploadHint: () => void;
  // "Left pane" or "Right pane" while split view is on, else null.
  activePaneLabel: string | null;
  children?: React.ReactNode;
}

export function BannerSlot(props: BannerSlotProps) {
  const residue = props.removalResidue;
  const warning = residue ? displayText(residue.warning, 400) : "";
  return (
    <div className="banner-slot">
      <p className="visually-hidden" role="status" aria-label="Account removal">
        {residue ? `${warning} Removed account: ${residue.accountLabel}.` : ""}
      </p>
      {residue ? (
        <div className="banner banner--warning">
          <div className="banner__body">
            <p className="banner__title">{warning}</p>
            <p className="banner__meta">{`Removed account: ${residue.accountLabel}`}</p>
          </div>
          <div className="banner__actions">
            <button type="button" className="btn" aria-label="Dismiss the account removal message" onClick={props.onDismissResidue}>
              Dismiss
            </button>
          </div>
        </div>
      ) : null}
      {props.windowFailure ? (
        <ErrorNotice error={props.windowFailure} onDismiss={props.onDismissFailure} testId="window-failure" />
      ) : null}
      {props.children}
      <p className="visually-hidden" role="status" aria-label="Upload status">
        {props.uploadHint}
      </p>
      {props.uploadHint ? (
        <div className="banner">
          <div className="banner__body">
            <p className="banner__meta">{props.uploadHint}</p>
          </div>
          <div className="banner__actions">
            <button type="button" className="btn" aria-label="Dismiss the upload message" onClick={props.onDismissUploadHint}>
              Dismiss
            </button>
          </div>
        </div>
      ) : null}
      <p className="visually-hidden" role="status" aria-label="Active pane">
        {props.activePaneLabel ? `${props.activePaneLabel} is active.` : ""}
      </p>
    </div>
  );
}
