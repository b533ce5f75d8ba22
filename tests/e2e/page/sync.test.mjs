// The sync view against the real backend: the test host with an account on moto and folders
// picked through the host's scripted picker. A Two-way job is made through the form (each of
// its refusals shown beside its field), its first run is watched in the view and its log, its
// interval is edited, it is paused and run now, and it is removed after the confirmation with
// every file and object left where it was. The cases that need a finished cycle fail, naming
// the first run's error, when that run failed. Skipped unless run with the test host and the
// moto fixture (ctest -R e2e.sync).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ensureBuilt, launchBrowser, openPageIn, PAGE_WAIT, screenshotDir } from "./support.mjs";
import { accountRequest, hostCall, hostCommand, s3Client, startHost } from "./panes-support.mjs";

const hostBinary = process.env.QV_TEST_HOST;
const serversDir = process.env.QV_TEST_SERVERS_DIR;
// The scheduler's first look comes 5 to 15 s after start; a cycle then takes moments, given as
// long as any step of a page test.
const RUN_WAIT = 15_000 + PAGE_WAIT;

const shot = (page, name) => page.screenshot({ path: path.join(screenshotDir(), `sync-${name}.png`) });

async function openSync(page) {
  await page.getByRole("button", { name: "Sync", exact: true }).click();
  await page.getByTestId("sync-view").getByRole("heading", { name: "Sync", level: 2 }).waitFor();
}

// The field of the open form by its data-field name.
const fieldOf = (dialog, name) => dialog.locator(`[data-field="${name}"]`);

