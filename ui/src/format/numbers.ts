// Size, date, duration and count formats. Unusable numbers become "—" or no text.

const DASH = "—";
const UNITS = ["B", "kB", "MB", "GB", "TB", "PB"] as const;

export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return DASH;
  if (bytes < 1000) return `${Math.trunc(bytes)} B`;
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const shown = value < 10 ? value.toFixed(1) : value.toFixed(0);
  return `${shown} ${UNITS[unit]}`;
}

// Made on first use: building a date format is slow in WebKit (about 40 ms, its pattern
// generator), and the first view shows no dates.
let dateTimeFormat: Intl.DateTimeFormat | null = null;

export function formatDateTime(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return DASH;
  dateTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "short",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
  return dateTimeFormat.format(new Date(ms));
}

export function isExpired(expiresAt: number | null | undefined, now: number): boolean {
  return typeof expiresAt === "number" && Number.isFinite(expiresAt) && expiresAt <= now;
}

export function formatExpiry(expiresAt: number | null | undefined, now: number): string {
  if (typeof expiresAt !== "number" || !Number.isFinite(expiresAt)) return "";
  if (expiresAt <= now) return "expired";
  const minutes = Math.floor((expiresAt - now) / 60_000);
  if (minutes < 1) return "expires in <1 min";
  if (minutes < 60) return `expires in ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `expires in ${hours} h`;
  return `expires in ${Math.floor(hours / 24)} d`;
}

export function formatRate(bytesPerSecond: number | null | undefined): string {
  if (typeof bytesPerSecond !== "number" || !Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return DASH;
  return `${formatBytes(bytesPerSecond)}/s`;
}

export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return DASH;
  const t = Math.round(seconds);
  if (t < 60) return `${Math.max(1, t)}s`;
  if (t < 3600) return `${Math.floor(t / 60)}m ${t % 60}s`;
  if (t < 86400) return `${Math.floor(t / 3600)}h ${Math.floor((t % 3600) / 60)}m`;
  return `${Math.floor(t / 86400)}d ${Math.floor((t % 86400) / 3600)}h`;
}

export function formatProgress(done: number, total: number | null | undefined): string {
  if (total === null || total === undefined) return formatBytes(done);
  return `${formatBytes(done)} of ${formatBytes(total)}`;
}

export function percentOf(fraction: number | null | undefined): number | undefined {
  if (typeof fraction !== "number" || !Number.isFinite(fraction)) return undefined;
  return Math.round(Math.min(1, Math.max(0, fraction)) * 100);
}

// Made on first use too: a number format costs WebKit about 25 ms to build, and the first
// view counts nothing.
let countFormat: Intl.NumberFormat | null = null;

export function formatCount(count: number): string {
  countFormat ??= new Intl.NumberFormat();
  return countFormat.format(count);
}

export function countOf(count: number, noun = "item"): string {
  return `${formatCount(count)} ${noun}${count === 1 ? "" : "s"}`;
}
