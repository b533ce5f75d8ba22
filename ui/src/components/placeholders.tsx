import { useId, type ReactNode } from "react";
import { Icon, type IconName } from "./Icon";

export function EmptyState({
  icon,
  title,
  hint,
  actions,
  testId,
}: {
  icon: IconName;
  title: string;
  hint?: ReactNode;
  actions?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="empty" data-testid={testId}>
      <Icon name={icon} size="lg" />
      <p className="empty__title">{title}</p>
      {hint ? <p className="empty__hint">{hint}</p> : null}
      {actions ? <div className="empty__actions">{actions}</div> : null}
    </div>
  );
}

export function SkeletonRows({ count, label }: { count: number; label: string }) {
  return (
    <div className="skeleton-rows">
      <span className="visually-hidden" role="status">
        {label}
      </span>
      <div aria-hidden="true">
        {Array.from({ length: count }, (_, i) => (
          <div key={i} className="skeleton-rows__row" />
        ))}
      </div>
    </div>
  );
}

// A small button that stays focusable while explaining why it cannot act.
export function ReasonButton({
  label,
  reason,
  onClick,
  className,
}: {
  label: string;
  reason?: string | null;
  onClick: () => void;
  className?: string;
}) {
  const reasonId = useId();
  const classes = ["btn", "btn--small", className ?? ""].filter(Boolean).join(" ");
  if (reason) {
    return (
      <>
        <button type="button" className={classes} aria-disabled="true" title={reason} aria-describedby={reasonId}>
          {label}
        </button>
        <span id={reasonId} className="visually-hidden">
          {reason}
        </span>
      </>
    );
  }
  return (
    <button type="button" className={classes} onClick={onClick}>
      {label}
    </button>
  );
}
