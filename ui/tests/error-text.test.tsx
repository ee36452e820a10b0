import { fireEvent } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { ERROR_PART_LENGTH, partEnd } from "../src/errorParts";
import { Page, settle } from "./harness";

const PREFIX = "server returned 401 Unauthorized: ";
const ACUTE = "\u0301";
// A combining mark outside the Basic Multilingual Plane: two code units each.
const TREMOLO = "\u{1D167}";
const FAMILY = "\u{1F468}\u200D\u{1F469}\u200D\u{1F467}";

// Every part a text falls into, as the page lays them out one after another.
function parts(text: string, length?: number): string[] {
  const found: string[] = [];
  for (let start = 0; start < text.length; ) {
    const end = partEnd(text, start, length);
    expect(end).toBeGreaterThan(start);
    found.push(text.slice(start, end));
    start = end;
  }
  return found;
}

function isHigh(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

describe("the parts of a long error text", () => {
  it("a text that fits is one part", () => {
    expect(partEnd("bad credentials", 0, 16)).toBe(15);
    expect(partEnd("x".repeat(16), 0, 16)).toBe(16);
    expect(partEnd("x".repeat(17), 0, 16)).toBe(16);
  });

  // Each row: a text longer than a part, and where its first part must end (length 16).
  const ROWS: { what: string; text: string; firstEnd: number }[] = [
    { what: "words end after the last space", text: "credentials refused, again and again", firstEnd: 12 },
    { what: "letters without a space fill the part", text: "A".repeat(40), firstEnd: 16 },
    { what: "a surrogate pair stays whole", text: `a${"\u{1F600}".repeat(20)}`, firstEnd: 15 },
    { what: "a letter keeps its combining mark", text: `e${ACUTE}`.repeat(20), firstEnd: 16 },
    { what: "a letter keeps its two marks", text: `${`x${ACUTE}${ACUTE}`.repeat(6)}${"y".repeat(20)}`, firstEnd: 15 },
    { what: "a joined emoji stays whole", text: `ab${FAMILY}${FAMILY}${FAMILY}`, firstEnd: 10 },
    { what: "a space followed by a mark is no place to cut", text: `abcdefghijklmn ${ACUTE}opqrstuvw`, firstEnd: 16 },
    { what: "a letter under more marks than half a part is cut inside", text: `${PREFIX}x${ACUTE.repeat(99)}`, firstEnd: 16 },
    { what: "a grapheme longer than a part is cut between code points", text: `x${ACUTE.repeat(99)}`, firstEnd: 16 },
    { what: "nor between the halves of a mark outside the BMP", text: `x${TREMOLO.repeat(40)}`, firstEnd: 15 },
  ];

  it.each(ROWS)("$what", ({ text, firstEnd }) => {
    expect(partEnd(text, 0, 16)).toBe(firstEnd);
    const all = parts(text, 16);
    expect(all.join("")).toBe(text);
    for (const part of all) {
      expect(part.length).toBeLessThanOrEqual(16);
      expect(isHigh(part.charCodeAt(part.length - 1))).toBe(false);
    }
  });

  it("the hostile bodies fall into parts of the bounded length, joined back to the same text", () => {
    for (const body of [`x${ACUTE.repeat(131_072)}`, "A".repeat(1 << 16), `${FAMILY} `.repeat(4_000)]) {
      const text = PREFIX + body;
      const all = parts(text);
      expect(all.join("")).toBe(text);
      expect(Math.max(...all.map((part) => part.length))).toBeLessThanOrEqual(ERROR_PART_LENGTH);
      expect(all.length).toBeLessThan((2 * text.length) / ERROR_PART_LENGTH + 2);
    }
  }, 30_000);
});

// The paragraph's parts and whether it offers more.
function shownParts(page: Page): { parts: string[]; more: HTMLButtonElement | null } {
  const paragraph = page.container.querySelector("p.error");
  if (!paragraph) throw new Error("no error paragraph");
  const spans = Array.from(paragraph.querySelectorAll(".error-part"));
  return {
    parts: spans.map((span) => span.textContent ?? ""),
    more: paragraph.querySelector("button.error-more"),
  };
}

describe("a long error text on the page", () => {
  it("a refused sign-in with megabytes shows a bounded first part at once, and Show more the next", async () => {
    for (const body of [`x${ACUTE.repeat(524_288)}`, "A".repeat(4 << 20)]) {
      const text = PREFIX + body;
      const page = await Page.atLogin();
      await page.signIn();
      await page.fail("login", text);
      let shown = shownParts(page);
      expect(shown.parts).toHaveLength(1);
      expect(shown.parts[0]?.length).toBe(ERROR_PART_LENGTH);
      expect(text.startsWith(shown.parts[0] ?? "-")).toBe(true);
      expect(shown.more?.textContent).toBe("Show more");
      expect(shown.more?.type).toBe("button");

      fireEvent.click(shown.more as HTMLButtonElement);
      await settle();
      shown = shownParts(page);
      expect(shown.parts).toHaveLength(2);
      expect(shown.parts.join("")).toBe(text.slice(0, 2 * ERROR_PART_LENGTH));
      // Showing more is no new submission.
      expect(page.bridge.invoked()).toEqual(["load_saved_session", "login"]);
      page.unmount();
    }
  }, 30_000);

  it("Show more reveals the whole text, byte for byte, and then goes", async () => {
    const text = `${PREFIX}${"credentials refused, ".repeat(200)}${"\u{1F600}".repeat(700)}x${ACUTE.repeat(2500)}end`;
    const page = await Page.atReady();
    await page.play();
    await page.fail("launch_game", text);
    for (let clicks = 0; ; clicks += 1) {
      const { more } = shownParts(page);
      if (more === null) break;
      expect(clicks).toBeLessThan(text.length);
      fireEvent.click(more);
      await settle();
    }
    const shown = shownParts(page);
    expect(shown.parts.join("")).toBe(text);
    expect(shown.parts).toEqual(parts(text));
    expect(page.look()).toBe("ready");
  });

  it("a text of exactly one part shows as a short one does: the text alone", async () => {
    const text = "e".repeat(ERROR_PART_LENGTH);
    const page = await Page.atChecking();
    await page.fail("check_update", text);
    expect(page.error()).toBe(text);
    expect(page.container.querySelector("p.error")?.children).toHaveLength(0);
  });

  it("the next error starts again from its own first part", async () => {
    const first = "A".repeat(5 * ERROR_PART_LENGTH);
    const page = await Page.atReady();
    await page.play();
    await page.fail("launch_game", first);
    fireEvent.click(shownParts(page).more as HTMLButtonElement);
    await settle();
    expect(shownParts(page).parts).toHaveLength(2);

    const second = "B".repeat(3 * ERROR_PART_LENGTH);
    await page.play();
    await page.fail("launch_game", second);
    expect(shownParts(page).parts).toEqual(["B".repeat(ERROR_PART_LENGTH)]);
  });
});
