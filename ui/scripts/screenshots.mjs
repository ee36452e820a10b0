// Takes a screenshot of each screen of the built page, driven by the dev
// stand-in bridge, in headless Chromium at the launcher window's size.
//   node scripts/screenshots.mjs [output folder]   (default: a new temp folder)
// Needs Debian's chromium. The pictures are for looking at, not committed.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const UI = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const out = resolve(process.argv[2] ?? mkdtempSync(join(tmpdir(), "tidewell-shots-")));
mkdirSync(out, { recursive: true });
const page = mkdtempSync(join(tmpdir(), "tidewell-page-"));

const SHOTS = [
  ["1-loading", "?screen=loading"],
  ["2-login", "?screen=login"],
  ["3-checking", "?screen=checking"],
  ["4-updating", "?screen=updating"],
  ["5-ready", "?screen=ready"],
  ["6-updating-indeterminate", "?screen=updating&indeterminate=1"],
  ["7-login-error", "?session=1&fail=check"],
];

const build = spawnSync("npm", ["run", "build"], {
  cwd: UI,
  env: { ...process.env, PAGE_OUT_DIR: page },
  stdio: "inherit",
});
if (build.status !== 0) process.exit(build.status ?? 1);

const fakeBridge = ts.transpileModule(readFileSync(join(UI, "dev/fake-bridge.ts"), "utf8"), {
  compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext },
}).outputText;

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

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
  // Stands in for the shell's injection at document start.
  const html = readFileSync(join(page, "index.html"), "utf8").replace(
    "<head>",
    '<head>\n    <script type="module" src="/fake-bridge.js"></script>',
  );
  response.writeHead(200, { "Content-Type": "text/html" }).end(html);
});

// Chromium runs asynchronously: this same process must keep answering it.
function shoot(port, name, query) {
  const profile = mkdtempSync(join(tmpdir(), "tidewell-chromium-"));
  const file = join(out, `${name}.png`);
  return new Promise((done) => {
    const child = spawn(
      "chromium",
      [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--hide-scrollbars",
        `--user-data-dir=${profile}`,
        "--window-size=420,620",
        "--virtual-time-budget=6000",
        `--screenshot=${file}`,
        `http://127.0.0.1:${port}/${query}`,
      ],
      { stdio: ["ignore", "ignore", "pipe"] },
    );
    let errors = "";
    child.stderr.on("data", (chunk) => (errors += chunk));
    child.on("close", (status) => {
      rmSync(profile, { recursive: true, force: true });
      done(status === 0 && existsSync(file) ? file : `failed (${status}): ${errors}`);
    });
  });
}

server.listen(0, "127.0.0.1", async () => {
  const { port } = server.address();
  for (const [name, query] of SHOTS) console.log(`${name}: ${await shoot(port, name, query)}`);
  server.close();
  rmSync(page, { recursive: true, force: true });
});
