// The path of the open prefix: the bucket (with a location's root) and one crumb per folder
// below the root; the account closes the bar.

import type { NavigationState } from "./paneState";
import { breadcrumbs } from "./paneState";

export interface BreadcrumbsProps {
  nav: NavigationState;
  accountLabel: string | null;
  onOpenPrefix: (prefix: string) => void;
  onCloseBucket: () => void;
}

export function Breadcrumbs({ nav, accountLabel, onOpenPrefix, onCloseBucket }: BreadcrumbsProps) {
  const crumbs = breadcrumbs(nav);
  if (crumbs === null) return null;
  const { first, segments } = crumbs;
  return (
    <nav className="crumbs" aria-label="Prefix">
      <ol className="crumbs__list">
        <li className="crumbs__item">
          <button
            type="button"
            className="crumbs__button crumbs__button--root"
            aria-current={first.current ? "page" : undefined}
            onClick={() => (first.closesBucket ? onCloseBucket() : onOpenPrefix(first.prefix))}
          >
            {first.label}
          </button>
        </li>
        {segments.map((s) => (
          <li key={s.prefix} className="crumbs__item">
            <span className="crumbs__separator" aria-hidden="true">
              /
            </span>
            <button
              type="button"
              className="crumbs__button"
              aria-current={s.current ? "page" : undefined}
              onClick={() => onOpenPrefix(s.prefix)}
            >
              {s.label}
            </button>
          </li>
        ))}
      </ol>
      {accountLabel !== null ? <span className="crumbs__account">{accountLabel}</span> : null}
    </nav>
  );
}
