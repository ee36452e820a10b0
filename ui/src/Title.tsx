export function Title() {
  return <h1 class="title">Tidewell</h1>;
}
