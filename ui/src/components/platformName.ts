// The platform's name, from the program's answer or the user agent, and the attribute the style
// sheet reads. Nothing here needs React: the boot script that runs before the page's body uses it.

export type Platform = "mac" | "windows" | "linux";

export function platformFromOs(os: string | null | undefined): Platform | null {
  switch (os) {
    case "macos":
      return "mac";
    case "windows":
      return "windows";
    case "linux":
      return "linux";
    default:
      return null;
  }
}

export function platformFromUserAgent(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "mac";
  if (ua.includes("win")) return "windows";
  return "linux";
}

export function resolvePlatform(os: string | null | undefined, userAgent: string): Platform {
  return platformFromOs(os) ?? platformFromUserAgent(userAgent);
}

// The style sheet picks its font stacks by the root's data-platform.
export function applyPlatformAttribute(platform: Platform, root: HTMLElement = document.documentElement): void {
  root.setAttribute("data-platform", platform);
}

export function currentUserAgent(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}
