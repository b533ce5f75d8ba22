// Runs after `vite build`. Puts the shell's first view, rendered here from the page's own
// components (src/prerender.tsx), into dist/index.html, and adds the boot script
// (src/boot.ts) that index.html runs before its body. The window then draws the shell as soon
// as the HTML and the style sheet are in, while the page's script loads; that script replaces
// the drawn shell with its own first render. The drawn shell is inert: nothing in it can be
// clicked or focused before the page's script runs.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "vite";

process.env.NODE_ENV = "production";
const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const dist = path.join(uiDir, "dist");
// Inside ui/, so that the server build's imports of react resolve from ui/node_modules.
const work = path.join(uiDir, "node_modules", ".qv-prerender");
const configFile = path.join(uiDir, "vite.config.ts");

function onlyScript(dir) {
  const found = readdirSync(dir, { recursive: true }).filter((f) => String(f).endsWith(".js"));
  if (found.length !== 1) throw new Error(`prerender: expected one script in ${dir}, found ${found.length}`);
  return path.join(dir, String(found[0]));
}

function replaceOnce(text, from, to) {
  const at = text.indexOf(from);
  if (at < 0 || text.indexOf(from, at + 1) >= 0) throw new Error(`prerender: index.html must hold ${from} once`);
  return text.slice(0, at) + to + text.slice(at + from.length);
}

// One more Vite build of the page's sources with this project's configuration.
const buildWith = (options) => build({ root: uiDir, configFile, logLevel: "warn", build: { emptyOutDir: true, ...options } });

const ssrDir = path.join(work, "ssr");
await buildWith({
  ssr: "src/prerender.tsx",
  outDir: ssrDir,
  rolldownOptions: { output: { entryFileNames: "prerender.js", chunkFileNames: "chunks/[name].js" } },
});
const bootDir = path.join(work, "boot");
await buildWith({
  outDir: bootDir,
  lib: { entry: "src/boot.ts", formats: ["iife"], name: "qvBoot", fileName: () => "boot.js" },
});

const { renderShell } = await import(pathToFileURL(path.join(ssrDir, "prerender.js")).href);
const shell = renderShell();
const boot = readFileSync(onlyScript(bootDir));
const bootName = `assets/boot-${createHash("sha256").update(boot).digest("base64url").slice(0, 8)}.js`;
writeFileSync(path.join(dist, bootName), boot);

const indexPath = path.join(dist, "index.html");
let html = readFileSync(indexPath, "utf8");
html = replaceOnce(html, "</title>", `</title>\n    <script src="/${bootName}"></script>`);
html = replaceOnce(html, '<div id="root"></div>', `<div id="root"><div class="prerendered" inert>${shell}</div></div>`);
writeFileSync(indexPath, html);
console.log(`prerender: ${shell.length} bytes of shell, ${boot.length} bytes of boot script (${bootName})`);
