export const FOCUSABLE_SELECTOR =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(container: Element): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR));
}

// An element counts as displayed when it has a layout box (or is the focused element).
export function isDisplayed(el: HTMLElement): boolean {
  if (el === document.activeElement) return true;
  if (el.closest("[hidden]")) return false;
  return el.getClientRects().length > 0 || el.offsetParent !== null;
}

export function isDisabled(el: Element): boolean {
  return (el as HTMLButtonElement).disabled === true;
}
