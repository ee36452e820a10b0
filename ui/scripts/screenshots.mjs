// Takes a screenshot of each screen of the built page, driven by the dev
// stand-in bridge, in headless Chromium at the launcher window's size.
//   node scripts/screenshots.mjs [output folder]   (default: a new temp folder)
// Needs Debian's chromium. The pictures are for looking at, not committed.
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { runChromium, servePage } from "./page-server.mjs";

const SHOTS = [
  ["1-loading", "?screen=loading"],
  ["2-login", "?screen=login"],
  ["3-checking", "?screen=checking"],
  ["4-updating", "?screen=updating"],
  ["5-ready", "?screen=ready"],
  ["6-updating-indeterminate", "?screen=updating&indeterminate=1"],
  ["7-login-error", "?session=1&fail=check"],
];

const out = resolve(process.argv[2] ?? mkdtempSync(join(tmpdir(), "tidewell-shots-")));
mkdirSync(out, { recursive: true });
const server = await servePage();
try {
  for (const [name, query] of SHOTS) {
    const file = join(out, `${name}.png`);
    const { status, errors } = await runChromium([
      "--virtual-time-budget=6000",
      `--screenshot=${file}`,
      `${server.url}${query}`,
    ]);
    console.log(`${name}: ${status === 0 && existsSync(file) ? file : `failed (${status}): ${errors}`}`);
  }
} finally {
  server.close();
}
