import { render } from "@testing-library/preact";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { ProgressPanel } from "../src/ProgressPanel";
import { LISTENER_ID, Page, settle } from "./harness";

// Each element of a panel as tag.classes plus its own text, in order.
function outline(panel: Element): string[] {
  return Array.from(panel.children).map((child) => {
    const classes = Array.from(child.classList).map((name) => `.${name}`).join("");
    const ownText = Array.from(child.childNodes)
      .filter((node) => node.nodeType === Node.TEXT_NODE)
      .map((node) => node.textContent)
      .join("");
    const inputs = Array.from(child.querySelectorAll("input")).map((input) => `<${input.type}>`);
    return `${child.tagName.toLowerCase()}${classes} ${ownText}${inputs.join("")}`.trim();
  });
}

function panel(page: Page): Element {
  expect(page.panels()).toHaveLength(1);
  return page.panels()[0] as Element;
}

describe("screens hold exactly their elements, classes, texts and order", () => {
  it("loading and checking: a div panel with heading and subtitle, no controls", async () => {
    for (const page of [await Page.started(), await Page.atChecking()]) {
      const shown = panel(page);
      expect(shown.matches("main.launcher > div.panel")).toBe(true);
      expect(outline(shown)).toEqual(["h1.title Tidewell", "p.subtitle Checking for updates..."]);
      page.unmount();
    }
  });

  it("sign-in: a form panel in the documented order, error between checkbox and button", async () => {
    const page = await Page.atLogin();
    const shown = panel(page);
    expect(shown.matches("main.launcher > form.panel")).toBe(true);
    expect(outline(shown)).toEqual([
      "h1.title Tidewell",
      "p.subtitle Sign in to play",
      "label.field Username or email<text>",
      "label.field Password<password>",
      "label.checkbox Remember me<checkbox>",
      "button.primary Sign In",
    ]);
    expect((shown.querySelector("label.checkbox")?.firstElementChild as HTMLInputElement).type).toBe("checkbox");
    expect(page.submitButton().type).toBe("submit");

    await page.signIn();
    await page.fail("login", "bad");
    expect(outline(panel(page))).toEqual([
      "h1.title Tidewell",
      "p.subtitle Sign in to play",
      "label.field Username or email<text>",
      "label.field Password<password>",
      "label.checkbox Remember me<checkbox>",
      "p.error bad",
      "button.primary Sign In",
    ]);
  });

  it("updating: heading, subtitle, track holding one fill, label", async () => {
    const page = await Page.atUpdating();
    const shown = panel(page);
    expect(shown.matches("main.launcher > div.panel")).toBe(true);
    expect(outline(shown)).toEqual([
      "h1.title Tidewell",
      "p.subtitle Downloading update...",
      "div.progress-track",
      "p.progress-label Please wait...",
    ]);
    const track = shown.querySelector(".progress-track") as Element;
    expect(outline(track)).toEqual(["div.progress-fill.indeterminate"]);
  });

  it("ready: heading, subtitle with middle dots, error, Play, Sign out; plain buttons", async () => {
    const page = await Page.atReady("0.9.0-beta");
    expect(outline(panel(page))).toEqual([
      "h1.title Tidewell",
      "p.subtitle Emberhold \u00b7 Up to date \u00b7 0.9.0-beta",
      "button.primary.play Play",
      "button.link Sign out",
    ]);
    expect(page.playButton().type).toBe("button");
    expect(page.signOutButton().type).toBe("button");

    await page.play();
    await page.fail("launch_game", "missing");
    expect(outline(panel(page))).toEqual([
      "h1.title Tidewell",
      "p.subtitle Emberhold \u00b7 Up to date \u00b7 0.9.0-beta",
      "p.error missing",
      "button.primary.play Play",
      "button.link Sign out",
    ]);
  });
});

describe("accessibility", () => {
  it("the error paragraph is announced as an alert", async () => {
    const page = await Page.atChecking();
    await page.fail("check_update", "expired");
    expect(page.container.querySelector("p.error")?.getAttribute("role")).toBe("alert");
  });

  it.each([
    { downloaded: 0, total: 10_485_760, now: "0", fill: "0%", label: "0 MB / 10.0 MB (0%)" },
    { downloaded: 1, total: 10_485_760, now: "0", fill: "0%", label: "0.0 MB / 10.0 MB (0%)" },
    { downloaded: 1, total: 200, now: "1", fill: "1%", label: "0.0 MB / 0.0 MB (1%)" },
    { downloaded: 262_144, total: 10_485_760, now: "3", fill: "3%", label: "0.3 MB / 10.0 MB (3%)" },
    { downloaded: 300, total: 200, now: "100", fill: "100%", label: "0.0 MB / 0.0 MB (100%)" },
    { downloaded: 12_897_484, total: 47_815_065, now: "27", fill: "27%", label: "12.3 MB / 45.6 MB (27%)" },
    { downloaded: 4_096, total: 0, now: null, fill: "", label: "Please wait..." },
  ])("$downloaded of $total: progress bar value $now, fill $fill, label $label", (row) => {
    const { container } = render(
      <ProgressPanel label="Downloading update..." downloaded={row.downloaded} total={row.total} />,
    );
    const track = container.querySelector(".progress-track") as HTMLElement;
    const fill = container.querySelector(".progress-fill") as HTMLElement;
    expect(track.getAttribute("role")).toBe("progressbar");
    expect(track.getAttribute("aria-valuemin")).toBe("0");
    expect(track.getAttribute("aria-valuemax")).toBe("100");
    expect(track.getAttribute("aria-valuenow")).toBe(row.now);
    expect(fill.style.width).toBe(row.fill);
    expect(fill.classList.contains("indeterminate")).toBe(row.now === null);
    expect(container.querySelector(".progress-label")?.textContent).toBe(row.label);
  });

  it("the progress bar follows the events of the running download", async () => {
    const page = await Page.atUpdating();
    const track = () => page.container.querySelector(".progress-track") as HTMLElement;
    expect(track().hasAttribute("aria-valuenow")).toBe(false);
    page.bridge.emit(LISTENER_ID, { downloaded: 150, total: 200 });
    await settle();
    expect(track().getAttribute("aria-valuenow")).toBe("75");
    expect(page.fill().classList.contains("indeterminate")).toBe(false);
  });
});

describe("the HTML document", () => {
  const html = readFileSync(resolve(import.meta.dirname, "../index.html"), "utf8");
  const doc = new DOMParser().parseFromString(html, "text/html");

  it("declares language, character set, viewport and title", () => {
    expect(doc.documentElement.getAttribute("lang")).toBe("en");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1.0",
    );
    expect(doc.title).toBe("Tidewell Launcher");
  });

  it("links one SVG icon from the root and loads one module script", () => {
    const icons = doc.querySelectorAll('link[rel="icon"]');
    expect(icons).toHaveLength(1);
    expect(icons[0]?.getAttribute("type")).toBe("image/svg+xml");
    expect(icons[0]?.getAttribute("href")).toMatch(/^\/[^/]+\.svg$/);
    const scripts = doc.querySelectorAll("script");
    expect(scripts).toHaveLength(1);
    expect(scripts[0]?.getAttribute("type")).toBe("module");
  });

  it("has a body holding only an empty root div", () => {
    expect(Array.from(doc.body.children).map((child) => child.outerHTML)).toEqual(['<div id="root"></div>']);
  });
});
