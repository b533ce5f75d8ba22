// The flows the shell runs for the panes: uploads and downloads behind their confirmations, the
// transfers panel with its conflict dialog, copies and moves between the panes, and deletes.
// Failures go to the pane that asked (for the view it asked from), notes to its action note,
// and panes showing a place that a finished transfer or delete changed are reloaded.

import type { VersionFacts } from "../delete/deleteFlow";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { lazyDialog, lazyPart, LoadFailed } from "../components/lazyPart";
import { accountLabelById, NO_ACCOUNT_LABEL } from "../format/accounts";
import { useCommands } from "../ipc/context";
import { normaliseError, type CoreError } from "../ipc/errors";
import { queryKeys, useObjectDetails, useWrite } from "../ipc/queries";
import { useQueryClient } from "@tanstack/react-query";
import type { DeleteSelection, Transfer } from "../ipc/transfers";
import type { AccountSummary, BucketVersioning, FileGrant } from "../ipc/types";
import type { DeleteIntent, DeleteScope } from "../delete/deleteFlow";
import { DeleteDialog, DeleteProgressBanner, DeleteResultDialog } from "../delete/DeleteViews";
import { useDeleteFlow } from "../delete/useDeleteFlow";
import type { PaneId } from "../panes/splitView";
import type { Panes } from "../panes/usePanes";
import type { PaneController } from "../panes/usePaneController";
import type { CopyAsk } from "../transfers/copyMoveFlow";
import { useMoveResults, type MoveFocus } from "../transfers/moveResults";
import { conflictScope, downloadNote, existingPlace, locationLabel, uploadNote } from "../transfers/flowTexts";
import { isTerminal, type TransferItem, type TransferQueueView } from "../transfers/queueModel";
import { sharedVersioning } from "../transfers/replaceNotes";
import { useCopyMoveFlow } from "../transfers/useCopyMoveFlow";
import { useCopyOutcomes } from "../transfers/copyOutcome";
import { useUploadOutcomes } from "../transfers/uploadOutcome";
import { useTransfersController } from "../transfers/useTransfersController";
import { dialogPane, NO_DIALOG, type ShellDialog } from "./shellDialog";

// The transfers panel and the flows' dialogs come in chunks of their own, loaded after the first
// frame.
const TransfersPanel = lazyPart(
  () => import("../transfers/TransfersPanel").then((m) => m.TransfersPanel),
  (_props, retry) => <TransfersLoading retry={retry} />,
);
const ConflictDialog = lazyDialog(
  () => import("../transfers/ConflictDialog").then((m) => m.ConflictDialog),
  "Opening the conflict",
);
const CopyPlanDialog = lazyDialog(
  () => import("../transfers/CopyPlanDialog").then((m) => m.CopyPlanDialog),
  "Opening the plan",
);
const DownloadConfirm = lazyDialog(
  () => import("../transfers/QueueConfirmations").then((m) => m.DownloadConfirm),
  "Opening the download",
);
const UploadConfirm = lazyDialog(
  () => import("../transfers/QueueConfirmations").then((m) => m.UploadConfirm),
  "Opening the upload",
);

// The panel's place while its chunk is on its way, or (with `retry`) after it failed to come.
// It is not yet the Transfers region: what looks for the panel finds the real one.
function TransfersLoading({ retry }: { retry?: () => void }) {
  return (
    <section className="transfers" aria-busy={retry ? undefined : true}>
      <div className="transfers__bar">
        {retry ? (
          <LoadFailed retry={retry} />
        ) : (
          <span className="transfers__summary" role="status">
            Loading transfers
          </span>
        )}
      </div>
    </section>
  );
}

export const DELETE_BUSY = "A delete is already running. Wait for it to finish, or cancel it first.";
export const UPLOAD_NEEDS_BUCKET = "Open a bucket first — an upload needs somewhere to go.";

export interface Picked {
  keys: string[];
  prefixes: string[];
}

// What the panes ask of the shell.
export interface PaneFlows {
  download: (id: PaneId, picked: Picked, rowKeys: string[]) => void;
  // Opens the shareable-link dialog for one object of the pane's open bucket.
  presign: (id: PaneId, bucket: string, key: string) => void;
  upload: (id: PaneId, folder: boolean) => void;
  confirmUpload: (id: PaneId, grants: readonly FileGrant[]) => void;
  deleteRows: (id: PaneId, picked: Picked) => void;
  deleteVersions: (id: PaneId, versions: VersionFacts[], intent: DeleteIntent) => void;
  copyMove: (from: PaneId, to: PaneId, picked: Picked, operation: "Copy" | "Move", destinationPrefix: string) => void;
  deleteBusyReason: string | null;
  // The operation of a copy or move that is waiting, or null.
  copyBusy: "Copy" | "Move" | null;
}

