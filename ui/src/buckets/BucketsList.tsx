// The sidebar section that lists the buckets of the active pane's account, or says in one
// place why there is nothing to list. Buckets saved as whole-bucket locations are not listed a
// second time.

import { ErrorNotice } from "../components/ErrorNotice";
import type { ErrorAction } from "../components/describeError";
import { Icon } from "../components/Icon";
import { SkeletonRows } from "../components/placeholders";
import type { CoreError } from "../ipc/errors";
import type { AccountStatus, AccountSummary, BucketEntry } from "../ipc/types";
import { displayText } from "../format/displayText";

export interface BucketsListProps {
  buckets: readonly BucketEntry[] | undefined;
  loading: boolean;
  error: CoreError | null;
  accountLabel: string | null;
  accountStatus?: AccountStatus | null;
  accountLastConnectedAt?: number | null;
  accountSource?: AccountSummary["source"] | null;
  connecting: boolean;
  selected: string | null;
  coveredByLocations: ReadonlySet<string>;
  hasLocations: boolean;
  onSelect: (bucket: string) => void;
  onRetry: () => void;
  onRecover?: (action: ErrorAction) => void;
  onAddLocation?: () => void;
}

export type BucketsView =
  | { kind: "noAccount" }
  | { kind: "connecting" }
  | { kind: "loading" }
  | { kind: "deniedWithLocations" }
  | { kind: "error"; error: CoreError; addLocation: boolean }
  | { kind: "empty"; allCovered: boolean }
  | { kind: "list"; buckets: BucketEntry[] };

// The failure the section shows: the bucket read's, else the pane's connect failure. A read
// that failed only because the account holds no session (ExpiredToken) while the account's last
// connect failed shows that connect failure instead: it names what the backend refused (a
// rejected signature is not an expired session).
export function bucketsSectionError(
  read: CoreError | null,
  lastConnectFailure: CoreError | null,
  connectError: CoreError | null,
): CoreError | null {
  if (read !== null && read.kind === "ExpiredToken" && lastConnectFailure !== null) return lastConnectFailure;
  return read ?? connectError;
}

// The first state that applies, in the order the section shows them.
export function bucketsView(p: Omit<BucketsListProps, "onSelect" | "onRetry" | "onRecover">): BucketsView {
  if (p.accountLabel === null) return { kind: "noAccount" };
  if (p.connecting) return { kind: "connecting" };
  if (p.loading) return { kind: "loading" };
  if (p.error !== null) {
    if (p.error.kind === "AccessDenied" && p.hasLocations) return { kind: "deniedWithLocations" };
    return { kind: "error", error: p.error, addLocation: p.error.kind === "AccessDenied" && p.onAddLocation !== undefined };
  }
  const all = p.buckets ?? [];
  const shown = all.filter((b) => !p.coveredByLocations.has(b.name));
  if (shown.length === 0) return { kind: "empty", allCovered: all.length > 0 };
  return { kind: "list", buckets: shown };
}

export function BucketsList(props: BucketsListProps) {
  const view = bucketsView(props);
  const label = props.accountLabel ?? "";
  let content;
  switch (view.kind) {
    case "noAccount":
      content = <p className="sidebar__hint">Select an account to see its buckets.</p>;
      break;
    case "connecting":
      content = (
        <p className="sidebar__hint" role="status">
          {`Connecting to ${label}…`}
        </p>
      );
      break;
    case "loading":
      content = <SkeletonRows count={5} label="Loading buckets" />;
      break;
    case "deniedWithLocations":
      content = (
        <p className="sidebar__hint" role="status">
          This account can't list its buckets. Use your Locations above, or add one.
        </p>
      );
      break;
    case "error":
      content = (
        <>
          <ErrorNotice
            error={view.error}
            accountLabel={props.accountLabel}
            accountStatus={props.accountStatus}
            accountLastConnectedAt={props.accountLastConnectedAt}
            accountSource={props.accountSource}
            onRetry={props.onRetry}
            onRecover={props.onRecover}
          />
          {view.addLocation ? (
            <button type="button" className="btn btn--small" onClick={props.onAddLocation}>
              <Icon name="add" />
              Add location
            </button>
          ) : null}
        </>
      );
      break;
    case "empty":
      content = (
        <p className="sidebar__hint">
          {view.allCovered
            ? `Every bucket in ${label} is listed under Locations.`
            : `No buckets visible to ${label}. The account may have none, or may not be allowed to list them.`}
        </p>
      );
      break;
    case "list":
      content = (
        <ul className="buckets" aria-labelledby="buckets-heading">
          {view.buckets.map((b) => {
            const name = displayText(b.name, 120);
            return (
              <li key={b.name} className="buckets__item">
                <button
                  type="button"
                  className="bucket"
                  aria-current={props.selected === b.name ? "true" : undefined}
                  title={name}
                  onClick={() => props.onSelect(b.name)}
                >
                  <span className="bucket__label">
                    <Icon name="bucket" size="sm" />
                    <span className="bucket__name">{name}</span>
                  </span>
                  {b.region !== null ? <span className="bucket__region">{b.region}</span> : null}
                </button>
              </li>
            );
          })}
        </ul>
      );
      break;
  }
  return (
    <section className="sidebar__section" aria-labelledby="buckets-heading">
      <h2 id="buckets-heading" className="sidebar__heading">
        Buckets
      </h2>
      {content}
    </section>
  );
}
