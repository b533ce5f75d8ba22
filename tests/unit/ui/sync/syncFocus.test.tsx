// Where focus goes in the sync view: the first refused field of the job form (with its message
// brought into view), the job just created, and a place after a job is removed.
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { SyncJob } from "../../../../ui/src/ipc/sync";
import { detailText } from "../../../../ui/src/sync/logTexts";
import { syncSummary } from "../../../../ui/src/sync/syncTexts";
import { SyncView } from "../../../../ui/src/sync/SyncView";
import { defaultAppInfo, defaultSettings, Reject, type Handler } from "../support/fakeBackend";
import { renderWith } from "../support/renderPage";
import { accounts, entry, job, status } from "./fixtures";

const scrolled: Element[] = [];
beforeEach(() => {
  scrolled.length = 0;
  // jsdom has no scrolling: record what was brought into view.
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push(this);
  };
});
afterEach(() => {
  delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
});

function renderView(jobs: () => SyncJob[], extra: Record<string, Handler> = {}) {
  return renderWith(
    () => <SyncView accounts={accounts as never} defaultAccountId="acc-1" onConnectAccount={vi.fn()} onAddAccount={vi.fn()} />,
    {
      app_info: () => defaultAppInfo,
      settings_get: () => defaultSettings,
      sync_jobs_list: () => jobs(),
      sync_subscribe: () => jobs().map((j) => j.status),
      sync_log_get: () => [],
      buckets_list: () => [],
      ...extra,
    },
  );
}

const PICKED = { grantId: "grant-7", path: "/home/me/Photos", isDir: true, size: null, access: "Sync" };

describe("sync view focus", () => {
  test("a refused submit takes focus to the first refused field and brings its message into view", async () => {
    renderView(() => [], {
      fs_pick_sync_folder: () => PICKED,
      sync_jobs_create: () => {
        throw new Reject({ kind: "InvalidInput", field: "intervalSecs", message: "The interval is out of range." });
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "New sync job" }));
    const dialog = screen.getByRole("dialog", { name: "New sync job" });
    const field = (name: string) => dialog.querySelector(`[data-field="${name}"]`) as HTMLElement;
    const submit = within(dialog).getByRole("button", { name: "Create job" });

    // Only the interval is wrong: focus goes past the fields before it.
    fireEvent.change(within(dialog).getByLabelText("Bucket"), { target: { value: "photos" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Choose folder…" }));
    await within(dialog).findByText("/home/me/Photos");
    fireEvent.change(within(dialog).getByLabelText("Check every"), { target: { value: "0" } });
    submit.focus();
    fireEvent.click(submit);
    await waitFor(() => expect(document.activeElement).toBe(within(dialog).getByLabelText("Check every")));
    expect(scrolled).toContain(within(field("intervalSecs")).getByRole("alert"));

    // With the bucket missing too, the bucket comes first.
    fireEvent.change(within(dialog).getByLabelText("Bucket"), { target: { value: " " } });
    submit.focus();
    fireEvent.click(submit);
    await waitFor(() => expect(document.activeElement).toBe(within(dialog).getByLabelText("Bucket")));

    // A refusal from the backend moves focus the same way.
    fireEvent.change(within(dialog).getByLabelText("Bucket"), { target: { value: "photos" } });
    fireEvent.change(within(dialog).getByLabelText("Check every"), { target: { value: "5" } });
    submit.focus();
    scrolled.length = 0;
    fireEvent.click(submit);
    await within(field("intervalSecs")).findByText("The interval is out of range.");
    await waitFor(() => expect(document.activeElement).toBe(within(dialog).getByLabelText("Check every")));
    expect(scrolled).toContain(within(field("intervalSecs")).getByRole("alert"));
  });

  test("a job just created is the selected one", async () => {
    let jobs = [job(1)];
    const made = job(2);
    renderView(() => jobs, {
      fs_pick_sync_folder: () => PICKED,
      sync_jobs_create: () => {
        jobs = [...jobs, made];
        return made;
      },
    });
    expect((await screen.findByRole("button", { name: /folder-1/ })).getAttribute("aria-current")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "New sync job" }));
    const dialog = screen.getByRole("dialog", { name: "New sync job" });
    fireEvent.change(within(dialog).getByLabelText("Bucket"), { target: { value: "bucket-2" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Choose folder…" }));
    await within(dialog).findByText("/home/me/Photos");
    fireEvent.click(within(dialog).getByRole("button", { name: "Create job" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(screen.getByRole("button", { name: /folder-2/ }).getAttribute("aria-current")).toBe("true"));
    expect(screen.getByRole("button", { name: /folder-1/ }).getAttribute("aria-current")).toBeNull();
  });

  test("after a removal focus goes to the job selected in its place, and to New sync job after the last", async () => {
    let jobs = [job(1), job(2)];
    renderView(() => jobs, {
      sync_jobs_remove: (req) => {
        jobs = jobs.filter((j) => j.jobId !== (req as { jobId: string }).jobId);
        return null;
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: /folder-2/ }));
    const remove = () => {
      const button = screen.getByRole("button", { name: "Remove" });
      button.focus();
      fireEvent.click(button);
      const dialog = screen.getByRole("dialog", { name: "Stop syncing this folder?" });
      fireEvent.click(within(dialog).getByRole("button", { name: "Stop syncing" }));
    };
    remove();
    await waitFor(() => expect(screen.queryByRole("button", { name: /folder-2/ })).toBeNull());
    const first = screen.getByRole("button", { name: /folder-1/ });
    await waitFor(() => expect(document.activeElement).toBe(first));

    remove();
    await screen.findByText("No sync jobs yet");
    await waitFor(() => expect(document.activeElement).toBe(screen.getAllByRole("button", { name: "New sync job" })[0]));
  });
});

describe("sync counts of one", () => {
  test("one conflict and one job needing attention read in the singular", () => {
    const counts = { uploaded: 1, downloaded: 0, conflicts: 1, skipped: 0, failed: 1, bytes: 10 };
    expect(detailText(entry("sync-1", 1, { kind: "CycleFinished", path: null, counts }), 0)).toBe(
      "1 uploaded, 0 downloaded, 1 conflict, 0 skipped, 1 failed · 10 B",
    );
    expect(detailText(entry("sync-1", 2, { kind: "CycleFinished", path: null, counts: { ...counts, conflicts: 2 } }), 0)).toContain(
      "2 conflicts,",
    );
    const failing = (n: number) => job(n, { status: status(`sync-${n}`, { state: "Error" }) });
    expect(syncSummary([failing(1)])).toBe("1 needs attention");
    expect(syncSummary([failing(1), failing(2)])).toBe("2 need attention");
  });
});
