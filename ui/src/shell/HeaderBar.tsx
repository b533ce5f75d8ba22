import { useId, type RefObject } from "react";
import { AppMark, Icon } from "../components/Icon";
import { useKeys } from "../components/platform";
import { TOO_NARROW_TEXT } from "../panes/splitView";
import { ThemeMenu } from "./ThemeMenu";
import type { ThemePreference } from "./theme";

export interface HeaderBarProps {
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
  sidebarButton: RefObject<HTMLButtonElement | null>;
  splitOn: boolean;
  splitFits: boolean;
  onToggleSplit: () => void;
  splitButton: RefObject<HTMLButtonElement | null>;
  syncShown: boolean;
  onToggleSync: () => void;
  theme: ThemePreference;
  onTheme: (value: ThemePreference) => void;
  onSettings: () => void;
  settingsButton: RefObject<HTMLButtonElement | null>;
}

export function HeaderBar(props: HeaderBarProps) {
  const keys = useKeys();
  const narrowId = useId();
  const mod = keys.modifierLabel;
  const modKey = keys.modifierKey;
  return (
    <header className="titlebar">
      <button
        ref={props.sidebarButton}
        type="button"
        className="btn btn--quiet titlebar__button"
        aria-label="Sidebar"
        title={`Sidebar (${mod}+B)`}
        aria-keyshortcuts={`${modKey}+B`}
        aria-expanded={props.sidebarOpen}
        aria-controls="app-sidebar"
        onClick={props.onToggleSidebar}
      >
        <Icon name="sidebar" />
      </button>
      <h1 className="titlebar__name">
        <AppMark />
        <span>Quorvane</span>
      </h1>
      <span className="titlebar__spacer" />
      <button
        ref={props.splitButton}
        type="button"
        className="btn btn--quiet titlebar__button"
        aria-label="Split view"
        aria-pressed={props.splitOn}
        aria-disabled={props.splitFits ? undefined : "true"}
        aria-describedby={props.splitFits ? undefined : narrowId}
        title={props.splitFits ? `Split view (${mod}+\\)` : TOO_NARROW_TEXT}
        aria-keyshortcuts={`${modKey}+\\`}
        onClick={props.onToggleSplit}
      >
        <Icon name="split-view" />
      </button>
      {props.splitFits ? null : (
        <span id={narrowId} className="visually-hidden">
          {TOO_NARROW_TEXT}
        </span>
      )}
      <button
        type="button"
        className="btn btn--quiet titlebar__button"
        aria-label="Sync"
        title="Sync"
        aria-pressed={props.syncShown}
        onClick={props.onToggleSync}
      >
        <Icon name="sync" />
      </button>
      <ThemeMenu theme={props.theme} onChange={props.onTheme} />
      <button
        ref={props.settingsButton}
        type="button"
        className="btn btn--quiet titlebar__button"
        aria-label="Settings"
        title={`Settings (${mod}+,)`}
        aria-keyshortcuts={`${modKey}+,`}
        onClick={props.onSettings}
      >
        <Icon name="settings" />
      </button>
    </header>
  );
}
