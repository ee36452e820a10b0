// Walks the whole road in a real browser: the built page with the dev
// stand-in bridge, driven through Chromium's DevTools protocol with real key
// presses and clicks. Prints each step and saves a screenshot of it.
//   node --experimental-websocket scripts/road.mjs [output folder]
// Node 20 needs the flag for its WebSocket client; newer Node has it built in.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { CHROMIUM_FLAGS, servePage } from "./page-server.mjs";

const out = resolve(process.argv[2] ?? mkdtempSync(join(tmpdir(), "tidewell-road-")));
mkdirSync(out, { recursive: true });
const STEP_DEADLINE_MS = 15_000;

const server = await servePage();
const profile = mkdtempSync(join(tmpdir(), "tidewell-chromium-"));
const chromium = spawn(
  "chromium",
  [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, "--remote-debugging-port=0", "about:blank"],
  { stdio: "ignore" },
);

let failed = false;
let debugState;
try {
  const endpoint = await until(() => {
    const file = join(profile, "DevToolsActivePort");
    if (!existsSync(file)) return null;
    const [port] = readFileSync(file, "utf8").split("\n");
    return port ? `http://127.0.0.1:${port}` : null;
  }, "chromium to open its debugging port");
  const targets = await (await fetch(`${endpoint}/json/list`)).json();
  const target = targets.find((candidate) => candidate.type === "page");
  const cdp = await connect(target.webSocketDebuggerUrl);
  await cdp.send("Page.enable");
  await cdp.send("Runtime.enable");
  // A headless page is not always the focused one; without this, typed text
  // can land in a field without the input events a player's typing sends.
  await cdp.send("Emulation.setFocusEmulationEnabled", { enabled: true });
  await cdp.send("Page.bringToFront");
  await cdp.send("Emulation.setDeviceMetricsOverride", { width: 420, height: 620, deviceScaleFactor: 1, mobile: false });

  const evaluate = async (expression) =>
    (await cdp.send("Runtime.evaluate", { expression, returnByValue: true })).result.value;
  const text = (selector) => evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
  debugState = () =>
    evaluate(
      `JSON.stringify({ html: document.querySelector("main")?.outerHTML, values: Array.from(document.querySelectorAll("input")).map((i) => i.value), focus: document.activeElement?.outerHTML, href: location.href })`,
    );
  let shot = 0;
  const step = async (name, check) => {
    const value = await until(async () => ((await check()) ? true : null), name);
    const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
    const file = join(out, `${String(++shot).padStart(2, "0")}-${name.replace(/[^a-z0-9]+/gi, "-")}.png`);
    writeFileSync(file, Buffer.from(data, "base64"));
    console.log(`ok   ${name}  (${file})`);
    return value;
  };
  const key = async (keyName, code, textValue) => {
    const base = { key: keyName, code, windowsVirtualKeyCode: code === "Enter" ? 13 : 0 };
    await cdp.send("Input.dispatchKeyEvent", { type: "keyDown", ...base, ...(textValue ? { text: textValue } : {}) });
    await cdp.send("Input.dispatchKeyEvent", { type: "keyUp", ...base });
  };
  const typeInto = async (selector, value) => {
    await evaluate(`document.querySelector(${JSON.stringify(selector)}).focus()`);
    await evaluate(`document.querySelector(${JSON.stringify(selector)}).select()`);
    await cdp.send("Input.insertText", { text: value });
    await until(
      () => evaluate(`document.querySelector(${JSON.stringify(selector)}).value === ${JSON.stringify(value)}`),
      `${selector} to hold what was typed`,
    );
  };
  const click = async (selector) => {
    const box = await evaluate(
      `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
                return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`,
    );
    for (const type of ["mousePressed", "mouseReleased"]) {
      await cdp.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
    }
  };

  await cdp.send("Page.navigate", { url: `${server.url}?reset=1` });
  await step("start shows the sign-in form with focus in the username field", async () =>
    evaluate(`document.activeElement === document.querySelector('form.panel input[type=text]')`),
  );
  await typeInto("input[type=text]", "player");
  await typeInto("input[type=password]", "wrong");
  await key("Enter", "Enter", "\r");
  // Either sign of the submission counts: on a loaded machine the busy
  // moment can pass between two looks.
  await step(
    "Enter submits the form",
    async () => (await text("button.primary")) === "Signing in..." || (await text("p.error")) !== null,
  );
  await step(
    "a wrong password shows the server's text",
    async () => (await text("p.error")) === "server returned 401 Unauthorized: bad credentials",
  );
  await typeInto("input[type=password]", "ember");
  await click("button.primary");
  await step("signing in clears the error", async () => (await text("p.error")) === null);
  await step("an outdated game starts the download", async () => (await text(".progress-label")) !== null);
  await step("the download shows its progress", async () =>
    /^\d+\.\d MB \/ 45\.6 MB \(\d+%\)$/.test((await text(".progress-label")) ?? ""),
  );
  await step("the installed game is ready", async () => (await text("p.subtitle")) === "Emberhold · Up to date · 1.4.2");
  await click("button.play");
  await step("Play is busy while launching", async () => (await text("button.play")) === "Launching...");
  await step("Play is back when the launch answered", async () => (await text("button.play")) === "Play");

  // A restart: the same page again, without the ?reset of the first visit.
  await cdp.send("Page.navigate", { url: server.url });
  await step("a restart with remembered tokens goes straight to ready", async () =>
    (await text("p.subtitle")) === "Emberhold · Up to date · 1.4.2",
  );
  await click("button.link");
  await step("Sign out leads to a fresh sign-in form", async () =>
    evaluate(`document.querySelector('form.panel input[type=text]')?.value === ''`),
  );
  await cdp.send("Page.navigate", { url: `${server.url}?session=1&fail=launch` });
  await step("a remembered session reaches ready", async () => (await text("button.play")) === "Play");
  await click("button.play");
  await step("a failed launch shows on the ready screen", async () =>
    (await text("p.error")) === "No such file or directory (os error 2)",
  );
  cdp.close();
} catch (error) {
  failed = true;
  if (debugState) console.error(await debugState().catch(() => "(page state unavailable)"));
  console.error(`FAIL ${error.message}`);
} finally {
  chromium.kill();
  await new Promise((done) => chromium.once("close", done));
  rmSync(profile, { recursive: true, force: true });
  server.close();
}
process.exit(failed ? 1 : 0);

async function until(probe, what) {
  const deadline = Date.now() + STEP_DEADLINE_MS;
  for (;;) {
    const value = await probe();
    if (value !== null && value !== false) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for: ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

function connect(url) {
  const socket = new WebSocket(url);
  const waiting = new Map();
  let nextId = 1;
  socket.addEventListener("message", (event) => {
    const message = JSON.parse(event.data);
    const pending = waiting.get(message.id);
    if (!pending) return;
    waiting.delete(message.id);
    if (message.error) pending.reject(new Error(message.error.message));
    else pending.resolve(message.result);
  });
  return new Promise((ready, fail) => {
    socket.addEventListener("error", () => fail(new Error("cannot reach chromium")));
    socket.addEventListener("open", () =>
      ready({
        send(method, params = {}) {
          const id = nextId++;
          socket.send(JSON.stringify({ id, method, params }));
          return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
        },
        close: () => socket.close(),
      }),
    );
  });
}
