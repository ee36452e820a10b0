// Stand-in for the launcher's page until ui/ lands: shows that the bridge answers.
const status = document.getElementById("status");
window.__TIDEWELL_BRIDGE__.invoke("load_saved_session").then(
  (tokens) => { status.textContent = tokens === null ? "No saved session." : "Saved session found."; },
  (error) => { status.textContent = String(error); });
