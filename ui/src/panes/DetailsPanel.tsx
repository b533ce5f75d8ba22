// What the backend knows of the open object, a few actions on it, and its versions when they
// are worth showing. Each read shows its own failure; one failing never hides the other.

import type { VersionFacts } from "../delete/deleteFlow";
import { useMemo, useState } from "react";
import type { UseQueryResult } from "@tanstack/react-query";
import { ErrorNotice } from "../components/ErrorNotice";
import type { ErrorAction } from "../components/describeError";
import { ReasonButton, SkeletonRows } from "../components/placeholders";
import type { CoreError } from "../ipc/errors";
import type { ObjectHead, ObjectVersion, VersionListing } from "../ipc/objects";
import type { AccountSource, AccountStatus } from "../ipc/types";
import { escapeHidden, hasHiddenCharacters } from "../format/displayText";
import type { ListingRow } from "../format/keys";
import { formatBytes, formatDateTime } from "../format/numbers";
import {
  LATEST_PICKED,
  VERSIONS_TRUNCATED,
  deleteMarkerContext,
  deleteVersionsLabel,
  latestPicked,
  pickedSummary,
  shortVersionId,
  showVersions as versionsWorthShowing,
  versionDescription,
  versionIntent,
  type VersionIntent,
} from "./detailsModel";
import { DELETED_REASON, type ObjectCommand } from "../actions/objectActions";

export interface DetailsPanelProps {
  objectKey: string;
  // The open key's row among all merged rows; no actions without it.
  row: ListingRow | undefined;
  details: UseQueryResult<ObjectHead>;
  versions: UseQueryResult<VersionListing>;
  accountLabel: string;
  accountStatus?: AccountStatus | null;
  accountLastConnectedAt?: number | null;
  accountSource?: AccountSource | null;
  onRecover?: (action: ErrorAction) => void;
  onClose: () => void;
  onCommand: (command: ObjectCommand, targets: ListingRow[]) => void;
  onDeleteVersions: (versions: VersionFacts[], intent: VersionIntent) => void;
  onCopyVersionId: (versionId: string) => void;
  deleteBusyReason?: string | null;
}

export function DetailsPanel(props: DetailsPanelProps) {
  const head = props.details.data ?? null;
  const listing = useMemo(
    () => props.versions.data ?? null,
    [props.versions.data],
  );
  const marker = deleteMarkerContext(listing);
  const fault = {
    accountLabel: props.accountLabel,
    accountStatus: props.accountStatus,
    accountLastConnectedAt: props.accountLastConnectedAt,
    accountSource: props.accountSource,
  };
  const row = props.row;
  const key = props.objectKey;

  let body;
  if (props.details.isPending && props.details.fetchStatus !== "idle") {
    body = <SkeletonRows count={6} label="Loading object details" />;
  } else if (props.details.error) {
    body = (
      <ErrorNotice
        error={props.details.error as CoreError}
        {...fault}
        hiddenByDeleteMarker={marker}
        onRetry={() => void props.details.refetch()}
        onRecover={props.onRecover}
      />
    );
  } else if (head !== null) {
    body = (
      <dl className="details__facts">
        <dt>Size</dt>
        <dd>{formatBytes(head.size)}</dd>
        <dt>Last modified</dt>
        <dd>{formatDateTime(head.lastModified)}</dd>
        <dt>Type</dt>
        <dd>{head.contentType ?? "not set"}</dd>
        <dt>Storage class</dt>
        <dd>{head.storageClass ?? "STANDARD"}</dd>
        <dt>ETag</dt>
        <dd className="details__code">{head.etag ?? "—"}</dd>
        {head.checksum !== null ? (
          <>
            <dt>{escapeHidden(head.checksum.algorithm)}</dt>
            <dd className="details__code">{escapeHidden(head.checksum.value)}</dd>
          </>
        ) : null}
        <dt>Encryption</dt>
        <dd>{head.serverSideEncryption ?? "none reported"}</dd>
        {head.versionId !== null ? (
          <>
            <dt>Version</dt>
            <dd className="details__code">{escapeHidden(head.versionId)}</dd>
          </>
        ) : null}
        <dt>Account</dt>
        <dd>{props.accountLabel}</dd>
      </dl>
    );
  }

  return (
    <aside className="details" aria-label="Object details">
      <div className="details__header">
        <h2 className="details__heading">Details</h2>
        <button type="button" className="btn btn--quiet btn--small" onClick={props.onClose}>
          Close
        </button>
      </div>
      <p className="details__key">{escapeHidden(key)}</p>
      {hasHiddenCharacters(key) ? (
        <p className="details__hint">
          This key contains hidden or direction-changing characters. They are shown above as
          <code> \uXXXX</code> escapes.
        </p>
      ) : null}
      {row !== undefined ? (
        <div className="details__actions">
          <ReasonButton
            label="Download…"
            reason={row.kind === "deleted" ? DELETED_REASON : null}
            onClick={() => props.onCommand("download", [row])}
          />
          <button type="button" className="btn btn--small" onClick={() => props.onCommand("copyKey", [row])}>
            Copy key
          </button>
          {row.kind === "object" ? (
            <button type="button" className="btn btn--small" onClick={() => props.onCommand("presign", [row])}>
              Create shareable link…
            </button>
          ) : null}
        </div>
      ) : null}
      {body}
      {versionsWorthShowing(head, listing) ? (
        <VersionsPanel
          key={key}
          versions={props.versions}
          fault={fault}
          onRecover={props.onRecover}
          onDeleteVersions={props.onDeleteVersions}
          onCopyVersionId={props.onCopyVersionId}
          deleteBusyReason={props.deleteBusyReason}
        />
      ) : null}
    </aside>
  );
}

