// The actions on a pane's objects, in one table: what each is called in the toolbar and in the
// object menu, why it cannot act, its key and whether it needs the second pane. The toolbar,
// the object menu and the window keys are drawn from this table, so a new action is one entry.

import type { KeyConventions } from "../components/platform";
import type { MenuItem } from "../components/Menu";
import type { ListingRow } from "../format/keys";
import { formatCount } from "../format/numbers";
import type { KeyBinding } from "./keys";

// The actions of the object menu and the grid (what a pane's owner is asked to do).
export type ObjectCommand =
  | "download"
  | "copyToOtherPane"
  | "moveToOtherPane"
  | "copyKey"
  | "presign"
  | "details"
  | "delete";

// The toolbar's names of its actions (also the buttons' data-action).
export type ToolbarAction = "upload" | "download" | "refresh" | "copy" | "move" | "delete";

export type ObjectActionId = ObjectCommand | "upload" | "refresh";

// What the toolbar knows when it draws an action.
export interface ActionInputs {
  selected: number;
  copyReason?: string | null;
  moveReason?: string | null;
  deleteBusyReason?: string | null;
  uploadShortcut: string;
  deleteShortcut: string;
}

export interface ActionView {
  label: string;
  // Not focusable, cannot act.
  disabled: boolean;
  // Focusable, explains itself, cannot act.
  reason: string | null;
  tooltip: string;
  danger?: boolean;
  shortcut?: string;
}

// Why menu items cannot act, as the pane's owner knows it.
export interface MenuReasons {
  copyReason?: string | null;
  moveReason?: string | null;
  deleteBusyReason?: string | null;
}

type MenuKeys = Pick<KeyConventions, "deleteLabel" | "deleteKeys">;

interface MenuContext {
  targets: readonly ListingRow[];
  reasons: MenuReasons;
  keys: MenuKeys;
  // Set when a target is a deleted row: nothing but the details can act on it.
  deleted: string | null;
}

interface ToolbarPlace {
  id: ToolbarAction;
  // Shown only in split view.
  splitOnly?: boolean;
  view: (inputs: ActionInputs) => ActionView;
  // The keys named on the button (aria-keyshortcuts).
  keyshortcuts?: (deleteKeys: string) => string;
}

export interface ObjectActionDef {
  id: ObjectActionId;
  toolbar?: ToolbarPlace;
  menu?: (context: MenuContext) => MenuItem;
  // The window key that runs the action on the active pane.
  windowKey?: KeyBinding;
}

export const NOTHING_TO_DOWNLOAD = "Select a file or a folder to download it.";
export const DELETED_REASON =
  "This object is deleted — a delete marker is hiding it, so there is nothing to act on. Open it to restore it.";

function menuItem(id: ObjectCommand, label: string, disabledHint: string | null, extra: Partial<MenuItem> = {}): MenuItem {
  const out: MenuItem = { id, label, enabled: disabledHint === null, ...extra };
  if (disabledHint !== null) out.hint = disabledHint;
  return out;
}

const many = (n: number) => n > 1;

// Copy and move to the other pane: the same entry but for the verb, the key and the reason.
function toOtherPane(op: "copy" | "move"): ObjectActionDef {
  const id = op === "copy" ? "copyToOtherPane" : "moveToOtherPane";
  const key = op === "copy" ? "F5" : "F6";
  const Verb = op === "copy" ? "Copy" : "Move";
  const reasonOf = (r: MenuReasons) => (op === "copy" ? r.copyReason : r.moveReason) ?? null;
  return {
    id,
    windowKey: { key, bare: true },
    toolbar: {
      id: op,
      splitOnly: true,
      keyshortcuts: () => key,
      view: (inputs) => ({
        label: many(inputs.selected) ? `${Verb} ${formatCount(inputs.selected)} to other pane…` : `${Verb} to other pane…`,
        disabled: inputs.selected === 0,
        reason: inputs.selected === 0 ? null : reasonOf(inputs),
        tooltip: `${Verb} the selection to the other pane (${key})`,
        shortcut: key,
      }),
    },
    menu: ({ targets, deleted, reasons }) =>
      menuItem(
        id,
        many(targets.length) ? `${Verb} ${targets.length} items to other pane…` : `${Verb} to other pane…`,
        deleted ?? reasonOf(reasons),
        { shortcut: key, keyshortcuts: key },
      ),
  };
}

