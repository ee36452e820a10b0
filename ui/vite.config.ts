import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import preact from "@preact/preset-vite";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The shell's build passes a folder inside its own build tree; everything in
// that folder is embedded into the executable, so the folder is emptied first
// to keep files of an earlier build (with other hashed names) out of it.
const HERE = dirname(fileURLToPath(import.meta.url));
const OUT_DIR = resolve(HERE, process.env["PAGE_OUT_DIR"] || "dist");

// In the running program the shell injects the bridge before any page script.
// For design work in an ordinary browser a stand-in plays that role; only the
// dev server adds it, so a production build never contains it.
function devBridge(): Plugin {
  return {
    name: "tidewell-dev-bridge",
    apply: "serve",
    transformIndexHtml: {
      order: "pre",
      handler: () => [
        {
          tag: "script",
          attrs: { type: "module", src: "/dev/fake-bridge.ts" },
          injectTo: "head-prepend",
        },
      ],
    },
  };
}

export default defineConfig({
  plugins: [preact(), devBridge()],
  base: "/",
  build: {
    outDir: OUT_DIR,
    emptyOutDir: true,
    assetsDir: "assets",
    // The shell serves exactly one script and one stylesheet: no preload
    // helper, no split stylesheet, no asset turned into a data URL.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
  },
});
