const BYTES_PER_MEGABYTE = 1024 * 1024;

export function formatMegabytes(bytes: number): string {
  if (bytes <= 0) return "0 MB";
  // Dividing by a power of two is exact, and toFixed picks the larger
  // neighbour on an exact tie, so halves round upward as shown to the player.
  return `${(bytes / BYTES_PER_MEGABYTE).toFixed(1)} MB`;
}

export function isIndeterminate(total: number): boolean {
  return total <= 0;
}

export function progressPercent(downloaded: number, total: number): number {
  if (isIndeterminate(total)) return 0;
  // Multiplying first keeps the quotient a single correctly rounded division,
  // so a true half (1 of 200) is not pushed below .5 by an inexact 1/200.
  return Math.min(100, Math.round((downloaded * 100) / total));
}

export function progressLabel(downloaded: number, total: number): string {
  if (isIndeterminate(total)) return "Please wait...";
  return `${formatMegabytes(downloaded)} / ${formatMegabytes(total)} (${progressPercent(downloaded, total)}%)`;
}
