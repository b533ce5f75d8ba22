// Display safety for outside text (object keys, bucket and account names, error fields): hidden
// and direction-changing characters are shown as \uXXXX escapes, long texts are cut in the
// middle. Lengths are UTF-16 code units.

export const DEFAULT_DISPLAY_LENGTH = 300;

const HIDDEN_RANGES: readonly (readonly [number, number])[] = [
  [0x0000, 0x001f],
  [0x007f, 0x009f],
  [0x00ad, 0x00ad],
  [0x061c, 0x061c],
  [0x180e, 0x180e],
  [0x200b, 0x200f],
  [0x2028, 0x2029],
  [0x202a, 0x202e],
  [0x2060, 0x2064],
  [0x2066, 0x2069],
  [0xfeff, 0xfeff],
  [0xfff9, 0xfffb],
];

function isHidden(code: number): boolean {
  for (const [low, high] of HIDDEN_RANGES) if (code >= low && code <= high) return true;
  return false;
}

function escapeOne(code: number): string {
  return "\\u" + code.toString(16).toUpperCase().padStart(4, "0");
}

// Every hidden character is in the Basic Multilingual Plane, so scanning code units is exact.
function escapeWith(text: string, keep: (code: number) => boolean): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    out += isHidden(code) && !keep(code) ? escapeOne(code) : text[i];
  }
  return out;
}

export function hasHiddenCharacters(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (isHidden(text.charCodeAt(i))) return true;
  return false;
}

export function escapeHidden(text: string): string {
  return escapeWith(text, () => false);
}

// The multi-line form keeps tabs and line feeds.
export function escapeHiddenKeepingLines(text: string): string {
  return escapeWith(text, (code) => code === 0x09 || code === 0x0a);
}

export function truncateMiddle(text: string, maximum: number): string {
  if (text.length <= maximum) return text;
  const head = Math.ceil((maximum - 1) / 2);
  const tail = Math.floor((maximum - 1) / 2);
  return text.slice(0, head) + "…" + (tail > 0 ? text.slice(text.length - tail) : "");
}

export function displayText(text: string, maximum: number = DEFAULT_DISPLAY_LENGTH): string {
  return truncateMiddle(escapeHidden(text), maximum);
}