interface VersionsPanelProps {
  versions: UseQueryResult<VersionListing>;
  fault: {
    accountLabel: string;
    accountStatus?: AccountStatus | null;
    accountLastConnectedAt?: number | null;
    accountSource?: AccountSource | null;
  };
  onRecover?: (action: ErrorAction) => void;
  onDeleteVersions: DetailsPanelProps["onDeleteVersions"];
  onCopyVersionId: (versionId: string) => void;
  deleteBusyReason?: string | null;
}

export function VersionsPanel({ versions, fault, onRecover, onDeleteVersions, onCopyVersionId, deleteBusyReason }: VersionsPanelProps) {
  const [picked, setPicked] = useState<ReadonlySet<string>>(() => new Set());
  const listing = versions.data ?? null;

  let content;
  if (versions.error) {
    content = <ErrorNotice error={versions.error as CoreError} {...fault} onRetry={() => void versions.refetch()} onRecover={onRecover} />;
  } else if (listing === null) {
    content = <SkeletonRows count={3} label="Loading versions" />;
  } else if (listing.versions.length === 0) {
    content = <p className="versions__empty">This object has no stored versions.</p>;
  } else {
    const chosen: ObjectVersion[] = listing.versions.filter((v) => picked.has(v.versionId));
    const busy = deleteBusyReason ?? null;
    content = (
      <>
        {listing.truncated ? <p className="versions__warning">{VERSIONS_TRUNCATED}</p> : null}
        <ul className="versions__list">
          {listing.versions.map((v) => (
            <li key={v.versionId} className="versions__item">
              <input
                type="checkbox"
                aria-label={versionDescription(v)}
                checked={picked.has(v.versionId)}
                onChange={(e) =>
                  setPicked((p) => {
                    const next = new Set(p);
                    if (e.target.checked) next.add(v.versionId);
                    else next.delete(v.versionId);
                    return next;
                  })
                }
              />
              <div className="versions__text">
                <span className="versions__id" title={escapeHidden(v.versionId)}>
                  {shortVersionId(v.versionId)}
                </span>
                {v.isLatest ? <span className="badge badge--accent">Latest</span> : null}
                {v.isDeleteMarker ? <span className="badge badge--neutral">Delete marker</span> : null}
                <span className="versions__line">
                  {formatDateTime(v.lastModified)}
                  {v.isDeleteMarker ? "" : ` · ${formatBytes(v.size)}`}
                </span>
              </div>
              <button
                type="button"
                className="btn btn--small btn--quiet"
                aria-label={`Copy version ID ${shortVersionId(v.versionId)}`}
                onClick={() => onCopyVersionId(v.versionId)}
              >
                Copy ID
              </button>
            </li>
          ))}
        </ul>
        <p className="versions__summary">{pickedSummary(chosen)}</p>
        {latestPicked(chosen) ? <p className="versions__warning">{LATEST_PICKED}</p> : null}
        <button
          type="button"
          className="btn btn--danger btn--small"
          disabled={chosen.length === 0 || busy !== null}
          title={busy ?? undefined}
          onClick={() =>
            onDeleteVersions(
              chosen.map((v) => ({ key: v.key, versionId: v.versionId, lastModified: v.lastModified, size: v.isDeleteMarker ? null : v.size })),
              versionIntent(chosen),
            )
          }
        >
          {deleteVersionsLabel(chosen)}
        </button>
      </>
    );
  }
  return (
    <section className="versions" aria-label="Versions">
      <h3 className="versions__heading">Versions</h3>
      {content}
    </section>
  );
}
