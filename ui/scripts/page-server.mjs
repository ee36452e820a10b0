// Builds the page into a temporary folder and serves it on 127.0.0.1 with the
// dev stand-in bridge put in front of the page's own script, the way the
// shell injects its bridge at document start. Shared by the screenshot and
// road scripts; nothing here is part of the shipped page.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

export const UI = resolve(dirname(fileURLToPath(import.meta.url)), "..");

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

export async function servePage() {
  const page = mkdtempSync(join(tmpdir(), "tidewell-page-"));
  const build = spawnSync("npm", ["run", "build"], {
    cwd: UI,
    env: { ...process.env, PAGE_OUT_DIR: page },
    stdio: "inherit",
  });
  if (build.status !== 0) throw new Error("page build failed");

  const fakeBridge = ts.transpileModule(readFileSync(join(UI, "dev/fake-bridge.ts"), "utf8"), {
    compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext },
  }).outputText;

  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname));
    if (path === "/fake-bridge.js") {
      response.writeHead(200, { "Content-Type": "text/javascript" }).end(fakeBridge);
      return;
    }
    const file = join(page, path);
    if (path !== "/" && file.startsWith(page) && existsSync(file) && extname(file) !== "") {
      response.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
      response.end(readFileSync(file));
      return;
    }
    const html = readFileSync(join(page, "index.html"), "utf8").replace(
      "<head>",
      '<head>\n    <script type="module" src="/fake-bridge.js"></script>',
    );
    response.writeHead(200, { "Content-Type": "text/html" }).end(html);
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close() {
      server.close();
      rmSync(page, { recursive: true, force: true });
    },
  };
}

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--hide-scrollbars",
  "--window-size=420,620",
];

/** Runs chromium to its end (asynchronously: this process must keep serving it). */
export function runChromium(args) {
  const profile = mkdtempSync(join(tmpdir(), "tidewell-chromium-"));
  return new Promise((done) => {
    const child = spawn("chromium", [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, ...args], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    let errors = "";
    child.stderr.on("data", (chunk) => (errors += chunk));
    child.on("close", (status) => {
      rmSync(profile, { recursive: true, force: true });
      done({ status, errors });
    });
  });
}
