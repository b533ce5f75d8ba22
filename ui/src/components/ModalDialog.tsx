// The frame of every dialog: a scrim over the window, a titled panel that keeps keyboard focus
// inside while open, Escape to close when allowed, and focus given back on close.

import { useEffect, useId, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { focusableIn, isDisabled, isDisplayed } from "./focus";

export interface ModalDialogProps {
  title: string;
  description?: string;
  children?: ReactNode;
  footer?: ReactNode;
  width?: "wide";
  closable?: boolean;
  onClose: () => void;
  className?: string;
  testId?: string;
}

function keepFocusInside(root: HTMLElement): void {
  const active = document.activeElement;
  if (!active || active === document.body || !root.contains(active) || isDisabled(active)) {
    root.focus();
  }
}

export function ModalDialog({
  title,
  description,
  children,
  footer,
  width,
  closable = true,
  onClose,
  className,
  testId,
}: ModalDialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();

  // Opening: remember where focus was, then place it inside. Closing: give it back.
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = panel.current;
    if (root) {
      const target =
        root.querySelector<HTMLElement>("[data-autofocus]") ?? focusableIn(root)[0] ?? root;
      target.focus();
    }
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);

  // After every update: focus that left the panel, or sits on an element that became disabled,
  // goes to the panel itself. Content below the frame updates on its own, so changes inside the
  // panel are watched as well as renders of the frame.
  useEffect(() => {
    const root = panel.current;
    if (root) keepFocusInside(root);
  });
  useEffect(() => {
    const root = panel.current;
    if (!root) return;
    const observer = new MutationObserver(() => keepFocusInside(root));
    observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden"] });
    return () => observer.disconnect();
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const root = panel.current;
    if (!root) return;
    if (event.key === "Escape") {
      event.stopPropagation();
      event.nativeEvent.stopImmediatePropagation();
      if (closable) onClose();
      return;
    }
    if (event.key !== "Tab") return;
    const items = focusableIn(root).filter(isDisplayed);
    const active = document.activeElement;
    if (items.length === 0) {
      event.preventDefault();
      root.focus();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const inside = active instanceof Node && root.contains(active);
    if (event.shiftKey) {
      if (active === first || !inside || active === root) {
        event.preventDefault();
        last.focus();
      }
    } else if (active === last || !inside) {
      event.preventDefault();
      first.focus();
    }
  };

  const classes = ["dialog", width === "wide" ? "dialog--wide" : "", className ?? ""].filter(Boolean).join(" ");
  return (
    <div className="scrim" role="presentation" onKeyDown={onKeyDown}>
      <div
        ref={panel}
        className={classes}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        data-testid={testId}
      >
        <h2 id={titleId} className="dialog__title">
          {title}
        </h2>
        <div className="dialog__body">
          {description ? (
            <p id={descriptionId} className="dialog__description">
              {description}
            </p>
          ) : null}
          {children}
        </div>
        {footer ? <div className="dialog__actions">{footer}</div> : null}
      </div>
    </div>
  );
}