export interface ShellFlowsInputs {
  panes: Panes;
  accounts: readonly AccountSummary[];
  dialog: ShellDialog;
  setDialog: (d: ShellDialog | ((d: ShellDialog) => ShellDialog)) => void;
  setWindowFailure: (e: CoreError | null) => void;
  setUploadHint: (hint: string) => void;
  shortcutHint: string;
}

const PANE_IDS: PaneId[] = ["a", "b"];

// The place a finished transfer wrote to (and, for a move, the place it removed from).
function changedPlaces(t: Transfer): { accountContextId: string; bucket: string; key: string }[] {
  switch (t.direction) {
    case "Upload":
      return [t];
    case "Copy":
      return t.destination ? [t.destination] : [];
    case "Move":
      return t.destination ? [t.destination, t] : [t];
    default:
      return [];
  }
}

export function useShellFlows(inputs: ShellFlowsInputs) {
  const { panes, accounts, dialog, setDialog, setWindowFailure, setUploadHint } = inputs;
  const commands = useCommands();
  const enqueueDownload = useWrite(commands.transfersEnqueueDownload);
  const enqueueUpload = useWrite(commands.transfersEnqueueUpload);
  const transfers = useTransfersController();
  const view = transfers.snapshot;
  const moves = useMoveResults(view, transfers.loading);
  const [expanded, setExpanded] = useState(false);
  const [moveFocus, setMoveFocus] = useState<MoveFocus | null>(null);
  const latest = useRef(inputs);
  latest.current = inputs;

  const paneFor = (id: PaneId): PaneController => latest.current.panes[id];
  const label = (id: string) => accountLabelById(latest.current.accounts, id) ?? NO_ACCOUNT_LABEL;

  const setPanel = useCallback((open: boolean) => {
    setExpanded(open);
    if (!open) setMoveFocus(null);
  }, []);
  const toggleTransfers = useCallback(() => setExpanded((open) => {
    if (open) setMoveFocus(null);
    return !open;
  }), []);

  // Expand when more transfers need attention than at the previous render.
  const attention = view.aggregate.attentionCount;
  const lastAttention = useRef(attention);
  useEffect(() => {
    if (attention > lastAttention.current) setExpanded(true);
    lastAttention.current = attention;
  }, [attention]);

  // Panes showing what finished transfers changed reload, once per view.
  const completed = useRef(new Set<string>());
  const primed = useRef(false);
  useEffect(() => {
    if (transfers.loading) return;
    const places: { accountContextId: string; bucket: string; key: string }[] = [];
    for (const list of [view.finished, view.attention]) {
      for (const t of list) {
        if (!isTerminal(t.state) || completed.current.has(t.transferId)) continue;
        completed.current.add(t.transferId);
        if (primed.current && (t.state === "Completed" || (t.direction === "Move" && t.failedAt === "DeleteSource"))) {
          places.push(...changedPlaces(t));
        }
      }
    }
    primed.current = true;
    if (places.length === 0) return;
    for (const id of PANE_IDS) {
      const target = paneFor(id).target;
      if (!target) continue;
      if (places.some((p) => p.accountContextId === target.accountContextId && p.bucket === target.bucket && p.key.startsWith(target.prefix))) {
        paneFor(id).reload();
      }
    }
  }, [view, transfers.loading]);

  // Deletes.
  const deleteOrigin = useRef<{ paneId: PaneId; scope: string } | null>(null);
  const del = useDeleteFlow({
    onError: (error) => {
      const o = deleteOrigin.current;
      if (o) paneFor(o.paneId).fail(error, o.scope);
      else latest.current.setWindowFailure(error);
    },
    onNote: (note) => {
      const o = deleteOrigin.current;
      if (o && paneFor(o.paneId).scope === o.scope) paneFor(o.paneId).setActionNote(note);
    },
    onFinished: (scope: DeleteScope) => {
      for (const id of PANE_IDS) paneFor(id).refreshIfShowing(scope);
    },
  });
  const beginDelete = (id: PaneId, selection: DeleteSelection, intent?: DeleteIntent, facts?: VersionFacts[]) => {
    const pane = paneFor(id);
    const target = pane.target;
    if (target === null) return;
    if (del.busy) {
      pane.setActionNote(DELETE_BUSY, "info");
      return;
    }
    setWindowFailure(null);
    pane.clearFailure();
    deleteOrigin.current = { paneId: id, scope: pane.scope };
    del.machine.begin({ ...target }, selection, intent, facts);
  };

  // Copies and moves. The source pane's note says what was queued, and once all of it has ended
  // what became of it.
  const outcomes = useCopyOutcomes<CopyAsk>(view, transfers.loading, (ask, note) => {
    if (paneFor(ask.sourcePaneId).scope === ask.sourceScope) paneFor(ask.sourcePaneId).setActionNote(note.text, note.tone);
  });
  // Uploads: the pane's note says what was queued, and once all of it has ended what became of it.
  const uploads = useUploadOutcomes<{ paneId: PaneId; scope: string }>(view, transfers.loading, (tag, note) => {
    if (paneFor(tag.paneId).scope === tag.scope) paneFor(tag.paneId).setActionNote(note.text, note.tone);
  });
  const copy = useCopyMoveFlow({
    onError: (error, ask) => paneFor(ask.sourcePaneId).fail(error, ask.sourceScope),
    onNote: (note, ask, tone) => {
      if (paneFor(ask.sourcePaneId).scope === ask.sourceScope) paneFor(ask.sourcePaneId).setActionNote(note, tone);
    },
    onEnqueued: (queued, ask) => {
      setPanel(true);
      moves.track(queued, ask.destinationLabel);
      outcomes.track(queued, ask);
    },
  });

  // A pane's view change drops what was pending for it.
  const scopes = { a: panes.a.scope, b: panes.b.scope };
  const lastScopes = useRef(scopes);
  useEffect(() => {
    const before = lastScopes.current;
    lastScopes.current = scopes;
    const changed = PANE_IDS.filter((id) => before[id] !== scopes[id]);
    if (changed.length === 0) return;
    const origin = deleteOrigin.current;
    if (origin === null || changed.includes(origin.paneId)) del.machine.dropPending();
    const s = copy.machine.state;
    if (s.kind !== "idle" && (changed.includes(s.ask.sourcePaneId) || changed.includes(s.ask.destinationPaneId))) copy.machine.dropPending();
    setDialog((d) => {
      const paneId = dialogPane(d);
      if (paneId !== null && changed.includes(paneId)) {
        setUploadHint("");
        return NO_DIALOG;
      }
      return d;
    });
  }, [scopes.a, scopes.b]);

  const flows: PaneFlows = {
    presign: (id, bucket, key) => {
      if (paneFor(id).target === null) return;
      setDialog({ kind: "presign", paneId: id, bucket, key });
    },
    download: (id, picked, rowKeys) => {
      const pane = paneFor(id);
      if (pane.target === null || rowKeys.length === 0) return;
      setWindowFailure(null);
      pane.clearFailure();
      commands.fsPickDownloadDir().then(
        (grant) => {
          if (grant === null) return;
          setDialog({
            kind: "confirmDownload",
            paneId: id,
            targets: { ...picked, rowKeys },
            destinationPath: grant.path,
            grantId: grant.grantId,
          });
        },
        (err: unknown) => setWindowFailure(normaliseError(err)),
      );
    },
    upload: (id, folder) => {
      const pane = paneFor(id);
      if (pane.target === null) {
        setUploadHint(UPLOAD_NEEDS_BUCKET);
        return;
      }
      setUploadHint("");
      setWindowFailure(null);
      (folder ? commands.fsPickUploadFolder() : commands.fsPickUploadFiles()).then(
        (grants) => {
          if (grants.length > 0) setDialog({ kind: "confirmUpload", paneId: id, sources: grants });
        },
        (err: unknown) => setWindowFailure(normaliseError(err)),
      );
    },
    confirmUpload: (id, grants) => {
      if (grants.length > 0) setDialog({ kind: "confirmUpload", paneId: id, sources: [...grants] });
    },
    deleteRows: (id, picked) => beginDelete(id, { mode: "Current", keys: picked.keys, prefixes: picked.prefixes }),
    // The backend takes the key and version id; the rest names the versions in the dialog.
    deleteVersions: (id, versions, intent) =>
      beginDelete(id, { mode: "Versions", versions: versions.map((v) => ({ key: v.key, versionId: v.versionId })) }, intent, versions),
    copyMove: (fromId, toId, picked, operation, destinationPrefix) => {
      const from = paneFor(fromId);
      const to = paneFor(toId);
      if (from.target === null || to.target === null || from.currentLabel === null || to.currentLabel === null) return;
      setWindowFailure(null);
      from.clearFailure();
      const ask: CopyAsk = {
        operation,
        sourcePaneId: fromId,
        destinationPaneId: toId,
        sourceScope: from.scope,
        sourceLabel: locationLabel(from.target.bucket, from.target.prefix, from.currentLabel),
        destinationLabel: locationLabel(to.target.bucket, destinationPrefix, to.currentLabel),
        pickedCount: picked.keys.length + picked.prefixes.length,
        sourceVersioning: from.versioning,
        destinationVersioning: to.versioning,
        request: {
          operation,
          source: { accountContextId: from.target.accountContextId, bucket: from.target.bucket, basePrefix: from.target.prefix, ...picked },
          destination: { accountContextId: to.target.accountContextId, bucket: to.target.bucket, keyPrefix: destinationPrefix },
        },
      };
      copy.machine.begin(ask);
    },
    deleteBusyReason: del.busy ? DELETE_BUSY : null,
    copyBusy: copy.state.kind === "idle" ? null : copy.state.ask.operation,
  };

  // The queue confirmations, shown only while their pane still has an open bucket and a label.
  let dialogs: ReactNode = null;
  if (dialog.kind === "confirmDownload") {
    const pane = panes[dialog.paneId];
    const t = dialog.targets as Picked & { rowKeys: string[] };
    if (pane.target && pane.currentLabel) {
      const target = pane.target;
      const paneId = dialog.paneId;
      dialogs = (
        <DownloadConfirm
          keys={t.rowKeys}
          destinationPath={dialog.destinationPath}
          bucket={target.bucket}
          paneLabel={pane.currentLabel}
          onClose={() => setDialog(NO_DIALOG)}
          onConfirm={() => {
            setDialog(NO_DIALOG);
            const scope = pane.scope;
            enqueueDownload
              .mutateAsync({
                accountContextId: target.accountContextId,
                bucket: target.bucket,
                keys: t.keys,
                prefixes: t.prefixes,
                destination: dialog.grantId,
                onConflict: "Ask",
                overwriteConfirmed: false,
              })
              .then(
                (queued) => paneFor(paneId).scope === scope && paneFor(paneId).setActionNote(downloadNote(t.rowKeys.length, queued), "info"),
                (err: unknown) => {
                  // The note of an earlier download is not left beside this one's failure.
                  if (paneFor(paneId).scope === scope) paneFor(paneId).setActionNote("");
                  paneFor(paneId).fail(normaliseError(err), scope);
                },
              );
          }}
        />
      );
    }
  } else if (dialog.kind === "confirmUpload") {
    const pane = panes[dialog.paneId];
    if (pane.target && pane.currentLabel) {
      const target = pane.target;
      const paneId = dialog.paneId;
      const sources = dialog.sources;
      dialogs = (
        <UploadConfirm
          sources={sources}
          bucket={target.bucket}
          prefix={target.prefix}
          paneLabel={pane.currentLabel}
          onClose={() => setDialog(NO_DIALOG)}
          onConfirm={() => {
            setDialog(NO_DIALOG);
            const scope = pane.scope;
            enqueueUpload
              .mutateAsync({
                accountContextId: target.accountContextId,
                bucket: target.bucket,
                keyPrefix: target.prefix,
                sources: sources.map((s) => s.grantId),
                onConflict: "Ask",
                overwriteConfirmed: false,
              })
              .then(
                (queued) => {
                  if (paneFor(paneId).scope === scope) paneFor(paneId).setActionNote(uploadNote(sources.length), "info");
                  uploads.track(queued, { paneId, scope });
                  setPanel(true);
                },
                (err: unknown) => paneFor(paneId).fail(normaliseError(err), scope),
              );
          }}
        />
      );
    }
  } else if (dialog.kind === "conflict") {
    dialogs = <ConflictHost view={view} transferId={dialog.transferId} label={label} accounts={accounts} close={() => setDialog(NO_DIALOG)} resolve={transfers.resolveConflict} />;
  }

  const ds = del.state;
  const deleteAccountLabel = ds.kind === "idle" ? NO_ACCOUNT_LABEL : label(ds.scope.accountContextId);
  if (ds.kind === "planning" || ds.kind === "confirming") {
    dialogs = (
      <DeleteDialog
        state={ds}
        accountLabel={deleteAccountLabel}
        onTyped={(t) => del.machine.setTyped(t)}
        onConfirm={() => del.machine.confirm()}
        onClose={() => del.machine.close()}
      />
    );
  } else if (ds.kind === "finished") {
    dialogs = (
      <DeleteResultDialog
        state={ds}
        accountLabel={accountLabelById(accounts, ds.scope.accountContextId)}
        onClose={() => del.machine.close()}
      />
    );
  }
  const cs = copy.state;
  if (cs.kind !== "idle") {
    dialogs = (
      <CopyPlanDialog
        key={cs.kind === "confirming" ? cs.plan.copyPlanId : "planning"}
        state={cs}
        onPolicy={(p) => copy.machine.setPolicy(p)}
        onConfirm={(overwrite) => copy.machine.confirm(overwrite)}
        onClose={() => copy.machine.close()}
      />
    );
  }

  const banner = ds.kind === "running" ? <DeleteProgressBanner state={ds} accountLabel={deleteAccountLabel} onCancel={() => del.machine.cancel()} /> : null;

  const panelShown = expanded || view.aggregate.totalCount > 0;
  const panel = panelShown ? (
    <TransfersPanel
      view={view}
      error={transfers.error}
      loading={transfers.loading}
      actionError={transfers.actionError}
      onDismissActionError={transfers.dismissActionError}
      accounts={accounts}
      expanded={expanded}
      onToggle={() => setPanel(!expanded)}
      onAction={transfers.act}
      onResolve={(transferId) => setDialog((d) => (d.kind === "none" ? { kind: "conflict", transferId } : d))}
      onClearFinished={transfers.clearFinished}
      shortcutHint={inputs.shortcutHint}
      moveResults={moves.results}
      onDismissMoveResult={moves.dismiss}
      moveFocus={moveFocus}
      onMoveFocus={setMoveFocus}
    />
  ) : null;

  return {
    flows,
    dialogs,
    flowDialogOpen: del.dialogOpen || copy.state.kind !== "idle",
    banner,
    panel,
    toggleTransfers,
    activeTransfers: view.aggregate.activeCount,
  };
}

