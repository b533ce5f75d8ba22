// Small decoders that turn the backend's JSON into typed values at the edge. A decoder throws
// DecodeError naming the path of the first value that does not fit.

export class DecodeError extends Error {
  constructor(
    readonly path: string,
    expected: string,
  ) {
    super(`${path || "value"}: expected ${expected}`);
    this.name = "DecodeError";
  }
}

export type Decoder<T> = (value: unknown, path: string) => T;

export function decodeWith<T>(decoder: Decoder<T>, value: unknown): T {
  return decoder(value, "");
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export const str: Decoder<string> = (v, p) => {
  if (typeof v !== "string") throw new DecodeError(p, "text");
  return v;
};

export const num: Decoder<number> = (v, p) => {
  if (typeof v !== "number" || !Number.isFinite(v)) throw new DecodeError(p, "a number");
  return v;
};

export const bool: Decoder<boolean> = (v, p) => {
  if (typeof v !== "boolean") throw new DecodeError(p, "true or false");
  return v;
};

export const unknownValue: Decoder<unknown> = (v) => v;

export const nothing: Decoder<null> = () => null;

export function nullable<T>(d: Decoder<T>): Decoder<T | null> {
  return (v, p) => (v === null || v === undefined ? null : d(v, p));
}

export function literal<const L extends string>(...values: readonly L[]): Decoder<L> {
  return (v, p) => {
    if (typeof v !== "string" || !(values as readonly string[]).includes(v)) {
      throw new DecodeError(p, values.map((x) => `"${x}"`).join(" or "));
    }
    return v as L;
  };
}

export function array<T>(d: Decoder<T>): Decoder<T[]> {
  return (v, p) => {
    if (!Array.isArray(v)) throw new DecodeError(p, "a list");
    return v.map((item, i) => d(item, `${p}[${i}]`));
  };
}

type Fields<T> = { [K in keyof T]: Decoder<T[K]> };

// A record with exactly the listed fields (others are ignored). A field whose decoder accepts
// null may be absent.
export function record<T>(fields: Fields<T>): Decoder<T> {
  return (v, p) => {
    if (!isRecord(v)) throw new DecodeError(p, "an object");
    const out: Partial<T> = {};
    for (const key of Object.keys(fields) as (keyof T & string)[]) {
      out[key] = fields[key](v[key], p ? `${p}.${key}` : key);
    }
    return out as T;
  };
}

// A record tagged by one field; each variant decoder sees the whole object.
export function tagged<T>(tag: string, variants: Record<string, Decoder<T>>): Decoder<T> {
  return (v, p) => {
    if (!isRecord(v)) throw new DecodeError(p, "an object");
    const t = v[tag];
    if (typeof t !== "string" || !Object.hasOwn(variants, t)) {
      throw new DecodeError(p ? `${p}.${tag}` : tag, Object.keys(variants).join(", "));
    }
    return variants[t]!(v, p);
  };
}
