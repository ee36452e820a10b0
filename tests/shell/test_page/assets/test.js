// Reports to the test through its `record` command, so the test sees what the page saw.
const bridge = window.__TIDEWELL_BRIDGE__;
const warn = console.warn.bind(console);
console.warn = (...parts) => {
  bridge.invoke("record", { what: "warn", text: parts.join(" ") });
  warn(...parts);
};
bridge.invoke("record", {
  what: "loaded",
  href: window.location.href,
  bridge: Object.keys(bridge).sort(),
  events: typeof window.__TIDEWELL_EVENTS__.dropListener,
  keyVisible: JSON.stringify(bridge).length > 2,
});
