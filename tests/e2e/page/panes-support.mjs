// Helpers of the panes' end-to-end test: a small S3 client over fetch that signs requests with
// SigV4 (path-style addressing, unsigned payloads), and the test host started on a fresh data
// directory.

import { createHash, createHmac } from "node:crypto";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const sha256 = (data) => createHash("sha256").update(data).digest("hex");
const hmac = (key, data) => createHmac("sha256", key).update(data).digest();

// RFC 3986 encoding as SigV4 wants it; "/" kept in paths.
function encode(text, keepSlash) {
  return encodeURIComponent(text)
    .replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase())
    .replace(/%2F/g, keepSlash ? "/" : "%2F");
}

export function s3Client(server) {
  const endpoint = new URL(server.endpoint);
  const region = server.region;
  async function request(method, bucket, key = "", { query = {}, body, headers = {} } = {}) {
    const pathPart = "/" + encode(bucket, false) + (key ? "/" + encode(key, true) : "");
    const qs = Object.keys(query)
      .sort()
      .map((k) => `${encode(k, false)}=${encode(query[k], false)}`)
      .join("&");
    const now = new Date();
    const amzDate = now.toISOString().replace(/[-:]/g, "").replace(/\.\d{3}/, "");
    const day = amzDate.slice(0, 8);
    const all = { ...headers, host: endpoint.host, "x-amz-date": amzDate, "x-amz-content-sha256": "UNSIGNED-PAYLOAD" };
    const names = Object.keys(all).map((h) => h.toLowerCase()).sort();
    const lower = Object.fromEntries(Object.entries(all).map(([k, v]) => [k.toLowerCase(), String(v).trim()]));
    const canonical = [method, pathPart, qs, names.map((n) => `${n}:${lower[n]}\n`).join(""), names.join(";"), "UNSIGNED-PAYLOAD"].join("\n");
    const scope = `${day}/${region}/s3/aws4_request`;
    const toSign = ["AWS4-HMAC-SHA256", amzDate, scope, sha256(canonical)].join("\n");
    let k = hmac("AWS4" + server.secret_key, day);
    for (const part of [region, "s3", "aws4_request"]) k = hmac(k, part);
    const signature = createHmac("sha256", k).update(toSign).digest("hex");
    const { host: _host, ...sent } = all;
    sent.Authorization = `AWS4-HMAC-SHA256 Credential=${server.access_key}/${scope}, SignedHeaders=${names.join(";")}, Signature=${signature}`;
    const url = `${endpoint.origin}${pathPart}${qs ? "?" + qs : ""}`;
    // A server that stops answering fails the call with its address, not the whole test by its
    // time bound.
    const res = await fetch(url, { method, headers: sent, body, signal: AbortSignal.timeout(120_000) }).catch((e) => {
      throw new Error(`${method} ${url}: ${e.name === "TimeoutError" ? "no answer in two minutes" : e.message}`);
    });
    const text = await res.text();
    if (res.status >= 300) throw new Error(`${method} ${url}: ${res.status} ${text.slice(0, 300)}`);
    return { status: res.status, text, headers: res.headers };
  }
  return {
    createBucket: (bucket) => request("PUT", bucket),
    putObject: (bucket, key, body = "x") => request("PUT", bucket, key, { body }),
    headObject: (bucket, key) => request("HEAD", bucket, key),
    getObject: async (bucket, key) => (await request("GET", bucket, key)).text,
    listKeys: async (bucket) => {
      const { text } = await request("GET", bucket, "", { query: { "list-type": "2" } });
      return [...text.matchAll(/<Key>([^<]*)<\/Key>/g)].map((m) => m[1]);
    },
    enableVersioning: (bucket) =>
      request("PUT", bucket, "", {
        query: { versioning: "" },
        body: '<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>Enabled</Status></VersioningConfiguration>',
      }),
    // Many objects at once, `concurrency` requests in flight.
    async putMany(bucket, keys, concurrency = 32) {
      let next = 0;
      const worker = async () => {
        while (next < keys.length) {
          const key = keys[next++];
          await request("PUT", bucket, key, { body: "" });
        }
      };
      await Promise.all(Array.from({ length: concurrency }, worker));
    },
  };
}

