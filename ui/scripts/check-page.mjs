// Run after every build: the shell embeds every file of the output folder and
// serves exactly four page files, so anything else there is a build fault.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const UI = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const out = resolve(UI, process.env.PAGE_OUT_DIR || "dist");

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [relative(out, path)];
  });
}

const found = files(out).sort();
const problems = [];
const scripts = found.filter((path) => /^assets\/[^/]+\.js$/.test(path));
const styles = found.filter((path) => /^assets\/[^/]+\.css$/.test(path));
const icons = found.filter((path) => /^[^/]+\.svg$/.test(path));
if (!found.includes("index.html")) problems.push("no index.html");
if (scripts.length !== 1) problems.push(`expected one script under assets/, found ${scripts.length}`);
if (styles.length !== 1) problems.push(`expected one stylesheet under assets/, found ${styles.length}`);
if (icons.length !== 1) problems.push(`expected one SVG icon at the root, found ${icons.length}`);
const expected = new Set(["index.html", ...scripts, ...styles, ...icons]);
for (const path of found) if (!expected.has(path)) problems.push(`unexpected file ${path}`);

if (problems.length === 0) {
  const html = readFileSync(join(out, "index.html"), "utf8");
  for (const path of [scripts[0], styles[0], icons[0]]) {
    if (!html.includes(`"/${path}"`)) problems.push(`index.html does not refer to /${path}`);
  }
  if ((html.match(/<script\b/g) ?? []).length !== 1) problems.push("index.html must load exactly one script");
  // The dev stand-in bridge must never reach the shipped page.
  for (const path of [scripts[0], "index.html"]) {
    if (readFileSync(join(out, path), "utf8").includes("tidewell-dev")) problems.push(`${path} holds the dev bridge`);
  }
}

if (problems.length > 0) {
  console.error(`page build in ${out} is not what the shell embeds:\n  ${problems.join("\n  ")}`);
  process.exit(1);
}
console.log(`page files in ${out}: ${found.join(", ")}`);
