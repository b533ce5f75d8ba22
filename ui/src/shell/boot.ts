// What the page's boot script (src/boot.ts) does before the body is parsed: it gives the
// document the platform's fonts and the stored theme before anything is drawn, so the shell
// drawn at build time (src/prerender.tsx) appears as it will stay, and it tells the program of
// the first frame that holds that shell, which comes while the page's own script still loads.

import { applyPlatformAttribute, platformFromUserAgent } from "../components/platformName";
import { reportFirstFrame } from "../ipc/firstFrame";
import { applyThemePreference, readThemePreference } from "./themeStore";

export function bootPage(win: Window = window): void {
  const doc = win.document;
  applyPlatformAttribute(platformFromUserAgent(win.navigator.userAgent), doc.documentElement);
  applyThemePreference(readThemePreference(() => win.localStorage), doc.documentElement);
  // Once the body is parsed ("interactive", before the page's module script runs). Without a
  // drawn shell the page's first render reports its own frame.
  const reportWhenParsed = () => {
    if (doc.readyState === "loading") return;
    doc.removeEventListener("readystatechange", reportWhenParsed);
    if (doc.querySelector("#root > .prerendered")) win.requestAnimationFrame(() => reportFirstFrame(win));
  };
  doc.addEventListener("readystatechange", reportWhenParsed);
  reportWhenParsed();
}