// Polls the backend (not the page) until `check` holds for the job's status or log.
async function until(what, check, timeout = RUN_WAIT) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await what();
    if (check(value)) return value;
    if (Date.now() > end) throw new Error(`timed out; last value ${JSON.stringify(value).slice(0, 600)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

if (!hostBinary || !serversDir) {
  test("the sync view with the real backend", { skip: "needs QV_TEST_HOST and the moto fixture" }, () => {});
} else {
  const { server, uniqueName } = await import("../../support/js/qvtest.mjs");
  let host;
  let chrome;
  let s3;
  let work;
  let accountId;
  const bucket = uniqueName("sync-page");
  const folder = () => path.join(work, "Photos");
  const jobs = () => hostCall(host.ws, "sync_jobs_list");
  const logOf = (jobId) => hostCall(host.ws, "sync_log_get", { jobId, beforeSeq: null, limit: 100 });
  // How the job's first cycle ended: "finished", or "failed" with the error it logged.
  let firstRun = null;
  let firstRunError = null;

  before(async () => {
    const dist = ensureBuilt();
    const moto = server("moto");
    s3 = s3Client(moto);
    await s3.createBucket(bucket);
    await s3.putObject(bucket, "camera/remote.txt", "from the bucket");
    host = await startHost(hostBinary, dist);
    const added = await hostCall(host.ws, "accounts_add", accountRequest("moto S3", moto));
    accountId = added.accountContextId;
    await hostCall(host.ws, "accounts_connect", { accountContextId: accountId });
    chrome = await launchBrowser();
    work = mkdtempSync(path.join(tmpdir(), "qv-sync-e2e-"));
    mkdirSync(folder());
    writeFileSync(path.join(folder(), "local.txt"), "from this computer");
    // Dated back, so the first run does not hold it back as a file still being written.
    const when = Date.now() / 1000 - 120;
    utimesSync(path.join(folder(), "local.txt"), when, when);
  });

  after(async () => {
    await chrome?.close();
    await host?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  describe("the sync view with the real backend", { concurrency: false }, () => {
    test("a Two-way job made through the form: each refusal beside its field, then the job and its first run", async () => {
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1280, height: 900 });
      await openSync(page);
      await page.getByText("No sync jobs yet").waitFor();
      await page.getByRole("main").getByRole("button", { name: "New sync job" }).last().click();
      const dialog = page.getByRole("dialog", { name: "New sync job" });

      // Refused before anything is sent.
      await dialog.getByLabel("Check every").fill("0");
      await dialog.getByRole("button", { name: "Create job" }).click();
      await fieldOf(dialog, "bucket").getByRole("alert").getByText("A bucket name is required.").waitFor();
      await fieldOf(dialog, "folder").getByRole("alert").getByText("Choose the folder on this computer to keep in step.").waitFor();
      await fieldOf(dialog, "intervalSecs")
        .getByRole("alert")
        .getByText("Enter a whole number of minutes between 1 and 1440 (24 hours).")
        .waitFor();
      await shot(page, "form-refused-light-1280");

      // Refused by the backend: a bad bucket name, then a folder holding the app's own data.
      await dialog.getByLabel("Check every").fill("1441");
      await dialog.getByRole("button", { name: "Create job" }).click();
      await fieldOf(dialog, "intervalSecs").getByRole("alert").waitFor();
      await dialog.getByLabel("Check every").fill("2");
      await dialog.getByLabel("Bucket", { exact: true }).fill("not a bucket");
      await hostCommand(host.ws, "host_pick", { paths: [host.dataDir] });
      await dialog.getByRole("button", { name: "Choose folder…" }).click();
      await dialog.getByRole("button", { name: "Choose a different folder…" }).waitFor();
      await dialog.getByRole("button", { name: "Create job" }).click();
      const bucketRefusal = fieldOf(dialog, "bucket").getByRole("alert");
      const folderRefusal = fieldOf(dialog, "folder").getByRole("alert");
      await bucketRefusal.getByText("A bucket name may only contain letters, digits, '.', '-' and '_'.").waitFor();
      assert.equal(await dialog.locator(".notice").count(), 0, "a field refusal is not shown at the top");
      await dialog.getByLabel("Bucket", { exact: true }).fill(bucket);
      await dialog.getByRole("button", { name: "Create job" }).click();
      await folderRefusal.getByText("That folder holds Quorvane's own data. Choose a different folder.").waitFor();
      assert.equal(await bucketRefusal.count(), 0);

      // The real folder, a prefix typed with a leading slash, Two-way.
      await hostCommand(host.ws, "host_pick", { paths: [folder()] });
      await dialog.getByRole("button", { name: "Choose a different folder…" }).click();
      await dialog.getByTestId("sync-form-folder").getByText(folder()).waitFor();
      assert.equal(await folderRefusal.count(), 0);
      await dialog.getByLabel("Folder in the bucket (prefix)").fill("/camera");
      await dialog.getByRole("radio", { name: /^Two-way/ }).check();
      await shot(page, "form-light-1280");
      await dialog.getByRole("button", { name: "Create job" }).click();
      await dialog.waitFor({ state: "detached" });

      const [job] = await jobs();
      assert.equal(job.prefix, "camera/");
      assert.equal(job.direction, "TwoWay");
      assert.equal(job.intervalSecs, 120);
      assert.equal(job.folderPath, folder());
      const entry = page.getByRole("list", { name: "Sync jobs" }).getByRole("button", { name: /Photos/ });
      await entry.getByText(`${bucket}/camera/`).waitFor();
      await entry.getByText("moto S3", { exact: false }).waitFor();
      await entry.getByText(/Two-way · Every 2 minutes$/).waitFor();

      // A second job over the same folder is refused beside the folder.
      await page.getByRole("main").getByRole("button", { name: "New sync job" }).click();
      const second = page.getByRole("dialog", { name: "New sync job" });
      await second.getByLabel("Bucket", { exact: true }).fill(bucket);
      await second.getByLabel("Folder in the bucket (prefix)").fill("other");
      await hostCommand(host.ws, "host_pick", { paths: [folder()] });
      await second.getByRole("button", { name: "Choose folder…" }).click();
      await second.getByTestId("sync-form-folder").getByText(folder()).waitFor();
      await second.getByRole("button", { name: "Create job" }).click();
      await fieldOf(second, "folder").getByRole("alert").getByText(/^Another sync job already covers that folder/).waitFor();
      // Another folder over the same place in the bucket is refused beside the prefix.
      const other = path.join(work, "Other");
      mkdirSync(other, { recursive: true });
      await hostCommand(host.ws, "host_pick", { paths: [other] });
      await second.getByRole("button", { name: "Choose a different folder…" }).click();
      await second.getByTestId("sync-form-folder").getByText(other).waitFor();
      await second.getByLabel("Folder in the bucket (prefix)").fill("camera");
      await second.getByRole("button", { name: "Create job" }).click();
      await fieldOf(second, "prefix")
        .getByRole("alert")
        .getByText("Another sync job already covers that location in the bucket. Choose a different prefix, or edit that job instead.")
        .waitFor();
      assert.equal(await fieldOf(second, "folder").getByRole("alert").count(), 0);
      await second.getByRole("button", { name: "Cancel" }).click();
      assert.equal((await jobs()).length, 1);

      // The first run ends (today's backend logs no start before a failed cycle) and shows up
      // in the log while the view is open.
      const log = page.getByRole("region", { name: "Log" });
      const ended = log.getByRole("listitem", { name: /— Cycle (finished|failed)/ }).first();
      await ended.waitFor({ timeout: RUN_WAIT });
      const label = await ended.getAttribute("aria-label");
      firstRun = /Cycle failed/.test(label) ? "failed" : "finished";
      const status = (await jobs())[0].status;
      if (firstRun === "failed") {
        const failed = (await logOf(job.jobId)).find((e) => e.kind === "CycleFailed");
        firstRunError = failed?.error ?? null;
        // The row carries the error's title and detail.
        assert.match(await ended.locator(".sync-log__error").innerText(), /\S: \S/);
      }
      if (status.state === "Waiting" && status.waitingReason === "Backoff") {
        await page.getByRole("alert").getByText(/Quorvane is waiting before it tries again/).waitFor();
      }
      // The page shows the backend's state.
      await until(
        () => entry.locator(".sync-job__state").innerText(),
        (text) => text.startsWith(status.state),
      );
      // The bar's summary is the tray's status line for the same statuses.
      const trayLine = { Error: "1 needs attention", Scanning: "Syncing 1", Transferring: "Syncing 1", Waiting: "1 waiting", Idle: "Idle" };
      await until(
        async () => [await page.getByTestId("sync-summary").innerText(), trayLine[(await jobs())[0].status.state]],
        ([shown, tray]) => shown === tray,
      );
      await shot(page, "view-light-1280");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("the interval is edited, the job paused and run now", async () => {
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1280, height: 900 });
      await openSync(page);
      const entry = page.getByRole("list", { name: "Sync jobs" }).getByRole("button", { name: /Photos/ });
      await entry.waitFor();
      const [job] = await jobs();

      await page.getByRole("button", { name: "Edit" }).click();
      const dialog = page.getByRole("dialog", { name: "Edit sync job" });
      await dialog.getByText("moto S3", { exact: false }).waitFor();
      assert.equal(await dialog.getByLabel("Check every").inputValue(), "2");
      const cycles = async () => (await logOf(job.jobId)).filter((e) => e.kind === "CycleFinished" || e.kind === "CycleFailed").length;
      const beforeEdit = await cycles();
      await dialog.getByLabel("Check every").fill("90");
      assert.equal(await dialog.getByText(/Pointing this job somewhere else/).count(), 0);
      await dialog.getByRole("button", { name: "Save job" }).click();
      await dialog.waitFor({ state: "detached" });
      await entry.getByText(/Every 1 hour 30 minutes$/).waitFor();
      const edited = (await jobs())[0];
      assert.equal(edited.intervalSecs, 5400);
      assert.equal(edited.prefix, job.prefix);
      assert.equal(edited.folderPath, job.folderPath);
      // An edit of an enabled job asks for a run: let it end before pausing.
      await until(cycles, (n) => n > beforeEdit);

      // Paused: the badge, the meta line, and run-now explains why it does nothing.
      await page.getByRole("checkbox", { name: "Enabled" }).uncheck();
      await until(async () => (await jobs())[0].enabled, (on) => on === false);
      await entry.locator(".sync-job__state").getByText("Disabled").waitFor();
      await entry.getByText(/ · off$/).waitFor();
      assert.equal((await jobs())[0].enabled, false);
      const run = page.getByRole("button", { name: "Run now" });
      assert.equal(await run.getAttribute("aria-disabled"), "true");
      assert.equal(await run.getAttribute("title"), "Turn the job on to run it now.");
      const before = await cycles();
      // It stays focusable and clickable (it only explains itself).
      await run.click({ force: true });
      assert.equal(await cycles(), before, "a disabled job does not run");

      // On again, then run now: a new cycle starts and shows up in the log while the view is open.
      await page.getByRole("checkbox", { name: "Enabled" }).check();
      await until(async () => (await jobs())[0].enabled, (on) => on === true);
      const log = page.getByRole("region", { name: "Log" });
      // Turning it on asks for a run of its own: let that one end first.
      const afterOn = await until(cycles, (n) => n > before);
      const shownRows = /— Cycle (finished|failed)/;
      await until(async () => log.getByRole("listitem", { name: shownRows }).count(), (n) => n >= afterOn);
      await page.getByRole("button", { name: "Run now" }).click();
      await until(cycles, (n) => n > afterOn);
      await until(async () => log.getByRole("listitem", { name: shownRows }).count(), (n) => n > afterOn);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("screenshots of the view, the form and the log in both themes at 1280 and 800 px", async () => {
      for (const colorScheme of ["light", "dark"]) {
        for (const width of [1280, 800]) {
          const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width, height: 860, colorScheme });
          await openSync(page);
          const log = page.getByRole("region", { name: "Log" });
          await log.getByRole("listitem").first().waitFor();
          await shot(page, `view-${colorScheme}-${width}`);
          await log.getByRole("button", { name: "Problems" }).click();
          await log.getByText(/No failures, retries or conflicts in the log\.|—/).first().waitFor();
          await shot(page, `log-problems-${colorScheme}-${width}`);
          await page.getByRole("button", { name: "Edit" }).click();
          const dialog = page.getByRole("dialog", { name: "Edit sync job" });
          await dialog.getByLabel("Folder in the bucket (prefix)").fill("camera/2026");
          await dialog.getByText(/Pointing this job somewhere else/).scrollIntoViewIfNeeded();
          await shot(page, `form-${colorScheme}-${width}`);
          await dialog.getByRole("button", { name: "Cancel" }).click();
          // Nothing of the view leaves the window sideways.
          const overflow = await page.evaluate(() => {
            const el = document.querySelector(".sync");
            return el ? el.scrollWidth - el.clientWidth : -1;
          });
          assert.ok(overflow <= 0, `the sync view overflows by ${overflow} px at ${width}`);
          assert.deepEqual(errors, []);
          await context.close();
        }
      }
    });

    test("a finished first run, a change on each side, the next run and its conflict copy", async () => {
      assert.equal(firstRun, "finished", `the first run did not finish: ${JSON.stringify(firstRunError)}`);
      const [job] = await jobs();
      assert.ok(existsSync(path.join(folder(), "remote.txt")), "the first run brought the bucket's file down");
      assert.ok((await s3.listKeys(bucket)).includes("camera/local.txt"), "the first run sent the local file up");
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1280, height: 900 });
      await openSync(page);
      const log = page.getByRole("region", { name: "Log" });
      const finished = await log.getByRole("listitem", { name: /— Cycle finished/ }).count();

      // A change on each side, and the same file changed on both. Sync holds back a file written
      // in the last 10 seconds, so the test's writes are dated back as a settled edit would be.
      const settled = (name, text, secondsAgo) => {
        const p = path.join(folder(), name);
        writeFileSync(p, text);
        const when = Date.now() / 1000 - secondsAgo;
        utimesSync(p, when, when);
      };
      settled("local.txt", "changed here", 60);
      await s3.putObject(bucket, "camera/remote.txt", "changed in the bucket");
      // The first run's download of remote.txt is itself a file written moments ago: the next run
      // takes up the bucket's change to it only once the file is older than the 10 seconds.
      const downloaded = statSync(path.join(folder(), "remote.txt")).mtimeMs;
      await until(async () => Date.now() - downloaded, (age) => age > 10_500);
      settled("both.txt", "one", 60);
      await page.getByRole("button", { name: "Run now" }).click();
      await until(async () => log.getByRole("listitem", { name: /— Cycle finished/ }).count(), (n) => n > finished);
      settled("both.txt", "two here", 30);
      await s3.putObject(bucket, "camera/both.txt", "two there");
      await page.getByRole("button", { name: "Run now" }).click();
      await log.getByRole("listitem", { name: /— Conflict: \S*both\.txt — both copies kept, the second as / }).first().waitFor({ timeout: RUN_WAIT });
      await log.getByRole("button", { name: "Problems" }).click();
      await log.getByRole("listitem", { name: /— Conflict:/ }).first().waitFor();
      await shot(page, "log-conflict");

      assert.equal(readFileSync(path.join(folder(), "remote.txt"), "utf8"), "changed in the bucket");
      assert.equal(await s3.getObject(bucket, "camera/local.txt"), "changed here");
      assert.ok(readdirSync(folder()).some((n) => /conflict/.test(n)) || (await s3.listKeys(bucket)).some((k) => /conflict/.test(k)));
      const entries = await logOf(job.jobId);
      assert.ok(entries.some((e) => e.kind === "Uploaded" && e.path?.endsWith("local.txt")));
      assert.ok(entries.some((e) => e.kind === "Downloaded" && e.path?.endsWith("remote.txt")));
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a long log is read in pages of 100 as it scrolls, with only the rows in view drawn", async (t) => {
      // A second, paused job whose log holds 250 entries (written as the backend writes them).
      const archive = path.join(work, "Archive");
      mkdirSync(archive, { recursive: true });
      await hostCommand(host.ws, "host_pick", { paths: [archive] });
      const grant = await hostCall(host.ws, "fs_pick_sync_folder");
      const second = await hostCall(host.ws, "sync_jobs_create", {
        accountContextId: accountId,
        bucket,
        prefix: "archive/",
        folder: grant.grantId,
        direction: "Upload",
        intervalSecs: 3600,
        enabled: false,
      });
      const lines = [];
      for (let seq = 1; seq <= 250; seq++) {
        const conflict = seq % 50 === 0;
        lines.push(
          JSON.stringify({
            seq,
            at: Date.UTC(2026, 11, 1) + seq * 60_000,
            jobId: second.jobId,
            level: conflict ? "Warn" : "Info",
            kind: conflict ? "Conflict" : "Uploaded",
            path: `old/file-${seq}.txt`,
            conflictPath: conflict ? `old/file-${seq} (conflict).txt` : null,
            bytes: conflict ? null : seq,
            attempt: null,
            nextRetryAt: null,
            error: null,
            counts: null,
          }),
        );
      }
      const stateDir = path.join(host.dataDir, "sync", second.jobId);
      mkdirSync(stateDir, { recursive: true });
      writeFileSync(path.join(stateDir, "log.jsonl"), lines.join("\n") + "\n");

      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1280, height: 900 });
      t.after(() => hostCall(host.ws, "sync_jobs_remove", { jobId: second.jobId }).catch(() => undefined));
      await openSync(page);
      await page.getByRole("list", { name: "Sync jobs" }).getByRole("button", { name: /Archive/ }).click();
      const log = page.getByRole("region", { name: "Log" });
      await log.getByRole("listitem", { name: /— Uploaded: old\/file-249\.txt · 249 B$/ }).waitFor();
      const list = log.getByRole("list");
      const drawn = await log.getByRole("listitem").count();
      assert.ok(drawn < 40, `only the rows in view and the overscan are drawn (${drawn})`);

      // Problems: the conflicts held so far, and no older page asked for by itself.
      await log.getByRole("button", { name: "Problems" }).click();
      await log.getByRole("listitem", { name: /— Conflict: old\/file-200\.txt — both copies kept, the second as old\/file-200 \(conflict\)\.txt$/ }).waitFor();
      await log.getByRole("listitem", { name: /file-250\.txt/ }).waitFor();
      assert.equal(await log.getByRole("listitem").count(), 2);
      await log.getByRole("button", { name: "Load older entries" }).click();
      await log.getByRole("listitem", { name: /file-100\.txt/ }).waitFor();
      assert.equal(await log.getByRole("listitem").count(), 4);

      // All: scrolling to the end loads the rest, once each.
      await log.getByRole("button", { name: "All" }).click();
      for (let i = 0; i < 20 && (await log.getByText("That is the whole log.").count()) === 0; i++) {
        await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
        await page.waitForFunction(
          (el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 60 || document.querySelector(".sync-log__end"),
          await list.elementHandle(),
        );
      }
      await log.getByText("That is the whole log.").waitFor();
      await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await log.getByRole("listitem", { name: /— Uploaded: old\/file-1\.txt · 1 B$/ }).waitFor();
      const seqs = await log.getByRole("listitem").evaluateAll((rows) => rows.map((r) => Number(r.dataset.seq)));
      assert.equal(new Set(seqs).size, seqs.length, "no entry is drawn twice");
      const height = await list.evaluate((el) => el.scrollHeight);
      assert.equal(height, 250 * 52, "every entry has its 52 px row");
      await shot(page, "log-paged");
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("a job whose folder is refused shows the core's own sentence in its status and its log", async (t) => {
      // A second job on a folder of its own, run once.
      const cards = path.join(work, "Cards");
      mkdirSync(cards, { recursive: true });
      const card = path.join(cards, "card.txt");
      writeFileSync(card, "a card");
      const when = Date.now() / 1000 - 120;
      utimesSync(card, when, when);
      await hostCommand(host.ws, "host_pick", { paths: [cards] });
      const grant = await hostCall(host.ws, "fs_pick_sync_folder");
      const made = await hostCall(host.ws, "sync_jobs_create", {
        accountContextId: accountId,
        bucket,
        prefix: "cards/",
        folder: grant.grantId,
        direction: "TwoWay",
        intervalSecs: 3600,
        enabled: true,
      });
      t.after(() => hostCall(host.ws, "sync_jobs_remove", { jobId: made.jobId }).catch(() => undefined));
      const statusOf = async () => (await jobs()).find((j) => j.jobId === made.jobId).status;
      const ended = async (kind) => (await logOf(made.jobId)).filter((e) => e.kind === kind).length;
      await until(() => ended("CycleFinished"), (n) => n >= 1);
      assert.equal(await s3.getObject(bucket, "cards/card.txt"), "a card");

      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1280, height: 900 });
      await openSync(page);
      await page.getByRole("list", { name: "Sync jobs" }).getByRole("button", { name: /Cards/ }).click();
      const log = page.getByRole("region", { name: "Log" });

      // Every file gone from the folder: refused in the words of that case.
      rmSync(card);
      await hostCall(host.ws, "sync_jobs_run_now", { jobId: made.jobId });
      const emptied = await until(statusOf, (s) => s.state === "Waiting" && /none of the files/.test(s.lastError?.message ?? ""));
      assert.equal(emptied.waitingReason, "FolderUnavailable");
      assert.match(emptied.lastError.message, /If you emptied it on purpose, put a file in it and the job will go on from there\.$/);
      const notice = page.locator(".sync__detail .notice").filter({ hasText: "Waiting — folder unavailable" });
      await notice.getByText(emptied.lastError.message, { exact: true }).waitFor();
      assert.equal(await notice.getByText(/The job's folder is not there/).count(), 0);
      const failedRow = log.getByRole("listitem", { name: /— Cycle failed/ }).first();
      await failedRow.waitFor();
      assert.equal(await failedRow.locator(".sync-log__error").innerText(), emptied.lastError.message);
      const logged = (await logOf(made.jobId)).find((e) => e.kind === "CycleFailed");
      assert.equal(logged.error.message, emptied.lastError.message, "the log holds the same sentence");

      // Another folder in its place: refused as that.
      renameSync(cards, path.join(work, "Cards-away"));
      mkdirSync(cards);
      const failedBefore = await ended("CycleFailed");
      await hostCall(host.ws, "sync_jobs_run_now", { jobId: made.jobId });
      await until(() => ended("CycleFailed"), (n) => n > failedBefore);
      const other = await statusOf();
      assert.match(other.lastError.message, /it is not the folder this job synced but another one in its place/);
      await notice.getByText(other.lastError.message, { exact: true }).waitFor();
      await log.getByRole("listitem", { name: /— Cycle failed/ }).first().locator(".sync-log__error").getByText(other.lastError.message, { exact: true }).waitFor();
      await shot(page, "folder-refused");
      // Nothing came down into either folder.
      assert.deepEqual(readdirSync(cards), []);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test("removing the job asks first and leaves every file and object where it was", async () => {
      const { page, context, errors } = await openPageIn(chrome.browser, host.page, { width: 1280, height: 900 });
      await openSync(page);
      const entry = page.getByRole("list", { name: "Sync jobs" }).getByRole("button", { name: /Photos/ });
      await entry.waitFor();
      const [job] = await jobs();
      // The folder's marker of the job is the program's own file: removing the job takes it away.
      const marker = `.qv-sync-folder-${job.jobId}`;
      const filesBefore = readdirSync(folder()).sort();
      assert.ok(filesBefore.includes(marker), "the job marks the folder it syncs");
      const userFiles = filesBefore.filter((name) => name !== marker);
      const keysBefore = (await s3.listKeys(bucket)).sort();
      const stateDir = path.join(host.dataDir, "sync", job.jobId);
      assert.ok(existsSync(stateDir), "the job keeps its log under the data directory");

      await page.getByRole("button", { name: "Remove" }).click();
      const dialog = page.getByRole("dialog", { name: "Stop syncing this folder?" });
      await dialog.getByText(/nothing is deleted in the bucket and nothing is deleted on this computer/).waitFor();
      await dialog.getByText(new RegExp(`^moto S3 .* · ${folder().replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} ↔ ${bucket}/camera/ — Two-way, every 1 hour 30 minutes, `)).waitFor();
      await shot(page, "remove-confirm");
      // Cancelling keeps it.
      await dialog.getByRole("button", { name: "Cancel" }).click();
      assert.equal((await jobs()).length, 1);
      await page.getByRole("button", { name: "Remove" }).click();
      await page.getByRole("dialog", { name: "Stop syncing this folder?" }).getByRole("button", { name: "Stop syncing" }).click();
      await page.getByText("No sync jobs yet").waitFor();
      assert.deepEqual(await jobs(), []);

      assert.deepEqual(readdirSync(folder()).sort(), userFiles);
      assert.equal(readFileSync(path.join(folder(), "local.txt"), "utf8").length > 0, true);
      assert.deepEqual((await s3.listKeys(bucket)).sort(), keysBefore);
      assert.equal(await s3.getObject(bucket, "camera/remote.txt").then((t) => t.length > 0), true);
      assert.equal(existsSync(stateDir), false, "the job's own sync state is gone");
      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}
