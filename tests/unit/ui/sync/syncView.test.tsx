import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, test, vi } from "vitest";
import type { SyncJob, SyncLogEntry } from "../../../../ui/src/ipc/sync";
import { SyncView } from "../../../../ui/src/sync/SyncView";
import { defaultAppInfo, defaultSettings, Reject, type FakeBackend, type Handler } from "../support/fakeBackend";
import { renderWith } from "../support/renderPage";
import { accounts, job, status } from "./fixtures";

// Counts the renders of each job's entry (the entry is memoised exactly like this in the view).
const renders = vi.hoisted(() => ({ byJob: new Map<string, number>() }));
vi.mock("../../../../ui/src/sync/SyncJobEntry", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../../../ui/src/sync/SyncJobEntry")>();
  const { memo } = await import("react");
  return {
    ...actual,
    SyncJobEntry: memo((props: Parameters<typeof actual.SyncJobEntryView>[0]) => {
      renders.byJob.set(props.job.jobId, (renders.byJob.get(props.job.jobId) ?? 0) + 1);
      return actual.SyncJobEntryView(props);
    }),
  };
});

beforeEach(() => {
  renders.byJob.clear();
  // The log's list is ten rows high (jsdom lays nothing out).
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("sync-log__list") ? 520 : 0;
  });
});

function handlers(jobs: SyncJob[], extra: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    app_info: () => defaultAppInfo,
    settings_get: () => defaultSettings,
    sync_jobs_list: () => jobs,
    sync_subscribe: () => jobs.map((j) => j.status),
    sync_log_get: () => [],
    buckets_list: () => [{ name: "zeta", region: null }, { name: "alpha", region: null }],
    ...extra,
  };
}

function renderView(jobs: SyncJob[], extra: Record<string, Handler> = {}, list = accounts as never) {
  const onConnect = vi.fn();
  const onAdd = vi.fn();
  const r = renderWith(
    () => <SyncView accounts={list} defaultAccountId="acc-1" onConnectAccount={onConnect} onAddAccount={onAdd} />,
    handlers(jobs, extra),
  );
  return { ...r, onConnect, onAdd };
}

const channelOf = (backend: FakeBackend) => backend.calls("sync_subscribe")[0]!.channel!;
const entries = () => within(screen.getByRole("list", { name: "Sync jobs" })).getAllByRole("button", { name: /·/ });

