import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// Only src/ipc reaches the carrier of IPC frames: every other module goes through the command
// wrappers (ipc/commands, ipc/queries, useCommands), so a view can never send a raw frame or
// install a second receiver. This walks the page's sources and resolves each import.
const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../../ui/src");
const ipcDir = path.join(srcDir, "ipc");
const transport = path.join(ipcDir, "transport");

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(e.name) ? [p] : [];
  });
}

// Every module specifier of a file: static imports and re-exports, and dynamic import().
export function specifiers(text: string): string[] {
  const found: string[] = [];
  const re = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)["']([^"']+)["']/g;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) found.push(m[1]);
  return found;
}

function reachesTransport(file: string, spec: string): boolean {
  if (!spec.startsWith(".")) return false;
  const target = path.resolve(path.dirname(file), spec).replace(/\.(ts|tsx|js)$/, "");
  return target === transport;
}

describe("the page's import rule", () => {
  it("reads every form of import", () => {
    expect(
      specifiers(`import { a } from "./x";\nexport { b } from '../y';\nimport "./z.css";\nconst m = import("./w");`),
    ).toEqual(["./x", "../y", "./z.css", "./w"]);
  });

  it("lets no module outside src/ipc import the transport", () => {
    const offenders = sources(srcDir)
      .filter((f) => !f.startsWith(ipcDir + path.sep))
      .flatMap((f) =>
        specifiers(readFileSync(f, "utf8"))
          .filter((s) => reachesTransport(f, s))
          .map(() => path.relative(srcDir, f)),
      );
    expect(offenders).toEqual([]);
  });
});