export const OBJECT_ACTIONS: readonly ObjectActionDef[] = [
  {
    id: "upload",
    windowKey: { key: "u", primary: true },
    toolbar: {
      id: "upload",
      view: (inputs) => ({
        label: "Upload…",
        disabled: false,
        reason: null,
        tooltip: `Upload into this folder (${inputs.uploadShortcut} for files)`,
      }),
    },
  },
  {
    id: "download",
    toolbar: {
      id: "download",
      view: ({ selected: n }) => ({
        label: many(n) ? `Download ${formatCount(n)}…` : "Download…",
        disabled: false,
        reason: n === 0 ? NOTHING_TO_DOWNLOAD : null,
        tooltip: "Download the selection to a folder on this computer",
      }),
    },
    menu: ({ targets, deleted }) =>
      menuItem("download", many(targets.length) ? `Download ${targets.length} items…` : "Download…", deleted),
  },
  {
    id: "refresh",
    toolbar: {
      id: "refresh",
      view: () => ({ label: "Refresh", disabled: false, reason: null, tooltip: "List this folder again" }),
    },
  },
  toOtherPane("copy"),
  toOtherPane("move"),
  {
    id: "copyKey",
    menu: ({ targets }) => menuItem("copyKey", many(targets.length) ? `Copy ${targets.length} keys` : "Copy key", null),
  },
  {
    id: "presign",
    menu: ({ targets, deleted }) =>
      deleted !== null
        ? menuItem("presign", "Create shareable link…", deleted)
        : { id: "presign", label: "Create shareable link…", enabled: targets.length === 1 && targets[0]?.kind === "object" },
  },
  {
    id: "details",
    menu: ({ targets }) => ({ id: "details", label: "Show details", enabled: targets.length === 1 }),
  },
  {
    id: "delete",
    toolbar: {
      id: "delete",
      keyshortcuts: (deleteKeys) => deleteKeys,
      view: ({ selected: n, deleteBusyReason, deleteShortcut }) => {
        const busy = deleteBusyReason ?? null;
        return {
          label: many(n) ? `Delete ${formatCount(n)}…` : "Delete…",
          disabled: n === 0 || busy !== null,
          reason: null,
          tooltip: busy ?? `Delete the selection (${deleteShortcut})`,
          danger: true,
          shortcut: deleteShortcut,
        };
      },
    },
    menu: ({ targets, deleted, reasons, keys }) =>
      menuItem("delete", many(targets.length) ? `Delete ${targets.length} items…` : "Delete…", deleted ?? reasons.deleteBusyReason ?? null, {
        danger: true,
        shortcut: keys.deleteLabel,
        keyshortcuts: keys.deleteKeys,
      }),
  },
];

const BY_TOOLBAR = new Map(OBJECT_ACTIONS.flatMap((a) => (a.toolbar ? [[a.toolbar.id, a] as const] : [])));

function toolbarPlace(action: ToolbarAction): ToolbarPlace {
  const place = BY_TOOLBAR.get(action)?.toolbar;
  if (!place) throw new Error(`no toolbar action ${action}`);
  return place;
}

// The toolbar's actions in their order (those that need the other pane only in split view).
export function toolbarActions(split: boolean): ToolbarAction[] {
  return OBJECT_ACTIONS.flatMap((a) => (a.toolbar && (split || !a.toolbar.splitOnly) ? [a.toolbar.id] : []));
}

// The action a toolbar button runs.
export function toolbarActionId(action: ToolbarAction): ObjectActionId {
  return BY_TOOLBAR.get(action)!.id;
}

export function actionView(action: ToolbarAction, inputs: ActionInputs): ActionView {
  return toolbarPlace(action).view(inputs);
}

export function toolbarKeyshortcuts(action: ToolbarAction, deleteKeys: string): string | undefined {
  return toolbarPlace(action).keyshortcuts?.(deleteKeys);
}

export function objectMenuItems(targets: readonly ListingRow[], reasons: MenuReasons, keys: MenuKeys): MenuItem[] {
  const context: MenuContext = {
    targets,
    reasons,
    keys,
    deleted: targets.some((t) => t.kind === "deleted") ? DELETED_REASON : null,
  };
  return OBJECT_ACTIONS.flatMap((a) => (a.menu ? [a.menu(context)] : []));
}
