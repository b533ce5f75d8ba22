import type { CoreError } from "../ipc/errors";
import { actionLabel, describeError, type ErrorAction, type ErrorContext } from "./describeError";

export interface ErrorNoticeProps extends ErrorContext {
  error: CoreError;
  onRetry?: () => void;
  onRecover?: (action: ErrorAction) => void;
  onRefreshAccounts?: () => void;
  onDismiss?: () => void;
  testId?: string;
}

function handlerFor(
  action: ErrorAction,
  props: Pick<ErrorNoticeProps, "onRetry" | "onRecover" | "onRefreshAccounts">,
): (() => void) | null {
  switch (action.kind) {
    case "none":
      return null;
    case "retry":
      return props.onRetry ?? null;
    case "refreshAccounts":
      if (props.onRefreshAccounts) return props.onRefreshAccounts;
      return props.onRecover ? () => props.onRecover!(action) : null;
    default:
      return props.onRecover ? () => props.onRecover!(action) : null;
  }
}

export function ErrorNotice(props: ErrorNoticeProps) {
  const { error, onDismiss, testId, onRetry, onRecover, onRefreshAccounts, ...context } = props;
  const p = describeError(error, context);
  const label = actionLabel(p.action);
  const handler = onDismiss ? null : handlerFor(p.action, { onRetry, onRecover, onRefreshAccounts });
  return (
    <div className={`notice notice--${p.severity}`} role="alert" data-testid={testId}>
      <h3 className="notice__title">{p.title}</h3>
      <p className="notice__body">{p.detail}</p>
      {onDismiss || (label && handler) ? (
        <div className="notice__actions">
          {onDismiss ? (
            <button type="button" className="btn btn--quiet btn--small" aria-label="Dismiss the error message" onClick={onDismiss}>
              Dismiss
            </button>
          ) : (
            <button type="button" className="btn btn--small" onClick={handler!}>
              {label}
            </button>
          )}
        </div>
      ) : null}
      {p.message ? <p className="notice__message">{p.message}</p> : null}
    </div>
  );
}