// Resolves with `pick(match)` once the child's standard output matches `pattern`; fails when the
// child ends first, or has said nothing that matches after two minutes (only a bound for one that
// hangs: a sanitized host can take long to start on a busy machine). The bound is dropped once
// the child has answered, so that it does not hold the test's process open after its tests.
export function announced(child, pattern, pick, { name, silent }) {
  return new Promise((resolve, reject) => {
    let out = "";
    const bound = setTimeout(() => reject(new Error(silent)), 120_000);
    const settle = (f) => (value) => {
      clearTimeout(bound);
      f(value);
    };
    const ok = settle(resolve);
    const fail = settle(reject);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = pattern.exec(out);
      if (m) ok(pick(m));
    });
    child.on("error", fail);
    child.on("exit", (code) => fail(new Error(`${name} ended early (${code})`)));
  });
}

// The test host's address line.
export const hostAddress = (host, pattern, pick) =>
  announced(host, pattern, pick, { name: "the test host", silent: "the test host did not announce its address" });

// Starts the test host serving `dist` on a fresh data directory; resolves with its page
// address and a stop function.
export async function startHost(binary, dist, { timeout = 280 } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "qv-panes-e2e-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    GSETTINGS_BACKEND: "memory",
    ASAN_OPTIONS: "detect_leaks=0",
  };
  // The account under test names its endpoint itself; nothing may come from the environment.
  for (const k of Object.keys(env)) if (k.startsWith("AWS_")) delete env[k];
  for (const dir of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME]) mkdirSync(dir, { recursive: true });
  const host = spawn(binary, ["--assets", dist, "--timeout", String(timeout)], { env, stdio: ["pipe", "pipe", "inherit"] });
  const line = await hostAddress(host, /QV_TEST_HOST .*ws=(\S+) page=(\S+)/, (m) => ({ ws: m[1], page: m[2] }));
  const stop = async () => {
    if (host.exitCode === null) {
      host.stdin.end();
      await new Promise((r) => {
        const t = setTimeout(() => {
          host.kill("SIGTERM");
          r();
        }, 5000);
        host.on("exit", () => {
          clearTimeout(t);
          r();
        });
      });
    }
    rmSync(home, { recursive: true, force: true });
  };
  return { ...line, home, dataDir: path.join(env.XDG_DATA_HOME, "com.quorvane.objectbrowse"), stop };
}

// One call over the host's WebSocket (a session of its own) with the argument record as given;
// resolves with the host's answer frame, failed or not.
export async function hostInvoke(wsUrl, cmd, args) {
  const ws = new WebSocket(wsUrl);
  await new Promise((resolve, reject) => {
    ws.addEventListener("open", resolve, { once: true });
    ws.addEventListener("error", () => reject(new Error("the IPC socket did not open")), { once: true });
  });
  const answer = new Promise((resolve) => {
    ws.addEventListener("message", (e) => {
      const frame = JSON.parse(String(e.data));
      if (frame.type === "answer" && frame.id === 1) resolve(frame);
    });
  });
  ws.send(JSON.stringify({ type: "invoke", id: 1, cmd, args: JSON.stringify(args) }));
  const frame = await answer;
  ws.close();
  return frame;
}

// The same, resolving with the answer's value and failing with its error: the host's own
// commands take their arguments as the record itself.
export async function hostCommand(wsUrl, cmd, args) {
  const frame = await hostInvoke(wsUrl, cmd, args);
  if (!frame.ok) throw new Error(`${cmd}: ${JSON.stringify(frame.error)}`);
  return frame.value;
}

// One call of a backend command over the host's WebSocket (a session of its own).
export function hostCall(wsUrl, cmd, request) {
  return hostCommand(wsUrl, cmd, request === undefined ? {} : { request });
}

// The accounts_add request of an access-key account on a test server with its own endpoint.
export function accountRequest(name, server) {
  return {
    source: "AccessKey",
    displayName: name,
    region: "us-east-1",
    credentials: { accessKeyId: server.access_key, secretAccessKey: server.secret_key },
    endpoint: { url: server.endpoint + "/", forcePathStyle: true },
  };
}
