// Accounts against the real backend in the test host and moto: an access-key account for a
// custom endpoint, its connection, a saved location, and the MFA prompt of an assumed role
// with an MFA device. Screenshots of each view go to the screenshots folder.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, PAGE_WAIT, screenshotDir, settled } from "./support.mjs";
import { hostAddress } from "./panes-support.mjs";
import { awsEnv, server, uniqueName } from "../../support/js/qvtest.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;
const skip = !hostBinary || !existsSync(hostBinary)
  ? "QV_TEST_HOST does not name the test host binary"
  : !serversDir
    ? "no test servers (registered without SERVERS moto)"
    : false;

async function startHost(dist, env) {
  const host = spawn(hostBinary, ["--assets", dist, "--timeout", "240"], { env, stdio: ["pipe", "pipe", "inherit"] });
  const pageUrl = await hostAddress(host, /QV_TEST_HOST .*page=(\S+)/, (m) => m[1]);
  return { host, pageUrl };
}

async function stopHost(host) {
  if (!host || host.exitCode !== null) return;
  host.stdin.end(); // the host stops when its standard input closes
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

// A stand-in for IAM Identity Center's OIDC and portal services: a device-code sign-in that
// stays pending until the test approves it, and two accounts with one role each.
async function startFakeSso() {
  const seen = [];
  let approved = false;
  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const srv = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    seen.push(`${req.method} ${url.pathname}`);
    req.resume();
    req.on("end", () => {
      const route = `${req.method} ${url.pathname}`;
      if (route === "POST /client/register") return json(res, 200, { clientId: "cid-e2e", clientSecret: "client-secret-e2e" });
      if (route === "POST /device_authorization")
        return json(res, 200, {
          deviceCode: "device-code-e2e",
          userCode: "QVEE-2EAB",
          verificationUri: "https://device.sso.example/",
          verificationUriComplete: "https://device.sso.example/?user_code=QVEE-2EAB",
          expiresIn: 600,
          interval: 1,
        });
      if (route === "POST /token") {
        if (!approved) return json(res, 400, { __type: "AuthorizationPendingException" });
        return json(res, 200, { accessToken: "portal-access-e2e", expiresIn: 3600, refreshToken: "refresh-e2e" });
      }
      if (route === "GET /assignment/accounts")
        return json(res, 200, {
          accountList: [
            { accountId: "111122223333", accountName: "Production" },
            { accountId: "444455556666", accountName: "Development" },
          ],
        });
      if (route === "GET /assignment/roles") {
        const account = url.searchParams.get("account_id");
        return json(res, 200, { roleList: [{ roleName: account === "111122223333" ? "ReadOnly" : "Developer", accountId: account }] });
      }
      return json(res, 404, { __type: "ResourceNotFoundException" });
    });
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return {
    endpoint: `http://127.0.0.1:${srv.address().port}`,
    seen,
    approve: () => {
      approved = true;
    },
    close: () => new Promise((r) => srv.close(r)),
  };
}

describe("accounts with the real backend and moto", { skip }, () => {
  let moto;
  let host;
  let chrome;
  let home;
  let pageUrl;
  let bucket;
  let sso;
  let opened;

  before(async () => {
    sso = await startFakeSso();
    moto = server("moto");
    bucket = uniqueName("accounts-e2e");
    // moto takes unsigned requests: make the bucket the location will point at.
    const made = await fetch(`${moto.endpoint}/${bucket}`, { method: "PUT" });
    assert.ok(made.ok, `creating ${bucket} in moto answered ${made.status}`);
    const dist = ensureBuilt();
    home = mkdtempSync(path.join(tmpdir(), "qv-accounts-e2e-"));
    const env = {
      ...process.env,
      ...awsEnv(moto),
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      AWS_CONFIG_FILE: path.join(home, "aws-config"),
      AWS_SHARED_CREDENTIALS_FILE: path.join(home, "aws-credentials"),
      GSETTINGS_BACKEND: "memory",
      ASAN_OPTIONS: "detect_leaks=0",
    };
    env.AWS_ENDPOINT_URL_SSO = sso.endpoint;
    env.AWS_ENDPOINT_URL_SSO_OIDC = sso.endpoint;
    // The sign-in opens the system browser with xdg-open: record the address instead.
    const bin = path.join(home, "bin");
    opened = path.join(home, "opened.txt");
    mkdirSync(bin);
    writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    chmodSync(path.join(bin, "xdg-open"), 0o755);
    env.PATH = `${bin}:${env.PATH ?? "/usr/bin:/bin"}`;
    delete env.AWS_PROFILE;
    delete env.AWS_SESSION_TOKEN;
    for (const dir of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME]) mkdirSync(dir, { recursive: true });
    ({ host, pageUrl } = await startHost(dist, env));
    chrome = await launchBrowser();
  });

  after(async () => {
    await chrome?.close();
    await stopHost(host);
    await sso?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  // The pane may start connecting a chosen account by itself at any moment, which turns the
  // sidebar's Connect into a disabled "Connecting…": press Connect whenever it can be pressed,
  // until `done` shows. A press that loses that race is given up after a while (the button has
  // turned to "Connecting…" and may never come back), and the loop waits again for one of the two.
  async function connectUntil(connect, done) {
    const deadline = Date.now() + PAGE_WAIT;
    const pressable = connect.and(connect.page().locator("button:enabled"));
    for (;;) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error("the account did not connect");
      await done
        .first()
        .or(pressable)
        .first()
        .waitFor({ timeout: left })
        .catch(() => assert.fail("the account did not connect, and Connect could not be pressed"));
      if ((await done.count()) > 0) return;
      await pressable.click({ timeout: 10_000 }).catch(() => {});
    }
  }

  test("add an access-key account for moto, connect, save a location, then meet the MFA prompt", async () => {
    const dir = screenshotDir();
    const { context, page, errors } = await openPageIn(chrome.browser, pageUrl, { width: 1280, height: 860 });
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByText(/^No accounts yet\. Add one/).waitFor();

    // Add the account through the dialog, by keyboard where the dialog offers it.
    await sidebar.getByRole("button", { name: "Add account" }).click();
    const dialog = page.getByRole("dialog", { name: "Add account" });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".field")?.querySelector("label")?.textContent), "Display name");
    // No shared profile on this host: the dialog moves on to Access key by itself.
    await dialog.locator('[role="tab"][aria-selected="true"]', { hasText: "Access key" }).waitFor();
    await dialog.getByRole("tab", { name: "Access key" }).focus();
    await page.keyboard.press("ArrowLeft");
    assert.equal(await dialog.getByRole("tab", { name: "Shared profile" }).getAttribute("aria-selected"), "true");
    await page.keyboard.press("ArrowRight");
    assert.equal(await dialog.getByRole("tab", { name: "Access key" }).getAttribute("aria-selected"), "true");
    await dialog.getByLabel("Display name").fill("Moto e2e");
    await dialog.getByLabel("Access key ID").fill(moto.access_key);
    await dialog.getByLabel("Secret access key").fill(moto.secret_key);
    await dialog.getByLabel("Region", { exact: true }).fill(moto.region);
    await dialog.getByText("Custom S3 endpoint").click();
    await dialog.getByLabel("Endpoint URL").fill(moto.endpoint);
    assert.equal(await dialog.getByLabel("Use path-style addressing").isChecked(), true);
    await settled(page);
    await page.screenshot({ path: path.join(dir, "accounts-add-dialog.png") });
    await dialog.getByRole("button", { name: "Add account" }).click();
    await dialog.waitFor({ state: "detached" });

    // The new account is selected; connect it.
    const accountButton = sidebar.getByRole("button", { name: /^Moto e2e/ });
    await accountButton.waitFor();
    assert.equal(await accountButton.getAttribute("aria-current"), "true");
    // The pane may connect a chosen account on its own; otherwise connect it here.
    const connect = sidebar.getByRole("button", { name: "Connect", exact: true });
    const connected = sidebar.locator(".accounts__item--actioned .badge--ok", { hasText: "Connected" });
    await connectUntil(connect, connected);
    await sidebar.getByRole("button", { name: "Reconnect", exact: true }).waitFor();
    await settled(page);
    await page.screenshot({ path: path.join(dir, "accounts-sidebar.png") });

    // Save a location by pasting an s3:// address.
    await sidebar.getByRole("button", { name: "Manage locations…" }).click();
    const editor = page.getByRole("dialog", { name: "Manage locations" });
    await editor.getByText("No locations on this account yet.").waitFor();
    await editor.getByRole("button", { name: "Add location" }).click();
    const form = page.getByRole("dialog", { name: "Add location" });
    await form.getByLabel("Bucket").fill(`s3://${bucket}/reports/2026`);
    assert.equal(await form.getByLabel("Bucket").inputValue(), bucket);
    assert.equal(await form.getByLabel("Folder (prefix)").inputValue(), "reports/2026/");
    await form.getByLabel("Region").fill(moto.region);
    await page.keyboard.press("Enter");
    await editor.waitFor();
    await editor.getByRole("status").filter({ hasText: "Location added." }).waitFor({ state: "attached" });
    await editor.getByText(`${bucket}/reports/2026`).waitFor();
    await settled(page);
    await page.screenshot({ path: path.join(dir, "accounts-locations-editor.png") });
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    await sidebar.getByRole("button", { name: `${bucket}/reports/2026` }).waitFor();

    // The location survives a reload: it was saved by the backend, not only in the page.
    await page.reload();
    await page.getByRole("heading", { name: "Quorvane", level: 1 }).waitFor();
    await sidebar.getByRole("button", { name: /^Moto e2e/ }).click();
    await sidebar.getByRole("button", { name: `${bucket}/reports/2026` }).waitFor();

    // An assumed role with an MFA device asks for a code when it connects. Assuming a role
    // needs a source on AWS's own endpoints: the host's environment, which points STS at moto.
    await sidebar.getByRole("button", { name: "Add account" }).click();
    await dialog.waitFor();
    await dialog.getByRole("tab", { name: "Environment" }).click();
    await dialog.getByLabel("Display name").fill("Environment e2e");
    await dialog.getByLabel("Region (optional)").fill(moto.region);
    await dialog.getByRole("button", { name: "Add account" }).click();
    await dialog.waitFor({ state: "detached" });
    await sidebar.getByRole("button", { name: /^Environment e2e/ }).waitFor();
    await sidebar.getByRole("button", { name: "Add account" }).click();
    await dialog.waitFor();
    await dialog.getByRole("tab", { name: "Assume role" }).click();
    await dialog.getByLabel("Display name").fill("Role with MFA");
    // The option gains the account ID once the account has connected.
    const source = dialog.getByLabel("Credentials to assume from");
    await source.selectOption(await source.locator("option", { hasText: "Environment e2e" }).getAttribute("value"));
    await dialog.getByLabel("Role ARN").fill(moto.role_arn || "arn:aws:iam::123456789012:role/qv-e2e");
    await dialog.getByLabel("MFA device serial").fill("arn:aws:iam::123456789012:mfa/qv-e2e");
    await dialog.getByRole("button", { name: "Add account" }).click();
    await dialog.waitFor({ state: "detached" });
    const roleButton = sidebar.getByRole("button", { name: /^Role with MFA/ });
    await roleButton.waitFor();
    assert.equal(await roleButton.getAttribute("aria-current"), "true");
    const mfa = page.getByRole("dialog", { name: "Enter your MFA code" });
    await connectUntil(connect, mfa);
    await mfa.getByText("Device: arn:aws:iam::123456789012:mfa/qv-e2e").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("autocomplete")), "one-time-code");
    await settled(page);
    await page.screenshot({ path: path.join(dir, "accounts-mfa-dialog.png") });
    await page.keyboard.type(" 123456 ");
    await page.keyboard.press("Enter");
    // moto's STS takes any code: the role connects and the dialog closes.
    await mfa.waitFor({ state: "detached" });
    await sidebar.locator(".accounts__item--actioned .badge--ok", { hasText: "Connected" }).waitFor();
    assert.equal(await roleButton.getAttribute("aria-current"), "true");

    assert.deepEqual(
      errors.filter((e) => !/Failed to load resource/.test(e)),
      [],
    );
    await context.close();
  });

  test("Identity Center: a device-code sign-in, then two roles become two accounts", async () => {
    const dir = screenshotDir();
    const { context, page, errors } = await openPageIn(chrome.browser, pageUrl, { width: 1280, height: 860 });
    const sidebar = page.locator("#app-sidebar");
    await sidebar.getByRole("button", { name: "Add account" }).click();
    const dialog = page.getByRole("dialog", { name: "Add account" });
    await dialog.getByRole("tab", { name: "Identity Center" }).click();
    const useCode = dialog.getByRole("button", { name: "Use a code instead" });
    assert.equal(await useCode.isDisabled(), true);
    await dialog.getByLabel("Start URL").fill("https://qv-e2e.awsapps.com/start");
    await dialog.getByLabel("Identity Center region").fill("us-east-1");
    await useCode.click();
    const waiting = dialog.getByRole("group", { name: "Waiting for you to approve the sign-in" });
    await waiting.waitFor();
    await waiting.getByText("QVEE-2EAB", { exact: true }).waitFor();
    const hint = await waiting.locator("p", { hasText: "If the browser did not open" }).textContent();
    assert.match(hint, /^If the browser did not open, go to https:\/\/device\.sso\.example\/\S* and enter the code\. This request expires at .+\.$/);
    await page.screenshot({ path: path.join(dir, "accounts-sso-waiting.png") });
    assert.equal(readFileSync(opened, "utf8").trim(), "https://device.sso.example/?user_code=QVEE-2EAB");

    // Approved in the "browser": the next poll completes and the roles step takes focus.
    await waiting.getByText("Waiting for you to approve the sign-in…").waitFor();
    sso.approve();
    const roles = dialog.getByRole("group", { name: "Roles to add" });
    await roles.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Roles to add");
    await roles.getByLabel("Production · 111122223333 · ReadOnly").check();
    await roles.getByLabel("Development · 444455556666 · Developer").check();
    await settled(page);
    await page.screenshot({ path: path.join(dir, "accounts-sso-roles.png") });
    await roles.getByRole("button", { name: "Add 2 accounts" }).click();
    await dialog.waitFor({ state: "detached" });
    await sidebar.getByRole("button", { name: /^Production · ReadOnly/ }).waitFor();
    // The last added becomes the active pane's account.
    const last = sidebar.getByRole("button", { name: /^Development · Developer/ });
    await last.waitFor();
    assert.equal(await last.getAttribute("aria-current"), "true");
    assert.match(await last.textContent(), /IAM Identity Center/);
    assert.ok(sso.seen.includes("POST /device_authorization"), sso.seen.join(", "));
    assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await context.close();
  });
});
