/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import { availableParallelism } from "node:os";
import path from "node:path";
import { defineConfig, type Plugin } from "vite";

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const testsDir = path.resolve(uiDir, "../tests");

// The unit tests live in tests/unit/ui, outside this folder; their bare imports (react, the
// testing library) resolve from this folder's node_modules as if the test sat here.
function resolveTestImportsFromUi(): Plugin {
  return {
    name: "qv-resolve-test-imports",
    enforce: "pre",
    async resolveId(id, importer, options) {
      if (!importer || !importer.startsWith(testsDir)) return null;
      if (id.startsWith(".") || id.startsWith("/") || id.startsWith("\0")) return null;
      return this.resolve(id, path.join(uiDir, "index.html"), { ...options, skipSelf: true });
    },
  };
}

// The script the first view needs and one style sheet, with fixed names (index-<hash>.js|css),
// are what index.html loads; the parts left out of the first view (see components/lazyPart)
// are chunks it imports later (<name>-<hash>.js); scripts/prerender.mjs then adds the drawn
// shell and the boot script (boot-<hash>.js) to index.html. The program embeds all of ui/dist
// as a table and serves the chunks from the page's own origin, which its policy's script-src
// 'self' admits. The page is served under a policy without 'unsafe-inline', so nothing may be
// inlined.
export default defineConfig({
  base: "/",
  plugins: [resolveTestImportsFromUi()],
  // The development server a development build of the program loads its page from
  // (QV_DEV_PAGE=1, see the README): that origin and port are the ones the program admits.
  server: { host: "localhost", port: 1420, strictPort: true, fs: { allow: [".."] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    target: "es2022",
    rolldownOptions: {
      // React Query marks its modules "use client"; a single-bundle page has no use for it.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/index-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/index-[hash:8][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    root: uiDir,
    include: ["../tests/unit/ui/**/*.test.{ts,tsx}"],
    setupFiles: ["../tests/unit/ui/setup.ts"],
    // Each test file runs in a fresh VM context of its own (its own jsdom window and module graph)
    // inside a worker process that has imported jsdom once. With a process per file, as the
    // default pool does, every file paid for importing and starting jsdom again: on a busy
    // machine that was most of the run, and a process's start took over the minute Vitest allows
    // it. Half as many workers as cores, so that the files beside them (and the other tests ctest
    // runs at the same time) get the rest; tests/unit/ui/CMakeLists.txt tells ctest that count.
    pool: "vmForks",
    maxWorkers: Math.max(1, Math.floor(availableParallelism() / 2)),
    // A test's own waits (setup.ts) come well inside this; it bounds one that hangs. Role queries
    // over the whole page are slow in jsdom on a busy machine.
    testTimeout: 120_000,
  },
});
