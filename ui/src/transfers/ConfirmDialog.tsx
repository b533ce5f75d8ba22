// The page's one confirmation dialog: what is about to be affected (a scope line and a short
// list), then one confirming click. Focus starts on the cancelling button so Enter never
// confirms by accident (a dialog whose content takes the focus first marks it itself); the
// dialog never closes itself. The scope line takes the danger colours only when what follows
// destroys something.

import type { ReactNode } from "react";
import { ModalDialog } from "../components/ModalDialog";
import { displayText } from "../format/displayText";
import { formatCount } from "../format/numbers";

export interface ConfirmDialogProps {
  title: string;
  description: string;
  scope: string;
  items?: readonly string[];
  children?: ReactNode;
  confirmLabel: string;
  confirmDisabled?: boolean;
  destructive?: boolean;
  // Whether the scope line is drawn in the danger colours; by default when `destructive`.
  dangerScope?: boolean;
  hideConfirm?: boolean;
  // The body holds the element that takes the focus first (marked with data-autofocus).
  autofocusInBody?: boolean;
  cancelLabel?: string;
  cancelDisabled?: boolean;
  cancelDisabledReason?: string;
  onConfirm: () => void;
  onClose: () => void;
  testId?: string;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const cancelDisabled = props.cancelDisabled ?? false;
  const dangerScope = props.dangerScope ?? props.destructive ?? false;
  return (
    <ModalDialog
      title={props.title}
      description={props.description}
      closable={!cancelDisabled}
      onClose={props.onClose}
      testId={props.testId}
      footer={
        <>
          <button
            type="button"
            className="btn"
            data-autofocus={props.autofocusInBody ? undefined : true}
            disabled={cancelDisabled}
            title={cancelDisabled ? props.cancelDisabledReason : undefined}
            onClick={props.onClose}
          >
            {props.cancelLabel ?? "Cancel"}
          </button>
          {props.hideConfirm ? null : (
            <button
              type="button"
              className={props.destructive ? "btn btn--danger" : "btn btn--primary"}
              disabled={props.confirmDisabled ?? false}
              onClick={props.onConfirm}
            >
              {props.confirmLabel}
            </button>
          )}
        </>
      }
    >
      <p className={dangerScope ? "dialog__danger" : "dialog__scope"}>{props.scope}</p>
      {props.items && props.items.length > 0 ? (
        <ul className="confirm__items">
          {props.items.map((item, i) => (
            <li key={i} className="details__key">
              <bdi>{item}</bdi>
            </li>
          ))}
        </ul>
      ) : null}
      {props.children}
    </ModalDialog>
  );
}

// The first `shown` entries (each truncated to 160), then "and N more" for the rest.
export function listWithMore(texts: readonly string[], shown: number, total = texts.length): string[] {
  const out = texts.slice(0, shown).map((t) => displayText(t, 160));
  if (total > out.length) out.push(`and ${formatCount(total - out.length)} more`);
  return out;
}