describe("sync view", () => {
  test("a status every 200 ms for ten running jobs draws only the job it is about", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const jobs = Array.from({ length: 10 }, (_, i) => job(i, { status: status(`sync-${i}`, { state: "Transferring" }) }));
    const { backend } = renderView(jobs);
    await act(async () => void (await vi.advanceTimersByTimeAsync(50)));
    expect(entries()).toHaveLength(10);
    const channel = channelOf(backend);
    for (let i = 0; i < 30; i++) {
      const id = `sync-${(i * 3) % 10}`;
      renders.byJob.clear();
      await act(async () => {
        backend.message(channel, i, {
          event: "StatusChanged",
          jobId: id,
          status: status(id, { state: "Transferring", pending: 100 - i, inFlight: 2 }),
        });
        await vi.advanceTimersByTimeAsync(200);
      });
      expect(Object.fromEntries(renders.byJob)).toEqual({ [id]: 1 });
    }
    expect(screen.getByRole("button", { name: /folder-9\b/ }).textContent).toContain("Pending 77");
  });

  test("statuses from the channel win over the listed ones until the job is updated", async () => {
    let listed = job(1);
    const { backend } = renderView([listed], {
      sync_jobs_list: () => [listed],
      sync_subscribe: () => [status("sync-1", { state: "Waiting", waitingReason: "FolderUnavailable" })],
      sync_jobs_update: () => {
        listed = { ...listed, enabled: false, status: status("sync-1", { state: "Disabled" }) };
        return listed;
      },
    });
    await screen.findByRole("alert", { name: undefined });
    expect(screen.getByRole("button", { name: /folder-1/ }).textContent).toContain("Waiting — folder unavailable");
    expect(screen.getByText(/The job's folder is not there/)).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Enabled" }));
    await waitFor(() => expect(screen.getByRole("button", { name: /folder-1/ }).textContent).toContain("Disabled"));
    expect(backend.calls("sync_jobs_update")[0]!.args["request"]).toEqual({ jobId: "sync-1", enabled: false });
    expect(screen.getByRole("button", { name: /folder-1/ }).textContent).toContain("· off");
  });

  test("removing the selected job asks first, then selects the first remaining job", async () => {
    let jobs = [job(1), job(2), job(3)];
    const { backend } = renderView(jobs, {
      sync_jobs_list: () => jobs,
      sync_jobs_remove: (req) => {
        jobs = jobs.filter((j) => j.jobId !== (req as { jobId: string }).jobId);
        return null;
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: /folder-2/ }));
    expect(screen.getByRole("button", { name: /folder-2/ }).getAttribute("aria-current")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    const dialog = screen.getByRole("dialog", { name: "Stop syncing this folder?" });
    expect(dialog.textContent).toContain("Work (123456789012) · eu-west-1 · /home/me/folder-2 ↔ bucket-2 — Two-way, every 5 minutes, Idle");
    expect(backend.calls("sync_jobs_remove")).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole("button", { name: "Stop syncing" }));
    await waitFor(() => expect(entries()).toHaveLength(2));
    expect(backend.calls("sync_jobs_remove")[0]!.args["request"]).toEqual({ jobId: "sync-2" });
    expect(screen.getByRole("button", { name: /folder-1/ }).getAttribute("aria-current")).toBe("true");
  });

  test("with 50 jobs the new-job button stays but explains the limit; a disabled job cannot run now", async () => {
    const jobs = Array.from({ length: 50 }, (_, i) => job(i, i === 0 ? { enabled: false } : {}));
    const { backend } = renderView(jobs);
    await waitFor(() => expect(entries()).toHaveLength(50));
    const bar = screen.getByRole("button", { name: "New sync job" });
    expect(bar.getAttribute("aria-disabled")).toBe("true");
    expect(bar.title).toMatch(/already has 50 sync jobs/);
    fireEvent.click(bar);
    expect(screen.queryByRole("dialog")).toBeNull();
    const run = screen.getByRole("button", { name: "Run now" });
    expect(run.title).toBe("Turn the job on to run it now.");
    fireEvent.click(run);
    expect(backend.calls("sync_jobs_run_now")).toHaveLength(0);
  });

  test("a job whose account is gone says so; the empty view offers to add an account", async () => {
    renderView([job(1)], {}, [] as never);
    expect((await screen.findByRole("button", { name: /folder-1/ })).textContent).toContain("Account no longer configured");
  });

  test("no jobs and no accounts: the empty state's button adds an account", async () => {
    const { onAdd } = renderView([], {}, [] as never);
    fireEvent.click(await screen.findByRole("button", { name: "Add account" }));
    expect(onAdd).toHaveBeenCalled();
  });

  test("a failed first list is shown with a retry in place of the list", async () => {
    let fail = true;
    renderView([], {
      sync_jobs_list: () => {
        if (fail) throw new Reject({ kind: "Internal", message: "no list" });
        return [job(1)];
      },
    });
    const retry = await screen.findByRole("button", { name: "Try again" });
    fail = false;
    fireEvent.click(retry);
    await screen.findByRole("button", { name: /folder-1/ });
  });

  test("the form puts each refusal beside its field and sends only a clean request", async () => {
    const jobs: SyncJob[] = [];
    const { backend } = renderView(jobs, {
      fs_pick_sync_folder: () => ({ grantId: "grant-7", path: "/home/me/Photos", isDir: true, size: null, access: "Sync" }),
      sync_jobs_create: () => {
        throw new Reject({
          kind: "InvalidInput",
          field: "folder",
          message: "Another sync job already covers that folder, or a folder inside it. Choose a folder outside it, or edit that job instead.",
        });
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "New sync job" }));
    const dialog = screen.getByRole("dialog", { name: "New sync job" });
    const field = (name: string) => dialog.querySelector(`[data-field="${name}"]`) as HTMLElement;
    fireEvent.change(within(dialog).getByLabelText("Check every"), { target: { value: "1.5" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Create job" }));
    expect(within(field("bucket")).getByRole("alert").textContent).toBe("A bucket name is required.");
    expect(within(field("folder")).getByRole("alert").textContent).toBe("Choose the folder on this computer to keep in step.");
    expect(within(field("intervalSecs")).getByRole("alert").textContent).toBe(
      "Enter a whole number of minutes between 1 and 1440 (24 hours).",
    );
    expect(backend.calls("sync_jobs_create")).toHaveLength(0);

    fireEvent.change(within(dialog).getByLabelText("Bucket"), { target: { value: " photos " } });
    fireEvent.change(within(dialog).getByLabelText("Folder in the bucket (prefix)"), { target: { value: "/camera" } });
    fireEvent.change(within(dialog).getByLabelText("Check every"), { target: { value: "1440" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Choose folder…" }));
    await within(dialog).findByText("/home/me/Photos");
    expect(within(field("folder")).queryByRole("alert")).toBeNull();
    fireEvent.click(within(dialog).getByRole("radio", { name: /Two-way/ }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Create job" }));
    await waitFor(() => expect(within(field("folder")).getByRole("alert").textContent).toMatch(/^Another sync job already covers that folder/));
    expect(within(field("bucket")).queryByRole("alert")).toBeNull();
    expect(backend.calls("sync_jobs_create")[0]!.args["request"]).toEqual({
      accountContextId: "acc-1",
      bucket: "photos",
      prefix: "camera/",
      folder: "grant-7",
      direction: "TwoWay",
      intervalSecs: 86400,
      enabled: true,
    });
    // The bucket suggestions of the form's account, sorted.
    expect([...dialog.querySelectorAll("datalist option")].map((o) => (o as HTMLOptionElement).value)).toEqual(["alpha", "zeta"]);
  });

  test("a refusal of no field of the form is shown at its top", async () => {
    renderView([job(1)], {
      sync_jobs_update: () => {
        throw new Reject({ kind: "Internal", message: "Could not save the sync jobs." });
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Edit" }));
    const dialog = screen.getByRole("dialog", { name: "Edit sync job" });
    fireEvent.change(within(dialog).getByLabelText("Folder in the bucket (prefix)"), { target: { value: "new" } });
    expect(within(dialog).getByText(/Pointing this job somewhere else/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Save job" }));
    await within(dialog).findByText("Could not save the sync jobs.");
  });

  test("a new log entry of the selected job shows up live; another job's does not", async () => {
    const { backend } = renderView([job(1), job(2)], {
      sync_log_get: (req) => ((req as { jobId: string }).jobId === "sync-1" ? [entryOf("sync-1", 1, "CycleFinished")] : []),
    });
    const log = await screen.findByRole("region", { name: "Log" });
    await within(log).findByRole("listitem", { name: /— Cycle finished$/ });
    const channel = channelOf(backend);
    act(() => {
      backend.message(channel, 0, { event: "LogAppended", jobId: "sync-2", entry: entryOf("sync-2", 7, "Failed") });
      backend.message(channel, 1, { event: "LogAppended", jobId: "sync-1", entry: entryOf("sync-1", 2, "Uploaded", "a.txt") });
    });
    await within(log).findByRole("listitem", { name: /— Uploaded: a\.txt$/ });
    expect(within(log).queryByRole("listitem", { name: /— Failed/ })).toBeNull();
    expect(within(log).getAllByRole("listitem")).toHaveLength(2);
  });

  test("every mount lists and subscribes again, and the earlier channel is ignored", async () => {
    const r = renderView([job(1)]);
    await screen.findByRole("button", { name: /folder-1/ });
    const first = channelOf(r.backend);
    r.view.unmount();
    const again = renderWith(() => <SyncView accounts={accounts as never} defaultAccountId={null} onConnectAccount={vi.fn()} onAddAccount={vi.fn()} />, handlers([job(1)]));
    await screen.findByRole("button", { name: /folder-1/ });
    expect(again.backend.calls("sync_subscribe")).toHaveLength(1);
    expect(again.backend.calls("sync_jobs_list")).toHaveLength(1);
    // The old page's channel carries on in its own backend; nothing reaches the new view.
    act(() => r.backend.message(first, 0, { event: "StatusChanged", jobId: "sync-1", status: status("sync-1", { state: "Error" }) }));
    expect(screen.getByRole("button", { name: /folder-1/ }).textContent).toContain("Idle");
  });

  test.each([
    ["AccountNotConnected", "Connect account", /holds no usable credentials/],
    ["FolderUnavailable", "Edit folder", /The job's folder is not there/],
    ["Backoff", null, /waiting before it tries again/],
  ] as const)("a job waiting for %s explains itself", async (reason, button, text) => {
    const waiting = job(1, { status: status("sync-1", { state: "Waiting", waitingReason: reason }) });
    const { onConnect } = renderView([waiting]);
    const notice = (await screen.findByText(text)).closest(".notice") as HTMLElement;
    expect(within(notice).getByRole("heading").textContent).toMatch(/^Waiting — /);
    if (button === null) {
      expect(within(notice).queryByRole("button")).toBeNull();
      return;
    }
    fireEvent.click(within(notice).getByRole("button", { name: button }));
    if (reason === "AccountNotConnected") expect(onConnect).toHaveBeenCalledWith("acc-1");
    else expect(screen.getByRole("dialog", { name: "Edit sync job" })).toBeTruthy();
  });

  test.each([
    "This sync job's folder is unavailable: it is not the folder this job synced but another one in its place, as when its drive is not connected. Nothing has been changed on either side, and the job will run again once the folder is back.",
    "This sync job's folder is unavailable: none of the files this job synced are in it, as when its drive is not connected. Nothing has been changed on either side, and the job will run again once the folder is back. If you emptied it on purpose, put a file in it and the job will go on from there.",
  ])("a job waiting for its folder shows the core's own sentence: %s", async (message) => {
    const lastError = { kind: "PathRejected" as const, key: "/media/card", reason: "ReservedLocation", message };
    const waiting = job(1, { status: status("sync-1", { state: "Waiting", waitingReason: "FolderUnavailable", lastError }) });
    renderView([waiting]);
    const notice = (await screen.findByText(message)).closest(".notice") as HTMLElement;
    expect(within(notice).getByRole("heading").textContent).toMatch(/^Waiting — folder unavailable/);
    expect(within(notice).queryByText(/The job's folder is not there/)).toBeNull();
    expect(within(notice).getByRole("button", { name: "Edit folder" })).toBeTruthy();
  });

  test("an idle job that held part of its folder back says so, with the way on", async () => {
    const message =
      "photos is held back: its drive is not connected. Connect it, or point the job at the folder again (edit the job and choose the folder) to sync it without that drive. The rest of the folder is synced.";
    const lastError = { kind: "PathRejected" as const, key: "/media/usb/photos", reason: "FolderUnavailable", message };
    renderView([job(1, { status: status("sync-1", { state: "Idle", lastError }) })]);
    const notice = (await screen.findByText(message)).closest(".notice") as HTMLElement;
    expect(within(notice).getByRole("heading").textContent).toBe("Part of the folder is held back");
    fireEvent.click(within(notice).getByRole("button", { name: "Edit folder" }));
    expect(screen.getByRole("dialog", { name: "Edit sync job" })).toBeTruthy();
  });

  test("a job in Error shows its last error", async () => {
    const failing = job(1, {
      status: status("sync-1", { state: "Error", lastError: { kind: "AccessDenied", message: "Access Denied" } }),
    });
    renderView([failing]);
    const badge = await screen.findByText("Error", { selector: ".badge" });
    expect(badge.className).toContain("badge--error");
    expect(screen.getAllByRole("alert").some((a) => a.className.includes("notice"))).toBe(true);
  });
});

function entryOf(jobId: string, seq: number, kind: SyncLogEntry["kind"], path: string | null = null): SyncLogEntry {
  return {
    seq,
    at: 1_700_000_000_000 + seq,
    jobId,
    level: kind === "Failed" ? "Error" : "Info",
    kind,
    path,
    conflictPath: null,
    bytes: null,
    attempt: null,
    nextRetryAt: null,
    error: null,
    counts: null,
  };
}
