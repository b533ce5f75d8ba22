// The accessible drop-down and context menu, and the button that opens one.

import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type RefObject,
} from "react";
import { Icon } from "./Icon";

export interface MenuItem {
  id: string;
  label: string;
  enabled: boolean;
  checked?: boolean;
  danger?: boolean;
  hint?: string;
  shortcut?: string;
  keyshortcuts?: string;
}

export interface MenuProps {
  label: string;
  items: readonly MenuItem[];
  checkableRole?: "menuitemcheckbox" | "menuitemradio";
  className?: string;
  // Position classes or custom properties set by the owner (never inline style text).
  positionClassName?: string;
  anchor?: RefObject<HTMLElement | null>;
  onSelect: (id: string) => void;
  onClose: () => void;
  id?: string;
}

export function Menu({
  label,
  items,
  checkableRole = "menuitemcheckbox",
  className,
  positionClassName,
  anchor,
  onSelect,
  onClose,
  id,
}: MenuProps) {
  const list = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  const enabledButtons = () =>
    Array.from(list.current?.querySelectorAll<HTMLButtonElement>("button[role^=menuitem]:not([disabled])") ?? []);

  useLayoutEffect(() => {
    const first = enabledButtons()[0];
    (first ?? list.current)?.focus();
  }, []);

  // Outside presses are seen before other handlers (capture), so a press on another control
  // closes the menu first. The anchor is exempt: its own click toggles the menu.
  useEffect(() => {
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (!target) return;
      if (list.current?.contains(target)) return;
      if (anchor?.current?.contains(target)) return;
      closeRef.current();
    };
    const onBlur = () => closeRef.current();
    const onResize = () => closeRef.current();
    document.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("blur", onBlur);
    window.addEventListener("resize", onResize);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("resize", onResize);
    };
  }, [anchor]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key === "Tab") {
      onClose();
      return;
    }
    if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) return;
    const buttons = enabledButtons();
    if (buttons.length === 0) return;
    event.preventDefault();
    const current = buttons.indexOf(document.activeElement as HTMLButtonElement);
    let next: number;
    if (event.key === "Home") next = 0;
    else if (event.key === "End") next = buttons.length - 1;
    else if (event.key === "ArrowDown") next = current < 0 ? 0 : (current + 1) % buttons.length;
    else next = current < 0 ? buttons.length - 1 : (current - 1 + buttons.length) % buttons.length;
    buttons[next]!.focus();
  };

  const classes = ["menu", className ?? "", positionClassName ?? ""].filter(Boolean).join(" ");
  return (
    <div ref={list} id={id} className={classes} role="menu" aria-label={label} tabIndex={-1} onKeyDown={onKeyDown}>
      {items.map((item) => {
        const checkable = item.checked !== undefined;
        return (
          <button
            key={item.id}
            type="button"
            className={item.danger ? "menu__item menu__item--danger" : "menu__item"}
            role={checkable ? checkableRole : "menuitem"}
            aria-checked={checkable ? item.checked : undefined}
            disabled={!item.enabled}
            title={item.hint}
            aria-keyshortcuts={item.keyshortcuts ?? item.shortcut}
            tabIndex={-1}
            onClick={() => onSelect(item.id)}
          >
            {checkable ? (
              <span className="menu__tick">{item.checked ? <Icon name="checked" size="sm" /> : null}</span>
            ) : null}
            <span className="menu__label">{item.label}</span>
            {item.shortcut ? (
              <span className="menu__shortcut" aria-hidden="true">
                {item.shortcut}
              </span>
            ) : null}
          </button>
        );
      })}
    </div>
  );
}

export interface MenuButtonProps {
  label: string;
  menuLabel: string;
  items: readonly MenuItem[];
  className?: string;
  tooltip?: string;
  keyHint?: string;
  onOpenChange?: (open: boolean) => void;
  onSelect: (id: string) => void;
  // Icon-only buttons show this instead of the visible label.
  icon?: Parameters<typeof Icon>[0]["name"];
  iconOnly?: boolean;
  describedBy?: string;
  checkableRole?: "menuitemcheckbox" | "menuitemradio";
  menuClassName?: string;
  testId?: string;
}

// A button that opens a menu anchored below it; selecting an item closes the menu, returns
// focus to the button and then reports the choice.
export function MenuButton({
  label,
  menuLabel,
  items,
  className = "btn btn--quiet",
  tooltip,
  keyHint,
  onOpenChange,
  onSelect,
  icon,
  iconOnly,
  describedBy,
  checkableRole,
  menuClassName,
  testId,
}: MenuButtonProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menuId = useId();

  const setOpenState = useCallback(
    (next: boolean) => {
      setOpen(next);
      onOpenChange?.(next);
    },
    [onOpenChange],
  );
  const close = useCallback(() => {
    setOpenState(false);
    button.current?.focus();
  }, [setOpenState]);

  return (
    <span className="menu-button">
      <button
        ref={button}
        type="button"
        className={className}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label={iconOnly ? label : undefined}
        aria-describedby={describedBy}
        aria-keyshortcuts={keyHint}
        // Open, the menu says what the button does: a tooltip left standing would cover its first item.
        title={open ? undefined : tooltip}
        data-testid={testId}
        onClick={() => setOpenState(!open)}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown" && !open) {
            event.preventDefault();
            setOpenState(true);
          }
        }}
      >
        {icon ? <Icon name={icon} /> : null}
        {iconOnly ? null : <span>{label}</span>}
        <Icon name="disclosure-expanded" size="sm" />
      </button>
      {open ? (
        <Menu
          id={menuId}
          label={menuLabel}
          items={items}
          checkableRole={checkableRole}
          className={menuClassName ?? "menu--anchored"}
          anchor={button}
          onClose={close}
          onSelect={(id) => {
            close();
            onSelect(id);
          }}
        />
      ) : null}
    </span>
  );
}