function ConflictHost(props: {
  view: TransferQueueView;
  transferId: string;
  accounts: readonly AccountSummary[];
  label: (id: string) => string;
  close: () => void;
  resolve: ReturnType<typeof useTransfersController>["resolveConflict"];
}) {
  const { view, transferId, close } = props;
  const item = view.attention.find((i) => i.transferId === transferId && i.state === "NeedsDecision");
  const queryClient = useQueryClient();
  // A download's incoming object: its details read (shared with the details panel) gives its time.
  const incoming = useObjectDetails(
    item?.direction === "Download" ? { accountContextId: item.accountContextId, bucket: item.bucket, key: item.key } : null,
  );
  useEffect(() => {
    if (!item) close();
  }, [item === undefined]);
  if (!item) return null;
  // The versioning of the bucket a transfer writes to, as the panes have read it; never read here.
  const versioningOf = (t: TransferItem): BucketVersioning | null => {
    const written = t.direction === "Upload" ? { account: t.accountContextId, bucket: t.bucket } : t.destination ? { account: t.destination.accountContextId, bucket: t.destination.bucket } : null;
    if (written === null) return null;
    return queryClient.getQueryData<BucketVersioning>(queryKeys.bucketVersioning(written.account, written.bucket)) ?? null;
  };
  const destinationLabel = item.destination ? accountLabelById(props.accounts, item.destination.accountContextId) : null;
  const peers = view.attention.filter(
    (i) => i.state === "NeedsDecision" && i.accountContextId === item.accountContextId && i.direction === item.direction,
  );
  const scopes: string[] = [];
  for (const p of peers) {
    const s = conflictScope(
      p,
      props.label(p.accountContextId),
      p.destination ? accountLabelById(props.accounts, p.destination.accountContextId) : null,
    );
    if (!scopes.includes(s)) scopes.push(s);
  }
  return (
    <ConflictDialog
      key={transferId}
      item={item}
      accountLabel={props.label(item.accountContextId)}
      destinationAccountLabel={destinationLabel}
      applyToAllIds={peers.map((p) => p.transferId)}
      applyToAllScopes={scopes}
      applyToAllPlaces={peers.map(existingPlace)}
      versioning={versioningOf(item)}
      applyToAllVersioning={sharedVersioning(peers.map(versioningOf))}
      incomingModified={item.direction === "Download" ? (incoming.data?.lastModified ?? null) : undefined}
      onClose={close}
      onResolve={(request) => {
        close();
        props.resolve({ transferId: item.transferId, ...request });
      }}
    />
  );
}
