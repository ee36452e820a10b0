import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { LauncherApp } from "../src/LauncherApp";
import { FakeBridge } from "./fake-bridge";

export const TOKENS = { access: "access-saved", refresh: "refresh-saved" };
export const ISSUED = { access: "access-issued", refresh: "refresh-issued" };
export const LISTENER_ID = 77;

// What the player sees; "loading" and "checking" share one look.
export type Look = "checking" | "login" | "updating" | "ready";

// Lets every answered call run its continuation and the view re-render.
// A zero-delay timer runs only after all pending promise jobs are done.
export async function settle(): Promise<void> {
  await act(async () => {
    await new Promise((done) => setTimeout(done, 0));
  });
}

export class Page {
  readonly bridge = new FakeBridge().install();
  private readonly rendered = render(<LauncherApp />);

  get container(): HTMLElement {
    return this.rendered.container as HTMLElement;
  }

  unmount(): void {
    this.rendered.unmount();
  }

  panels(): Element[] {
    return Array.from(this.container.querySelectorAll("main.launcher > *"));
  }

  look(): Look {
    const panels = this.panels();
    if (panels.length !== 1) throw new Error(`expected one panel, found ${panels.length}`);
    const panel = panels[0] as Element;
    if (panel.matches("form.panel")) return "login";
    if (panel.querySelector(".progress-track")) return "updating";
    if (panel.querySelector("button.play")) return "ready";
    if (panel.querySelector(".subtitle")?.textContent === "Checking for updates...") return "checking";
    throw new Error(`unknown panel: ${panel.outerHTML}`);
  }

  error(): string | null {
    const paragraphs = this.container.querySelectorAll("p.error");
    if (paragraphs.length > 1) throw new Error("more than one error paragraph");
    return paragraphs[0]?.textContent ?? null;
  }

  async answer(cmd: string, value: unknown): Promise<void> {
    this.bridge.resolve(cmd, value);
    await settle();
  }

  async fail(cmd: string, failure: unknown): Promise<void> {
    this.bridge.reject(cmd, failure);
    await settle();
  }

  // ---- the sign-in form ----

  form(): HTMLFormElement {
    const form = this.container.querySelector("form.panel");
    if (!(form instanceof HTMLFormElement)) throw new Error("no sign-in form");
    return form;
  }

  username(): HTMLInputElement {
    return this.form().querySelector('input[type="text"]') as HTMLInputElement;
  }

  password(): HTMLInputElement {
    return this.form().querySelector('input[type="password"]') as HTMLInputElement;
  }

  remember(): HTMLInputElement {
    return this.form().querySelector('input[type="checkbox"]') as HTMLInputElement;
  }

  submitButton(): HTMLButtonElement {
    return this.form().querySelector("button") as HTMLButtonElement;
  }

  async type(username: string, password: string, remember = true): Promise<void> {
    fireEvent.input(this.username(), { target: { value: username } });
    fireEvent.input(this.password(), { target: { value: password } });
    if (this.remember().checked !== remember) fireEvent.click(this.remember());
    await settle();
  }

  /** Submits as Enter in a field does; false when the page prevented the document's own submission. */
  async submit(): Promise<boolean> {
    const notPrevented = fireEvent.submit(this.form());
    await settle();
    return notPrevented;
  }

  async signIn(username = "player", password = "ember", remember = true): Promise<void> {
    await this.type(username, password, remember);
    await this.submit();
  }

  // ---- the ready screen ----

  playButton(): HTMLButtonElement {
    return this.container.querySelector("button.primary.play") as HTMLButtonElement;
  }

  signOutButton(): HTMLButtonElement {
    return this.container.querySelector("button.link") as HTMLButtonElement;
  }

  async play(): Promise<void> {
    fireEvent.click(this.playButton());
    await settle();
  }

  async signOut(): Promise<void> {
    fireEvent.click(this.signOutButton());
    await settle();
  }

  // ---- the progress screen ----

  progressLabel(): string | null | undefined {
    return this.container.querySelector(".progress-label")?.textContent;
  }

  fill(): HTMLElement {
    return this.container.querySelector(".progress-fill") as HTMLElement;
  }

  // ---- roads to each state ----

  static async started(): Promise<Page> {
    const page = new Page();
    await settle();
    return page;
  }

  static async atLogin(): Promise<Page> {
    const page = await Page.started();
    await page.answer("load_saved_session", null);
    return page;
  }

  /** Saved tokens found; check_update is waiting for its answer. */
  static async atChecking(): Promise<Page> {
    const page = await Page.started();
    await page.answer("load_saved_session", TOKENS);
    return page;
  }

  /** Check said outdated; the subscription is answered and download_and_install is waiting. */
  static async atUpdating(version = "2.0.0"): Promise<Page> {
    const page = await Page.atChecking();
    await page.answer("check_update", { version, up_to_date: false });
    await page.answer("plugin:event|listen", LISTENER_ID);
    return page;
  }

  static async atReady(version = "1.9.3"): Promise<Page> {
    const page = await Page.atChecking();
    await page.answer("check_update", { version, up_to_date: true });
    return page;
  }
}

export { cleanup };
