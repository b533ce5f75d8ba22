// The page's outline icons: 24-unit view box, stroke in the current text colour. Icons are
// decoration: hidden from assistive technology, never focusable; the control names itself.

import type { ReactElement } from "react";

const page = <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z M14 3v5h5" />;
const check = <path d="M5 12.5l4.5 4.5L19 7.5" />;
const chevronDown = <path d="M6 9l6 6 6-6" />;
const circlingArrows = (
  <>
    <path d="M20 11a8 8 0 0 0-14.3-4.9L4 8" />
    <path d="M4 3.5V8h4.5" />
    <path d="M4 13a8 8 0 0 0 14.3 4.9L20 16" />
    <path d="M20 20.5V16h-4.5" />
  </>
);

const GLYPHS = {
  "split-view": (
    <>
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <path d="M12 4v16" />
    </>
  ),
  sidebar: (
    <>
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <path d="M9 4v16 M5.5 8h1.5 M5.5 11h1.5 M5.5 14h1.5" />
    </>
  ),
  add: <path d="M12 5v14 M5 12h14" />,
  sync: circlingArrows,
  settings: (
    <>
      <path d="M19.11 9.32 L21.76 9.82 L21.76 14.18 L19.11 14.68 L18.92 15.14 L20.44 17.36 L17.36 20.44 L15.14 18.92 L14.68 19.11 L14.18 21.76 L9.82 21.76 L9.32 19.11 L8.86 18.92 L6.64 20.44 L3.56 17.36 L5.08 15.14 L4.89 14.68 L2.24 14.18 L2.24 9.82 L4.89 9.32 L5.08 8.86 L3.56 6.64 L6.64 3.56 L8.86 5.08 L9.32 4.89 L9.82 2.24 L14.18 2.24 L14.68 4.89 L15.14 5.08 L17.36 3.56 L20.44 6.64 L18.92 8.86Z" />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  "theme-system": (
    <>
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M12 16v4 M8 20h8" />
    </>
  ),
  "theme-light": (
    <>
      <circle cx="12" cy="12" r="4" />
      <path d="M12 2v2 M12 20v2 M4.9 4.9l1.4 1.4 M17.7 17.7l1.4 1.4 M2 12h2 M20 12h2 M4.9 19.1l1.4-1.4 M17.7 6.3l1.4-1.4" />
    </>
  ),
  "theme-dark": <path d="M20.5 14.5A8.5 8.5 0 1 1 9.5 3.5a7 7 0 0 0 11 11z" />,
  account: (
    <>
      <circle cx="12" cy="8" r="4" />
      <path d="M4 21a8 8 0 0 1 16 0" />
    </>
  ),
  bucket: (
    <>
      <ellipse cx="12" cy="5.5" rx="7.5" ry="2.5" />
      <path d="M4.5 5.5v13c0 1.4 3.4 2.5 7.5 2.5s7.5-1.1 7.5-2.5v-13" />
      <path d="M4.5 12c0 1.4 3.4 2.5 7.5 2.5s7.5-1.1 7.5-2.5" />
    </>
  ),
  "folder-open": (
    <path d="M3 19V6a1 1 0 0 1 1-1h5l2 2h7a1 1 0 0 1 1 1v2 M3 19l3-8h15l-3 8z" />
  ),
  search: (
    <>
      <circle cx="11" cy="11" r="7" />
      <path d="M16 16l5 5" />
    </>
  ),
  "sort-ascending": <path d="M6 15l6-6 6 6" />,
  "sort-descending": chevronDown,
  "disclosure-collapsed": <path d="M9 6l6 6-6 6" />,
  "disclosure-expanded": chevronDown,
  folder: <path d="M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z" />,
  file: page,
  "file-text": (
    <>
      {page}
      <path d="M8.5 12h7 M8.5 15h7 M8.5 18h4" />
    </>
  ),
  "file-image": (
    <>
      {page}
      <circle cx="9.5" cy="12" r="1.5" />
      <path d="M6 19l4-3.5 3 2 3-3 3 2.5" />
    </>
  ),
  "file-archive": (
    <>
      {page}
      <path d="M11 6h1 M11 8.5h1 M11 11h1 M11 13.5h1" />
      <circle cx="11.5" cy="17" r="1.5" />
    </>
  ),
  checked: check,
  "hidden-characters": (
    <>
      <path d="M12 3.5L2.5 20h19z" />
      <path d="M12 10v4.5 M12 17.2v.3" />
    </>
  ),
  "transfer-queued": (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3 2" />
    </>
  ),
  "transfer-running": <path d="M8 5.5v13a1 1 0 0 0 1.5.9l10-6.5a1 1 0 0 0 0-1.7l-10-6.5A1 1 0 0 0 8 5.5z" />,
  "transfer-paused": <path d="M9 5v14 M15 5v14" />,
  "transfer-needs-decision": (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6v.6 M12 17v.3" />
    </>
  ),
  "transfer-retrying": circlingArrows,
  "transfer-completed": check,
  "transfer-skipped": <path d="M6 5l10 7-10 7z M18 5v14" />,
  "transfer-failed": <path d="M6 6l12 12 M18 6L6 18" />,
  "transfer-cancelled": (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M5.6 5.6l12.8 12.8" />
    </>
  ),
} satisfies Record<string, ReactElement>;

export type IconName = keyof typeof GLYPHS;

export const ICON_NAMES = Object.keys(GLYPHS) as IconName[];

export function Icon({ name, size }: { name: IconName; size?: "sm" | "lg" }) {
  const className = size ? `icon icon--${size}` : "icon";
  return (
    <svg
      className={className}
      data-icon={name}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {GLYPHS[name]}
    </svg>
  );
}

// The application mark: a white bucket on a blue rounded square.
export function AppMark() {
  return (
    <svg className="titlebar__mark" viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect width="32" height="32" rx="7" fill="#0b5fb0" />
      <path d="M8 10h16l-2.3 12.6a2.3 2.3 0 0 1-2.3 1.9h-6.8a2.3 2.3 0 0 1-2.3-1.9z" fill="#fff" />
      <rect x="6.5" y="7.5" width="19" height="3.5" rx="1.75" fill="#fff" />
    </svg>
  );
}
