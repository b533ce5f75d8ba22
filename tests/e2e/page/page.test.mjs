// The built page in headless chromium under the release content-security policy, talking to a
// stand-in backend through the program's message-handler bridge.

import { after, before } from "node:test";
import { firstRunBackend, launchBrowser, openPageIn, servePage } from "./support.mjs";
import { pageScenarios } from "./scenarios.mjs";

let server;
let chrome;

before(async () => {
  server = await servePage();
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await server?.close();
});

pageScenarios("the page with a stand-in backend", {
  shotPrefix: "stub-",
  open: async (options = {}) => {
    const backend = options.backend ?? firstRunBackend();
    return openPageIn(chrome.browser, server.url, { ...options, prepare: (context) => backend.attach(context), backend });
  },
});
