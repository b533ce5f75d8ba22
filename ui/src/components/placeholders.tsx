import { useEffect, useId, useState, type ReactNode } from "react";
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

// Past `slowAfterMs` without an answer the rows say so in words (`slowText`), so a server that
// holds a read is not taken for a page that is still drawing.
export function SkeletonRows({ count, label, slowAfterMs, slowText }: { count: number; label: string; slowAfterMs?: number; slowText?: string }) {
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    if (slowAfterMs === undefined) return;
    const timer = setTimeout(() => setSlow(true), slowAfterMs);
    return () => clearTimeout(timer);
  }, [slowAfterMs]);
  return (
    <div className="skeleton-rows">
      <span className="visually-hidden" role="status">
        {label}
      </span>
      {slow && slowText ? (
        <p className="skeleton-rows__slow" role="status">
          {slowText}
        </p>
      ) : null}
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
