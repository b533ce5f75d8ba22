import { describe, expect, test, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { AddAccountDialog } from "../../../../ui/src/accounts/AddAccountDialog";
import type { AddAccountTab } from "../../../../ui/src/accounts/addAccountForm";
import { Reject, flush, type Handler } from "../support/fakeBackend";
import { renderWith } from "../support/renderPage";
import { account } from "./fixtures";

// Opens the dialog on the given tab; `null` opens it as the shell does, without a tab in mind.
function open(handlers: Record<string, Handler>, initialTab: AddAccountTab | null = "AccessKey") {
  const onClose = vi.fn();
  const onAdded = vi.fn();
  const r = renderWith(
    () => (
      <AddAccountDialog
        accounts={[account({ accountId: "123456789012" })]}
        initialTab={initialTab ?? undefined}
        onClose={onClose}
        onAdded={onAdded}
      />
    ),
    { accounts_list: () => [], accounts_list_profiles: () => [], ...handlers },
  );
  return { ...r, onClose, onAdded };
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

describe("add-account dialog", () => {
  test("an access key is sent once, shaped as typed; success hands the summary on and closes", async () => {
    const added = account({ accountContextId: "new" });
    const { backend, onAdded, onClose } = open({ accounts_add: () => added });
    expect(document.activeElement).toBe(input("Display name"));
    const submit = screen.getByRole("button", { name: "Add account" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    type("Access key ID", " AKIAEXAMPLE ");
    type("Secret access key", "secret ");
    type("Region", " us-east-1 ");
    expect(submit.disabled).toBe(false);
    fireEvent.click(submit);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onAdded).toHaveBeenCalledWith(added);
    expect(backend.calls("accounts_add").map((c) => c.args["request"])).toEqual([
      {
        source: "AccessKey",
        displayName: "Access key",
        credentials: { accessKeyId: "AKIAEXAMPLE", secretAccessKey: "secret ", sessionToken: null },
        region: "us-east-1",
        endpoint: null,
      },
    ]);
  });

  test("a refusal keeps the dialog open with the error, wipes the secrets and says so", async () => {
    const { onClose } = open({
      accounts_add: () => {
        throw new Reject({ kind: "InvalidInput", field: "credentials.accessKeyId", message: "That is not an access key ID." });
      },
    });
    type("Access key ID", "bad");
    type("Secret access key", "s");
    type("Session token", "t");
    type("Region", "us-east-1");
    fireEvent.submit(input("Region").form!);
    expect(await screen.findByText("That value will not work")).toBeTruthy();
    // The field is named by its label, not by the request path.
    expect(screen.getByText("Check “Access key ID” and try again.")).toBeTruthy();
    // The backend's sentence: in the notice and again at the field.
    expect(screen.getAllByText("That is not an access key ID.")).toHaveLength(2);
    expect(screen.getByRole("status").textContent).toBe("Cleared the keys from this window.");
    expect(input("Secret access key").value).toBe("");
    expect(input("Session token").value).toBe("");
    expect(input("Access key ID").value).toBe("bad");
    expect(onClose).not.toHaveBeenCalled();
  });

  test("a refused field is marked, carries the backend's sentence and takes the focus; the endpoint section opens for its URL", async () => {
    const refusals = [
      { field: "credentials.accessKeyId", message: "An access key ID is 16 to 128 letters and digits.", label: "Access key ID" },
      { field: "endpoint.url", message: "A plain http endpoint is only allowed for localhost. Use https.", label: "Endpoint URL" },
    ];
    for (const refusal of refusals) {
      const { view } = open({
        accounts_add: () => {
          throw new Reject({ kind: "InvalidInput", field: refusal.field, message: refusal.message });
        },
      });
      type("Access key ID", "bad");
      type("Secret access key", "s");
      type("Region", "us-east-1");
      type("Endpoint URL", "http://example.com");
      fireEvent.submit(input("Region").form!);
      await waitFor(() => expect(document.activeElement).toBe(input(refusal.label)));
      const field = input(refusal.label);
      expect(field.getAttribute("aria-invalid")).toBe("true");
      const described = (field.getAttribute("aria-describedby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent);
      expect(described).toContain(refusal.message);
      expect((field.closest("details") ?? { open: true }).open).toBe(true);
      // Only the refused field is marked.
      expect(screen.getAllByRole("textbox").filter((e) => e.getAttribute("aria-invalid") === "true")).toEqual([field]);
      view.unmount();
    }
  });

  test("opened without a tab: no shared profile moves it on to Access key; with one it stays on Shared profile", async () => {
    const first = open({}, null);
    await waitFor(() => expect(screen.getByRole("tab", { name: "Access key" }).getAttribute("aria-selected")).toBe("true"));
    expect(input("Access key ID")).toBeTruthy();
    expect(document.activeElement).toBe(input("Display name"));
    first.view.unmount();
    open(
      { accounts_list_profiles: () => [{ name: "dev", kind: "Static", region: null, ssoSession: null, roleArn: null, requiresMfa: false }] },
      null,
    );
    expect(await screen.findByRole("option", { name: "dev (access keys)" })).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Shared profile" }).getAttribute("aria-selected")).toBe("true");
  });

  test("while adding: Adding…, Cancel disabled, Escape ignored", async () => {
    let answer: (v: unknown) => void = () => {};
    const { onClose } = open({ accounts_add: () => new Promise((r) => (answer = r)) }, "Environment");
    fireEvent.click(screen.getByRole("button", { name: "Add account" }));
    const adding = await screen.findByRole("button", { name: "Adding…" });
    expect((adding as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    answer(account({ accountContextId: "env" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  test("tabs: arrows wrap and move focus; a tab change wipes the secrets but keeps other fields", async () => {
    open({}, "AccessKey");
    type("Secret access key", "typed-secret");
    type("Region", "eu-west-1");
    const tab = screen.getByRole("tab", { name: "Access key" });
    expect(tab.getAttribute("aria-selected")).toBe("true");
    expect(tab.tabIndex).toBe(0);
    expect(screen.getByRole("tab", { name: "Shared profile" }).tabIndex).toBe(-1);
    fireEvent.keyDown(tab, { key: "ArrowRight" });
    expect(document.activeElement).toBe(screen.getByRole("tab", { name: "Assume role" }));
    expect(screen.getByRole("tabpanel").getAttribute("aria-labelledby")).toBe("add-account-tab-AssumeRole");
    expect(input("Region (optional)").value).toBe("eu-west-1");
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(document.activeElement).toBe(screen.getByRole("tab", { name: "Shared profile" }));
    fireEvent.click(screen.getByRole("tab", { name: "Access key" }));
    expect(input("Secret access key").value).toBe("");
    await flush();
  });

  test("profiles are read only while the Shared profile tab shows; options name kind, region and MFA", async () => {
    const { backend } = open(
      {
        accounts_list_profiles: () => [
          { name: "dev", kind: "Static", region: null, ssoSession: null, roleArn: null, requiresMfa: false },
          { name: "ops", kind: "AssumeRole", region: "eu-west-1", ssoSession: null, roleArn: "arn", requiresMfa: true },
        ],
        accounts_add: (req) => account({ displayName: String((req as { displayName: string }).displayName) }),
      },
      "AccessKey",
    );
    await flush();
    expect(backend.calls("accounts_list_profiles")).toHaveLength(0);
    fireEvent.click(screen.getByRole("tab", { name: "Shared profile" }));
    expect(await screen.findByRole("option", { name: "ops (assumes a role, eu-west-1, MFA)" })).toBeTruthy();
    expect(screen.getByRole("option", { name: "dev (access keys)" })).toBeTruthy();
    expect(backend.calls("accounts_list_profiles")).toHaveLength(1);
    fireEvent.change(screen.getByLabelText("Profile"), { target: { value: "ops" } });
    fireEvent.click(screen.getByText("Custom S3 endpoint"));
    type("Endpoint URL", "http://127.0.0.1:5000");
    fireEvent.click(screen.getByRole("button", { name: "Add account" }));
    await waitFor(() => expect(backend.calls("accounts_add")).toHaveLength(1));
    expect(backend.calls("accounts_add")[0]!.args["request"]).toEqual({
      source: "Profile",
      displayName: "ops",
      profileName: "ops",
      region: null,
      endpoint: { url: "http://127.0.0.1:5000", forcePathStyle: true },
    });
  });

  test("no profiles, and a failed read, each say so", async () => {
    const first = open({}, "Profile");
    expect(await screen.findByText("No profiles found in your shared AWS config files.")).toBeTruthy();
    first.view.unmount();
    open({ accounts_list_profiles: () => { throw new Reject({ kind: "Internal", message: "Config unreadable." }); } }, "Profile");
    expect(await screen.findByText("Config unreadable.")).toBeTruthy();
  });

  test("assume role lists the accounts to assume from", async () => {
    const { backend } = open({ accounts_add: () => account() }, "AssumeRole");
    expect(screen.getByRole("option", { name: "Main (123456789012)" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Credentials to assume from"), { target: { value: "acc-1" } });
    type("Role ARN", "arn:aws:iam::123456789012:role/ReadOnly");
    type("External ID", "ext");
    fireEvent.click(screen.getByRole("button", { name: "Add account" }));
    await waitFor(() => expect(backend.calls("accounts_add")).toHaveLength(1));
    expect(backend.calls("accounts_add")[0]!.args["request"]).toMatchObject({
      source: "AssumeRole",
      sourceAccountContextId: "acc-1",
      externalId: "ext",
      durationSeconds: null,
    });
  });
});

const START = {
  ssoFlowId: "flow-1",
  flow: "DeviceCode",
  verificationUri: "https://device.sso.eu-west-1.amazonaws.com/",
  userCode: "ABCD-EFGH",
  expiresAt: 1_800_000_600_000,
  pollIntervalSecs: 0,
};
const ROLES = [
  { accountId: "111", accountName: "Prod", roleName: "Admin" },
  { accountId: "222", accountName: null, roleName: "Admin" },
  { accountId: "333", accountName: "Dev", roleName: "Read" },
];

async function signIn(handlers: Record<string, Handler>, useCode = false) {
  const r = open(handlers, "AccessKey");
  type("Region", "us-west-2");
  fireEvent.click(screen.getByRole("tab", { name: "Identity Center" }));
  type("Start URL", " https://org.awsapps.com/start ");
  type("Identity Center region", "eu-west-1");
  fireEvent.click(screen.getByRole("button", { name: useCode ? "Use a code instead" : "Continue in browser" }));
  await screen.findByRole("group", { name: "Waiting for you to approve the sign-in" });
  return r;
}

describe("Identity Center sign-in", () => {
  test("start buttons need both fields", () => {
    open({}, "Sso");
    const go = screen.getByRole("button", { name: "Continue in browser" }) as HTMLButtonElement;
    const code = screen.getByRole("button", { name: "Use a code instead" }) as HTMLButtonElement;
    expect(go.disabled && code.disabled).toBe(true);
    type("Start URL", "https://x/start");
    type("Identity Center region", "  ");
    expect(go.disabled && code.disabled).toBe(true);
    type("Identity Center region", "eu-west-1");
    expect(go.disabled || code.disabled).toBe(false);
  });

  test("code, polls until complete, roles chosen; the second failing leaves it and the third to retry", async () => {
    let polls = 0;
    let adds = 0;
    const { backend, onAdded, onClose } = await signIn(
      {
        sso_start: () => START,
        sso_poll: () => (++polls < 2 ? { state: "Pending" } : { state: "Complete", roles: ROLES }),
        accounts_add: (req) => {
          adds += 1;
          if (adds === 2) throw new Reject({ kind: "Network", message: "Connection reset." });
          return account({ accountContextId: `new-${adds}`, displayName: String((req as { displayName: string }).displayName) });
        },
      },
      true,
    );
    expect(backend.calls("sso_start")[0]!.args["request"]).toEqual({
      startUrl: "https://org.awsapps.com/start",
      ssoRegion: "eu-west-1",
      mode: "deviceCode",
    });
    expect(screen.getByText("ABCD-EFGH").className).toBe("sso-code");
    expect(screen.getByText(/^If the browser did not open, go to/).textContent).toMatch(
      /^If the browser did not open, go to https:\/\/device\.sso\.eu-west-1\.amazonaws\.com\/ and enter the code\. This request expires at .+\.$/,
    );
    const rolesGroup = await screen.findByRole("group", { name: "Roles to add" });
    expect(document.activeElement).toBe(rolesGroup);
    expect(polls).toBe(2);
    expect(backend.calls("sso_poll").every((c) => (c.args["request"] as { ssoFlowId: string }).ssoFlowId === "flow-1")).toBe(true);
    const add = screen.getByRole("button", { name: "Add 0 accounts" }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("Prod · 111 · Admin"));
    expect(screen.getByRole("button", { name: "Add 1 account" })).toBeTruthy();
    fireEvent.click(screen.getByLabelText("222 · 222 · Admin"));
    fireEvent.click(screen.getByLabelText("Dev · 333 · Read"));
    fireEvent.click(screen.getByRole("button", { name: "Add 3 accounts" }));
    expect(await screen.findByText("Cannot reach AWS")).toBeTruthy();
    expect(onAdded).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
    expect(backend.calls("accounts_add").map((c) => c.args["request"])).toEqual([
      {
        source: "Sso",
        displayName: "Prod · Admin",
        startUrl: "https://org.awsapps.com/start",
        ssoRegion: "eu-west-1",
        accountId: "111",
        roleName: "Admin",
        region: "us-west-2",
      },
      expect.objectContaining({ accountId: "222", displayName: "222 · Admin", region: "us-west-2" }),
    ]);
    expect((screen.getByLabelText("Prod · 111 · Admin · added") as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Add 2 accounts" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onAdded).toHaveBeenCalledTimes(3);
    // The flow had completed: nothing to cancel.
    expect(backend.calls("sso_cancel")).toHaveLength(0);
  });

  test("a failed poll returns to the form with the fields kept and the error shown", async () => {
    await signIn({
      sso_start: () => ({ ...START, flow: "AuthorizationCode", userCode: null }),
      sso_poll: () => {
        throw new Reject({ kind: "ExpiredToken", message: "The sign-in took too long. Start again." });
      },
    });
    expect(screen.getByText(/^Your browser should now be asking you to approve this sign-in\. Approve it there/)).toBeTruthy();
    expect(screen.getByText(/ to continue\. This request expires at /)).toBeTruthy();
    await screen.findByRole("group", { name: "Identity Center sign-in" });
    expect(screen.getByText("The sign-in took too long. Start again.")).toBeTruthy();
    expect(input("Start URL").value).toBe("https://org.awsapps.com/start");
    expect(input("Identity Center region").value).toBe("eu-west-1");
  });

  test("Start over cancels the flow, and a late poll answer is ignored", async () => {
    let answerPoll: (v: unknown) => void = () => {};
    const { backend } = await signIn({
      sso_start: () => START,
      sso_poll: () => new Promise((r) => (answerPoll = r)),
      sso_cancel: () => null,
    });
    await waitFor(() => expect(backend.calls("sso_poll")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Start over" }));
    expect(screen.getByRole("group", { name: "Identity Center sign-in" })).toBeTruthy();
    await act(async () => {
      answerPoll({ state: "Complete", roles: ROLES });
      await flush();
    });
    expect(screen.queryByRole("group", { name: "Roles to add" })).toBeNull();
    expect(backend.calls("sso_cancel").map((c) => c.args["request"])).toEqual([{ ssoFlowId: "flow-1" }]);
  });

  test("closing while authorizing cancels the flow once; a device flow without a code says so", async () => {
    const { backend, view } = await signIn({
      sso_start: () => ({ ...START, userCode: null, pollIntervalSecs: 30 }),
      sso_cancel: () => null,
    });
    expect(screen.getByText(/did not receive a code to compare/)).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    view.unmount();
    await flush();
    expect(backend.calls("sso_cancel").map((c) => c.args["request"])).toEqual([{ ssoFlowId: "flow-1" }]);
    expect(backend.calls("sso_poll")).toHaveLength(0);
  });

  test("a failed start stays on the form with the error", async () => {
    open({ sso_start: () => { throw new Reject({ kind: "BrowserUnavailable", message: "No browser." }); } }, "Sso");
    type("Start URL", "https://x/start");
    type("Identity Center region", "eu-west-1");
    fireEvent.click(screen.getByRole("button", { name: "Continue in browser" }));
    expect(await screen.findByText("No web browser available")).toBeTruthy();
    expect(screen.getByRole("group", { name: "Identity Center sign-in" })).toBeTruthy();
  });
});
